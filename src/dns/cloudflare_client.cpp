/*
 * Calls the Cloudflare API with a bearer token and returns the whole JSON envelope on success.
 * Invoke repeats InvokeOnce for as long as the retry policy and the local retryable test allow.
 * InvokeOnce sends one request and lets read_error move the envelope's first error into the
 * ApiError.
 */
#include "dns/cloudflare_client.h"

#include "base/strings.h"
#include "dns/json_fields.h"
#include "json/bounded_parse.h"
#include "log/log.h"

namespace certnook::dns {
namespace {

// Broader than ApiError::retryable: a call that got no answer is repeated too, although the
// service may already have carried it out. Callers must therefore cope with a change being applied
// twice.
bool retryable(const ApiError& e) {
    return e.no_answer() || e.unreached || e.http_status == 429 || e.http_status >= 500;
}

// The first error of the envelope; its most specific cause (error_chain) joins the message.
void read_error(const nlohmann::json& envelope, ApiError& err) {
    const auto& errors = array_field(envelope, "errors");
    // With no errors listed, err keeps its empty code and message, and InvokeOnce falls back to an
    // excerpt of the body.
    if (errors.empty()) return;
    const auto& first = errors.front();
    err.code = text_field(first, "code");
    err.message = text_field(first, "message");
    const auto& chain = array_field(first, "error_chain");
    if (!chain.empty()) {
        err.message += strprintf(" (%s: %s)", text_field(chain.front(), "code").c_str(),
                                 text_field(chain.front(), "message").c_str());
    }
}

}  // namespace

Result<CloudflareClient> CloudflareClient::Create(std::string token,
                                                  std::chrono::seconds timeout) {
    if (token.empty()) return fail("API token is empty");
    auto endpoint = endpoint_from_env("CERTNOOK_CLOUDFLARE_ENDPOINT", kDefaultCloudflareEndpoint);
    if (!endpoint) return std::unexpected(endpoint.error());
    CloudflareClient client;
    client.token_ = std::move(token);
    // Trailing slashes are stripped because InvokeOnce joins base_ and path as they are, so a path
    // has to bring its own leading slash.
    client.base_ = endpoint->url;
    while (ends_with(client.base_, "/")) client.base_.pop_back();
    client.timeout_ = timeout;
    return client;
}

ApiResult<nlohmann::json> CloudflareClient::Invoke(const std::string& what, net::Method method,
                                                   const std::string& path,
                                                   const std::optional<nlohmann::json>& body) const {
    return net::with_retries(
        retry_, [&] { return InvokeOnce(what, method, path, body); }, retryable,
        [&](const ApiError& e, std::chrono::milliseconds delay) {
            log::infof("cloudflare: %s failed (%s), retrying in %lld ms", what.c_str(),
                       e.code.empty() ? e.message.c_str() : e.code.c_str(),
                       static_cast<long long>(delay.count()));
        });
}

ApiResult<nlohmann::json> CloudflareClient::InvokeOnce(
    const std::string& what, net::Method method, const std::string& path,
    const std::optional<nlohmann::json>& body) const {
    ApiError err;
    err.provider = "cloudflare";
    err.action = what;

    net::HttpRequest request{method, base_ + path, {"Authorization: Bearer " + token_}, ""};
    if (body) {
        request.headers.push_back("Content-Type: application/json");
        // The replace handler substitutes invalid UTF-8; the default one would throw out of this
        // call.
        request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    auto answer = send_api_request(request, timeout_);
    if (!answer) {
        err.unreached = answer.error().unreached;
        err.message =
            strprintf("request to %s failed: %s", base_.c_str(), answer.error().detail.c_str());
        return std::unexpected(err);
    }
    err.http_status = answer->status;
    auto bounded = json::parse_bounded(answer->body);
    nlohmann::json envelope = bounded ? std::move(*bounded) : nlohmann::json();
    if (envelope.is_object()) read_error(envelope, err);
    // For an answer that is not an object, flag equals end(), so the test below stops before
    // dereferencing it.
    auto flag = envelope.is_object() ? envelope.find("success") : envelope.end();
    bool success = flag != envelope.end() && flag->is_boolean() && flag->get<bool>();
    // The status and the envelope must agree: a 200 answer with "success" false, missing or not a
    // boolean is still an error.
    if (answer->status >= 200 && answer->status < 300 && success) return envelope;
    if (err.code.empty() && err.message.empty()) {
        err.message =
            strprintf("HTTP %ld: %s", answer->status, answer_excerpt(answer->body).c_str());
    }
    return std::unexpected(err);
}

}  // namespace certnook::dns
