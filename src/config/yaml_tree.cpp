/*
 * Builds the YamlNode tree from the event stream of libyaml. parse_yaml_document pulls one event
 * at a time and passes it to the Builder, which creates nodes in the document's deque and keeps a
 * stack of open containers in place of recursion. attach links each node to the container on top
 * of the stack; close finishes that container and makes its anchor available to later aliases. The
 * first error ends the loop, and destructors release the parser and the current event.
 */
#include "config/yaml_tree.h"

#include <yaml.h>

#include <map>
#include <set>

#include "base/strings.h"

namespace certnook::config {
namespace {

std::string at(const yaml_mark_t& mark) {
    // libyaml counts lines and columns from zero, while messages and nodes count from one.
    return strprintf("yaml: line %zu, column %zu", mark.line + 1, mark.column + 1);
}

std::string syntax_error(const yaml_parser_t& p) {
    const char* problem = p.problem ? p.problem : "cannot parse the document";
    // Reader errors concern the raw input, such as bytes that do not decode, and libyaml reports
    // them by byte offset instead of by a mark.
    if (p.error == YAML_READER_ERROR)
        return strprintf("yaml: byte %zu: %s", p.problem_offset, problem);
    std::string out = at(p.problem_mark) + ": " + problem;
    if (p.context)
        out += strprintf(" (%s at line %zu, column %zu)", p.context, p.context_mark.line + 1,
                         p.context_mark.column + 1);
    return out;
}

// Owns one event and frees it on every path.
struct Event {
    yaml_event_t e{};
    // Set only after yaml_parser_parse succeeds, so the destructor does not delete an event that
    // was never produced.
    bool held = false;
    ~Event() {
        if (held) yaml_event_delete(&e);
    }
};

struct Parser {
    yaml_parser_t p{};
    Parser() { yaml_parser_initialize(&p); }
    ~Parser() { yaml_parser_delete(&p); }
};

std::string anchor_of(const yaml_char_t* anchor) {
    // A node without an anchor gives "", which close() takes as nothing to register.
    return anchor ? reinterpret_cast<const char*>(anchor) : "";
}

// Plain untagged scalars that a YAML reader takes for null; an absent value is one too.
bool is_null_scalar(const yaml_event_t& e) {
    // Quotes or a tag make the value a text: "null" in quotes and !!str null both stay scalars,
    // and only a bare null becomes kNull.
    if (e.data.scalar.tag || e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
    std::string_view v(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// A container being filled; `pending_key` is set between a mapping's key and its value.
struct Open {
    YamlNode* node;
    std::string anchor;
    const YamlNode* pending_key = nullptr;
    // Scalar keys seen so far in this mapping, for finding repeats; unused for a sequence.
    std::set<std::string> keys;
};

class Builder {
  public:
    explicit Builder(YamlDocument& doc) : doc_(doc) {}

    YamlNode& make(YamlNode::Kind kind, const yaml_mark_t& mark) {
        // The returned reference stays valid while more nodes are added, because growing a deque
        // at its end does not move its elements. The stack, the anchors and the tree's links all
        // depend on this.
        YamlNode& n = doc_.nodes.emplace_back();
        n.kind = kind;
        n.line = mark.line + 1;
        n.column = mark.column + 1;
        return n;
    }

    Status open(YamlNode::Kind kind, const yaml_event_t& e, const yaml_char_t* anchor) {
        YamlNode& n = make(kind, e.start_mark);
        // Attach before pushing: attach links to the top of the stack, which must still be the
        // parent. In the other order the node would become its own child.
        if (auto st = attach(n); !st) return st;
        stack_.push_back(Open{&n, anchor_of(anchor), nullptr, {}});
        return {};
    }

    // Registers the anchor only now: an alias inside the node cannot reach it.
    void close() {
        Open& top = stack_.back();
        // Assignment replaces an earlier node with the same anchor name, so later aliases get the
        // most recently finished one.
        if (!top.anchor.empty()) anchors_[top.anchor] = top.node;
        stack_.pop_back();
    }

    Status scalar(const yaml_event_t& e) {
        YamlNode& n =
            make(is_null_scalar(e) ? YamlNode::Kind::kNull : YamlNode::Kind::kScalar, e.start_mark);
        if (n.kind == YamlNode::Kind::kScalar)
            n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        // A scalar is complete at once and cannot contain an alias, so its anchor is registered
        // without waiting for a close.
        if (e.data.scalar.anchor) anchors_[anchor_of(e.data.scalar.anchor)] = &n;
        return attach(n);
    }

    Status alias(const yaml_event_t& e) {
        std::string name = anchor_of(e.data.alias.anchor);
        if (auto it = anchors_.find(name); it != anchors_.end()) return attach(*it->second);
        // The name is not registered yet, so look among the containers still open: for "&a [*a]"
        // the anchor belongs to the sequence being filled, and linking it would form a cycle. This
        // search only selects the clearer message, as both outcomes are errors.
        for (const Open& o : stack_)
            if (o.anchor == name)
                return fail(at(e.start_mark) + ": alias \"" + name +
                            "\" refers to a node that contains it");
        return fail(at(e.start_mark) + ": unknown anchor \"" + name + "\"");
    }

  private:
    // Adds a finished or newly opened node to the enclosing container, or makes it the root.
    Status attach(const YamlNode& n) {
        // With no container open, the node is the top of the document.
        if (stack_.empty()) {
            doc_.root = &n;
            return {};
        }
        Open& top = stack_.back();
        if (top.node->kind == YamlNode::Kind::kSequence) {
            top.node->items.push_back(&n);
            return {};
        }
        // Nodes reach a mapping alternately as key and value. For {a: 1, b: 2}, "a" is parked in
        // pending_key, "1" completes the pair, and then "b" is parked in turn.
        if (!top.pending_key) {
            top.pending_key = &n;
            return {};
        }
        // Clearing the pending key while taking it makes the next node count as a key again. Only
        // scalar keys are compared for repeats, by their text, so 1 and "1" clash, while null,
        // list and mapping keys are not checked.
        const YamlNode* key = std::exchange(top.pending_key, nullptr);
        // Every mapping is checked once, as it is built, however often aliases repeat it.
        if (key->kind == YamlNode::Kind::kScalar && !top.keys.insert(key->text).second)
            return fail(strprintf("yaml: line %zu, column %zu: mapping key \"%s\" already defined",
                                  key->line, key->column, key->text.c_str()));
        top.node->members.emplace_back(key, &n);
        return {};
    }

    YamlDocument& doc_;
    // The innermost open container is at the back; its parents lie below it.
    std::vector<Open> stack_;
    std::map<std::string, const YamlNode*> anchors_;
};

}  // namespace

Result<YamlDocument> parse_yaml_document(std::string_view text) {
    YamlDocument doc;
    Builder builder(doc);
    Parser parser;
    // libyaml keeps the pointer and does not copy the input, so `text` must stay alive until
    // parsing ends.
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    int documents = 0;
    while (true) {
        // Scoped to one round, so its memory is freed before the next event is read. Nodes
        // therefore copy texts and anchor names out of it.
        Event ev;
        if (!yaml_parser_parse(&parser.p, &ev.e)) return fail(syntax_error(parser.p));
        ev.held = true;
        const yaml_event_t& e = ev.e;
        Status st;
        switch (e.type) {
            case YAML_STREAM_END_EVENT:
                // The document is moved into the result. Moving a deque keeps its elements where
                // they are, so root and the links between nodes stay valid; a copy would still
                // point into the old deque.
                return doc;
            case YAML_DOCUMENT_START_EVENT:
                // A second "---" document stops the parse here, before its content could replace
                // the root of the first.
                if (++documents > 1)
                    return fail(at(e.start_mark) +
                                ": the configuration file holds more than one document");
                break;
            case YAML_SCALAR_EVENT:
                st = builder.scalar(e);
                break;
            case YAML_ALIAS_EVENT:
                st = builder.alias(e);
                break;
            case YAML_SEQUENCE_START_EVENT:
                st = builder.open(YamlNode::Kind::kSequence, e, e.data.sequence_start.anchor);
                break;
            case YAML_MAPPING_START_EVENT:
                st = builder.open(YamlNode::Kind::kMapping, e, e.data.mapping_start.anchor);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                builder.close();
                break;
            // Stream start and document end add nothing to the tree.
            default:
                break;
        }
        // The one place where builder errors leave the loop; cases that cannot fail leave `st` at
        // its default, which is success.
        if (!st) return std::unexpected(st.error());
    }
}

}  // namespace certnook::config
