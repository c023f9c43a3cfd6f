/*
 * Sends signed JSON requests to the API endpoint and hands back the inner response object or an
 * ApiError. Create checks the keys and settles the endpoint, Invoke repeats InvokeOnce for errors
 * that retryable accepts, and InvokeOnce signs, sends and reads a single attempt. An attempt can
 * fail in four ways: no answer, a status other than 200, an unreadable body, or an error object
 * inside a 200 answer. The fields filled on the way out decide whether it is tried again.
 */
#include "dns/dnspod_client.h"

#include "base/strings.h"
#include "dns/json_fields.h"
#include "dns/tc3_signer.h"
#include "json/bounded_parse.h"
#include "log/log.h"

namespace certnook::dns {
namespace {

constexpr const char* kService = "dnspod";  // fixed whatever host the endpoint names
constexpr const char* kVersion = "2021-03-23";
constexpr const char* kContentType = "application/json; charset=utf-8";

bool retryable(const ApiError& e) {
    // A request whose answer was lost may still have been carried out, so a retried action can
    // take effect twice. The limit code is matched by its beginning, which takes in its dotted
    // sub-codes; the others must match whole.
    return e.no_answer() || e.unreached || e.http_status >= 500 ||
           starts_with(e.code, "RequestLimitExceeded") || e.code == "InternalError" ||
           e.code == "FailedOperation.UnknowError" || e.code == "FailedOperation.FrequencyLimit";
}

}  // namespace

Result<DnspodClient> DnspodClient::Create(std::string secret_id, std::string secret_key,
                                          std::chrono::seconds timeout) {
    if (secret_id.empty() || secret_key.empty()) return fail("secret ID or key is empty");
    auto endpoint = endpoint_from_env("CERTNOOK_TENCENTCLOUD_ENDPOINT", kDefaultDnspodEndpoint);
    if (!endpoint) return std::unexpected(endpoint.error());
    // The path is signed while the URL is sent, so both get the "/" together; changing just one
    // would make the signature cover another path than the request uses.
    if (endpoint->path.empty()) {
        endpoint->url += '/';
        endpoint->path = "/";
    }
    DnspodClient client;
    client.secret_id_ = std::move(secret_id);
    client.secret_key_ = std::move(secret_key);
    client.endpoint_ = std::move(*endpoint);
    client.timeout_ = timeout;
    return client;
}

ApiResult<nlohmann::json> DnspodClient::Invoke(const std::string& action,
                                               const nlohmann::json& params) const {
    return net::with_retries(
        retry_, [&] { return InvokeOnce(action, params); }, retryable,
        [&](const ApiError& e, std::chrono::milliseconds delay) {
            // Failures on the way to the service carry no code, so the message is logged for them.
            log::infof("tencentcloud: %s failed (%s), retrying in %lld ms", action.c_str(),
                       e.code.empty() ? e.message.c_str() : e.code.c_str(),
                       static_cast<long long>(delay.count()));
        });
}

ApiResult<nlohmann::json> DnspodClient::InvokeOnce(const std::string& action,
                                                   const nlohmann::json& params) const {
    ApiError err;
    err.provider = "tencentcloud";
    err.action = action;

    // Signed exactly as sent: the same body bytes, Content-Type and Host.
    Tc3Request signed_part;
    signed_part.uri = endpoint_.path;
    // By default dump throws on invalid UTF-8; `replace` writes the replacement character U+FFFD
    // instead.
    signed_part.payload = params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    signed_part.headers = {
        {"Content-Type", kContentType}, {"Host", endpoint_.host}, {"X-TC-Action", action}};
    // A fresh timestamp for every attempt, retries included.
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // X-TC-Timestamp and the signature share one `now`; two clock readings could fall in different
    // seconds and break the signature.
    net::HttpRequest request{
        net::Method::kPost,
        endpoint_.url,
        {"Host: " + endpoint_.host, std::string("Content-Type: ") + kContentType,
         "X-TC-Action: " + action, "X-TC-Timestamp: " + std::to_string(now),
         std::string("X-TC-Version: ") + kVersion,
         "Authorization: " + tc3_authorization(secret_id_, secret_key_, kService, now, signed_part),
         "Expect:"},
        signed_part.payload};

    auto answer = send_api_request(request, timeout_);
    if (!answer) {
        err.unreached = answer.error().unreached;
        err.message = strprintf("request to %s failed: %s", endpoint_.url.c_str(),
                                answer.error().detail.c_str());
        return std::unexpected(err);
    }
    // The service answers 200 whenever it processed the request, errors included; anything
    // else came from a gateway on the way.
    err.http_status = answer->status;
    if (answer->status != 200) {
        err.message =
            strprintf("HTTP %ld: %s", answer->status, answer_excerpt(answer->body).c_str());
        return std::unexpected(err);
    }
    auto bounded = json::parse_bounded(answer->body);
    // A body that cannot be parsed becomes a null value and ends in the same branch as an answer
    // without "Response".
    nlohmann::json parsed = bounded ? std::move(*bounded) : nlohmann::json();
    const auto& response = object_field(parsed, "Response");
    if (response.empty()) {
        err.message = "unreadable answer: " + answer_excerpt(answer->body);
        return std::unexpected(err);
    }
    // Read before the error check so that a service error carries the request id too.
    err.request_id = text_field(response, "RequestId");
    const auto& error = object_field(response, "Error");
    if (!error.empty()) {
        err.code = text_field(error, "Code");
        err.message = text_field(error, "Message");
        // Gives a service error a code even when its own is missing; this one is not among those
        // retryable lists.
        if (err.code.empty()) err.code = "UnknownError";
        return std::unexpected(err);
    }
    return response;
}

}  // namespace certnook::dns
