#include "http/answers.h"

#include "json/writer.h"

namespace certnook::http {
namespace {

Answer json_answer(std::string body) {
    return Answer{200, kJsonType, std::move(body), {}};
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

Answer envelope_data(std::string_view data, std::string_view msg) {
    json::Writer w;
    w.begin_object().key("code").integer(200).member("data", data).member("msg", msg).end_object();
    return json_answer(w.take());
}

Answer envelope_ok(std::string_view msg) {
    json::Writer w;
    w.begin_object().key("code").integer(200).member("msg", msg).end_object();
    return json_answer(w.take());
}

Answer envelope_fail(std::string_view msg) {
    json::Writer w;
    w.begin_object().key("code").integer(500).member("msg", msg).end_object();
    return json_answer(w.take());
}

Answer not_found() {
    return Answer{404, "text/plain", "404 page not found", {}};
}

Answer moved_permanently(std::string_view path, std::string_view query) {
    std::string location(path);
    if (!query.empty()) {
        location += '?';
        location += query;
    }
    std::string body = "<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n";
    return Answer{301, "text/html; charset=utf-8", std::move(body), std::move(location)};
}

}  // namespace certnook::http
