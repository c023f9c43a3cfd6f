/*
 * Builds the answers that routes hand back: JSON envelopes, the plain 404 and the 301 redirect.
 * The envelopes all leave with HTTP 200, success or failure being told by the code inside the
 * body. A redirect's query is percent-encoded first, and the whole location is then HTML-escaped
 * for the link in the body.
 */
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

// The query as received may hold any byte: in the Location header only printable ASCII goes
// out raw, the rest percent-encoded, so no control byte reaches the caller's terminal or log.
std::string url_safe(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // A '%' passes as it is, so a query that is already encoded keeps its form: "%20" stays
        // "%20" and does not become "%2520". A raw space (0x20) becomes "%20" and a quote "%22".
        if (c > 0x20 && c < 0x7f && c != '"') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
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
    Answer a = json_answer(w.take());
    // The HTTP status stays 200, so this flag is how C++ callers tell a failure without parsing
    // the body; getCert reads it before recording a served certificate.
    a.failed = true;
    return a;
}

Answer not_found() {
    return Answer{404, "text/plain", "404 page not found", {}};
}

Answer moved_permanently(std::string_view path, std::string_view query) {
    std::string location(path);
    if (!query.empty()) {
        location += '?';
        location += url_safe(query);
    }
    // The body must be made before location is moved into the answer. The path has not been
    // through url_safe, and '&' is left raw by it, so the escaping here covers the whole string.
    std::string body = "<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n";
    return Answer{301, "text/html; charset=utf-8", std::move(body), std::move(location)};
}

}  // namespace certnook::http
