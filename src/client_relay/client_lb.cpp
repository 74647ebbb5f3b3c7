/*
 * Asks the load balancer for relay nodes and turns its answer into a RelayNodes or an error code.
 * asyncGetRelayNode builds the request from options_ and baseUrl_, handleAnswer sorts the reply by
 * transport error, HTTP status and the answer's "status" member, and handleRedirect checks the new
 * server and starts asyncGetRelayNode again. One completion is moved along this chain and runs at
 * its end. Redirects overwrite baseUrl_ and raise redirectCount_, and both values stay for a later
 * exchange on the same object.
 */
#include "client_lb.hpp"

#include "client_lb_answer.hpp"
#include "client_lb_error_condition.hpp"
#include "relay_error.hpp"

#include <http_client/parsed_uri.hpp>
#include <util/common_error.hpp>
#include <util/util.hpp>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/verb.hpp>

#include <nlohmann/json.hpp>

namespace velto {

namespace {

constexpr const char* kModule = "client_lb";
constexpr int kMaxRedirects = 5;

using nlohmann::json;

// A JWT wins over a connect token when both are set. asyncGetRelayNode picks the Authorization
// header in the same order, and the two must agree, or the path would announce another kind of
// credential than the header carries.
std::string requestPath(const ClientLBOptions& options)
{
    if (!options.serverJwt.empty()) {
        return "/v1/clients/connect-jwt";
    }
    if (!options.serverConnectToken.empty()) {
        return "/v1/clients/connect-sct";
    }
    return "/v1/clients/connect";
}

// Throws json::type_error for ids that are not valid UTF-8.
std::string requestBody(const ClientLBOptions& options)
{
    json body = json::object();
    body["productId"] = options.productId;
    body["deviceId"] = options.deviceId;
    body["clientFingerprintFull"] = util::toHex(options.clientFingerprint);
    body["connectionId"] = util::toHex(options.connectionId);
    body["veltoVersion"] = util::getVersion();
    // Sent only when set; otherwise the member is left out rather than sent as false.
    if (options.ignoreNotAttached) {
        body["ignoreNotAttached"] = true;
    }
    return body.dump();
}

// The scheme is compared without regard to case. Anything else, an empty URL included, counts as
// not https.
bool isHttps(const std::string& url)
{
    return boost::istarts_with(url, "https://");
}

// A URL that cannot be parsed matches nothing, so the redirect is refused. Port and scheme are not
// compared: a move from http to https on the same host passes.
bool sameHost(const std::string& a, const std::string& b)
{
    http_client::ParsedURI first;
    http_client::ParsedURI second;
    return http_client::parseURI(a, first) && http_client::parseURI(b, second) &&
           boost::iequals(first.host, second.host);
}

} // namespace

// The HTTP client gets the member logger_, because the parameter has been moved from by then. This
// relies on logger_ being declared before httpClient_.
ClientLB::ClientLB(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, ClientLBOptions options)
    : io_(io),
      logger_(std::move(logger)),
      options_(std::move(options)),
      httpClient_(std::make_shared<http_client::HttpClientBeast>(io, logger_))
{
}

void ClientLB::asyncGetRelayNode(Completion completion)
{
    http_client::Request request;
    request.method = static_cast<int>(boost::beast::http::verb::post);
    request.url = baseUrl_ + requestPath(options_);
    request.contentType = "application/json";
    try {
        request.body = requestBody(options_);
    } catch (const json::exception&) {
        VELTO_LOG_ERROR(logger_, kModule, "POST request failed url: {}, code: {}, message: {}", request.url,
                        static_cast<int>(CommonError::invalid_argument),
                        make_error_code(CommonError::invalid_argument).message());
        // Posted rather than called, so the completion does not run inside asyncGetRelayNode even
        // when no request could be made.
        boost::asio::post(io_, [completion = std::move(completion)]() {
            completion(CommonError::invalid_argument, RelayNodes());
        });
        return;
    }
    // The server key is independent of the Authorization header: both are sent when both are set.
    if (!options_.serverKey.empty()) {
        request.headers["x-api-key"] = options_.serverKey;
    }
    if (!options_.serverJwt.empty()) {
        request.headers["Authorization"] = "Bearer " + options_.serverJwt;
    } else if (!options_.serverConnectToken.empty()) {
        request.headers["Authorization"] = "SCT " + options_.serverConnectToken;
    }
    VELTO_LOG_TRACE(logger_, kModule, "Posting to client connect with payload: {}", request.body);

    // Copied before the request is moved away; handleAnswer needs it for its log lines.
    std::string url = request.url;
    // The answer may outlive this object; then it only reports.
    pending_ = httpClient_->asyncRequest(
        std::move(request), [weak = weak_from_this(), logger = logger_, url, completion = std::move(completion)](
                                const boost::system::error_code& ec, http_client::Response response) mutable {
            // The handler holds only a weak pointer, so a pending request does not keep this
            // object alive.
            if (auto self = weak.lock()) {
                self->handleAnswer(ec, response, url, std::move(completion));
            } else {
                // Even a good answer is reported as stopped here, since the object that would read
                // it is gone.
                completion(ec ? ec : make_error_code(CommonError::stopped), RelayNodes());
            }
        });
}

void ClientLB::stop()
{
    // pending_ is replaced with each redirect, so this reaches the request now under way. Once the
    // operation is gone the lock fails and nothing happens.
    if (auto operation = pending_.lock()) {
        operation->stop();
    }
}

void ClientLB::handleAnswer(const boost::system::error_code& ec, const http_client::Response& response,
                            const std::string& url, Completion completion)
{
    if (ec) {
        // A stopped or canceled request is an expected end and is not logged as an error; the
        // completion still gets its code.
        if (ec != ErrorConditionCategory::stopped && ec != CommonError::operation_canceled) {
            VELTO_LOG_ERROR(logger_, kModule, "POST request failed url: {}, code: {}, message: {}", url, ec.value(),
                            ec.message());
        }
        completion(ec, RelayNodes());
        return;
    }
    const uint16_t status = response.getStatusCode();
    if (status != 200) {
        client_lb::ErrorBody error = client_lb::readErrorBody(response);
        // Stays in force for a status without a case below: a 500 gives invalid_http_response and
        // has its response logged.
        RelayError::Code code = RelayError::invalid_http_response;
        bool logResponse = false;
        if (status == 404) {
            // The body's code refines the 404. An unreadable body gives code 0 and so ends as
            // device_not_found.
            switch (error.code) {
            case 2: code = RelayError::device_not_attached; break;
            case 10: code = RelayError::unknown_server_key; break;
            case 3: code = RelayError::unknown_product_id; break;
            case 4: code = RelayError::unknown_device_id; break;
            default: code = RelayError::device_not_found; break;
            }
        } else if (status == 403) {
            code = RelayError::forbidden;
        } else if (status == 400 && error.code == 9) {
            code = RelayError::authorization_type_mismatch;
            if (!error.message.empty()) {
                VELTO_LOG_ERROR(logger_, kModule, "Remote connect error: {}", client_lb::logPrefix(error.message));
            }
        } else if (status == 400) {
            // Reached only when the body's code is not 9; tested first, this branch would swallow
            // the authorization mismatch above.
            code = RelayError::bad_request;
            logResponse = true;
        } else {
            logResponse = true;
        }
        if (logResponse) {
            VELTO_LOG_ERROR(logger_, kModule, "POST request failed url: {}, statusCode {}, response {}", url, status,
                            client_lb::logPrefix(response.getPayload()));
        }
        completion(code, RelayNodes());
        return;
    }

    VELTO_LOG_TRACE(logger_, kModule, "POST {} response {}", url, status);
    json answer = json::parse(response.getPayload(), nullptr, false);
    // The order matters: member lookup needs an object, and indexing a missing "status" would
    // insert a null. With exceptions turned off, broken JSON arrives here as a discarded value.
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("status") || !answer["status"].is_string()) {
        completion(RelayError::invalid_json_response, RelayNodes());
        return;
    }
    const std::string kind = answer["status"].get<std::string>();
    if (kind == "redirect") {
        auto server = answer.find("server");
        if (server == answer.end() || !server->is_string()) {
            VELTO_LOG_ERROR(logger_, kModule, "Invalid redirect json response {}",
                            client_lb::logPrefix(client_lb::redactedAnswer(answer)));
            completion(RelayError::invalid_json_response, RelayNodes());
            return;
        }
        handleRedirect(server->get<std::string>(), std::move(completion));
        return;
    }
    if (kind != "relay") {
        completion(RelayError::invalid_http_response, RelayNodes());
        return;
    }
    // The level is checked first to save copying and writing out the answer when tracing is off.
    // Indexing a missing token adds a null, which readRelayAnswer refuses just like a missing one.
    if (logger_ && logger_->isEnabled(log::TRACE) && answer["relayToken"].is_string()) {
        VELTO_LOG_TRACE(logger_, kModule, "got relay response: {}", client_lb::redactedAnswer(answer));
    }
    RelayNodes nodes;
    boost::system::error_code result = client_lb::readRelayAnswer(answer, nodes);
    if (result == RelayError::invalid_json_response) {
        VELTO_LOG_ERROR(logger_, kModule, "Invalid relay json response {}",
                        client_lb::logPrefix(client_lb::redactedAnswer(answer)));
    }
    // The nodes are handed over on an error too, with whatever was read before it.
    completion(result, std::move(nodes));
}

