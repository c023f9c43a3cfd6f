#pragma once
// One YAML document as a small tree, built from libyaml's events without recursion. An alias
// points at its anchor's node (shared, not copied), so nested aliases cost nothing extra; an
// alias can only name a finished node, so the tree never holds a cycle.
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace certnook::config {

struct YamlNode {
    enum class Kind { kNull, kScalar, kSequence, kMapping };
    Kind kind = Kind::kNull;
    std::string text;  // scalars only
    size_t line = 0;   // 1-based position of the node's start
    size_t column = 0;
    std::vector<const YamlNode*> items;
    std::vector<std::pair<const YamlNode*, const YamlNode*>> members;
};

struct YamlDocument {
    std::deque<YamlNode> nodes;      // owns every node; a deque keeps their addresses stable
    const YamlNode* root = nullptr;  // null when the stream holds no document
};

// Parses a stream of at most one document. Syntax errors, a second document, a key repeated
// in one mapping and an alias to an unknown or enclosing anchor are errors with line/column.
Result<YamlDocument> parse_yaml_document(std::string_view text);

}  // namespace certnook::config