void ClientLB::handleRedirect(const std::string& server, Completion completion)
{
    redirectCount_++;
    // The count is raised before the test, so five redirects are followed and the sixth is
    // refused.
    if (redirectCount_ > kMaxRedirects) {
        VELTO_LOG_ERROR(logger_, kModule, "Too many redirects, last redirect to {}", client_lb::logPrefix(server));
        completion(RelayError::invalid_http_response, RelayNodes());
        return;
    }
    // Following it would send the request's keys and tokens unencrypted.
    if (isHttps(baseUrl_) && !isHttps(server)) {
        VELTO_LOG_ERROR(logger_, kModule, "Refusing redirect from {} to non https url {}", baseUrl_,
                        client_lb::logPrefix(server));
        completion(RelayError::invalid_http_response, RelayNodes());
        return;
    }
    // A redirect read over plain http may come from anyone on the path: the
    // keys and tokens of the request go to no other host because of it.
    if (!isHttps(baseUrl_) && !sameHost(baseUrl_, server)) {
        VELTO_LOG_ERROR(logger_, kModule, "Refusing redirect from non https url {} to another host {}", baseUrl_,
                        client_lb::logPrefix(server));
        completion(RelayError::invalid_http_response, RelayNodes());
        return;
    }
    // The next redirect is judged against this server, not the first one. The new request carries
    // the same ids and credentials.
    baseUrl_ = server;
    asyncGetRelayNode(std::move(completion));
}

} // namespace velto
