/*
 * Plays back a scripted client connection inside one process, with no network. createCoap records
 * the request and picks its answer, and the returned object hands that answer out once execute()
 * has run; a tunnel looks up its outcome in the connection's tables when it is opened. The futures
 * made here are already finished, so nothing ever waits. Coap and Tunnel objects hold plain
 * references into the Connection, which must outlive them. The mutex guards the listener list and
 * nothing else.
 */
#include "fake_connection.h"

#include <algorithm>

namespace fake {

void DoneFuture::callback(std::shared_ptr<velto::client::FutureCallback> cb)
{
    // Runs on the caller's thread before this method returns, so the caller must not hold a lock
    // that its callback needs.
    cb->run(velto::client::Status(code_));
}

bool DoneFuture::timedWait(int)
{
    // The timeout plays no part, and a failure code throws instead of returning false.
    waitForResult();
    return true;
}

void DoneFuture::waitForResult()
{
    if (code_ != VELTO_CLIENT_EC_OK) {
        throw velto::client::VeltoException(code_);
    }
}

Answer cbor(const nlohmann::json& value, uint16_t status)
{
    return Answer{status, 60, nlohmann::json::to_cbor(value), 0};
}

Answer text(uint16_t status, const std::string& body)
{
    return Answer{status, 0, std::vector<uint8_t>(body.begin(), body.end()), 0};
}

namespace {

class Coap : public velto::client::Coap {
public:
    Coap(Request& request, Answer answer) : request_(request), answer_(std::move(answer)) {}
    void setRequestPayload(int contentFormat, const std::vector<uint8_t>& payload) override
    {
        request_.contentFormat = contentFormat;
        request_.payload = payload;
    }
    std::shared_ptr<velto::client::FutureVoid> execute() override
    {
        // A request that failed has no response, so the getters go on giving 0, -1 and an empty
        // payload, as they do before execute().
        executed_ = answer_.errorCode == 0;
        return std::make_shared<DoneFuture>(answer_.errorCode ? answer_.errorCode : VELTO_CLIENT_EC_OK);
    }
    uint16_t getResponseStatusCode() override { return executed_ ? answer_.status : 0; }
    int getResponseContentFormat() override { return executed_ ? answer_.contentFormat : -1; }
    std::vector<uint8_t> getResponsePayload() override { return executed_ ? answer_.payload : std::vector<uint8_t>{}; }

private:
    Request& request_;
    Answer answer_;
    bool executed_ = false;
};

template <typename Base>
class Tunnel : public Base {
public:
    explicit Tunnel(Connection& owner) : owner_(owner) { ++*owner_.liveTunnels; }
    // The count drops on destruction, not on close(), so it shows whether the code under test has
    // let go of its tunnels.
    ~Tunnel() override { --*owner_.liveTunnels; }
    uint16_t getLocalPort() override { return port_; }
    std::shared_ptr<velto::client::FutureVoid> open(const std::string& service, uint16_t localPort) override
    {
        auto failing = owner_.failingServices.find(service);
        if (failing != owner_.failingServices.end()) {
            return std::make_shared<DoneFuture>(failing->second);
        }
        port_ = localPort ? localPort : owner_.chosenPort;
        // Keeps the requested port, not the resulting one: opening with 0 records 0, while
        // getLocalPort() gives 40123 by default. A failing service has returned above and leaves
        // no record.
        owner_.openedTunnels.push_back({service, localPort});
        return std::make_shared<DoneFuture>(VELTO_CLIENT_EC_OK);
    }
    std::shared_ptr<velto::client::FutureVoid> close() override
    {
        return std::make_shared<DoneFuture>(VELTO_CLIENT_EC_OK);
    }

private:
    Connection& owner_;
    uint16_t port_ = 0;
};

} // namespace

std::vector<std::string> Connection::requestKeys() const
{
    std::vector<std::string> keys;
    for (const auto& request : requests) {
        keys.push_back(request.method + " " + request.path);
    }
    return keys;
}

size_t Connection::listenerCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return listeners_.size();
}

void Connection::emit(int event)
{
    // Listeners run with the lock held and std::mutex is not recursive, so onEvent must not add or
    // remove listeners or close this connection.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& listener : listeners_) {
        listener->onEvent(event);
    }
}

void Connection::addEventsListener(std::shared_ptr<velto::client::ConnectionEventsCallback> callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(callback);
}

void Connection::removeEventsListener(std::shared_ptr<velto::client::ConnectionEventsCallback> callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), callback), listeners_.end());
}

std::shared_ptr<velto::client::FutureVoid> Connection::connect()
{
    return std::make_shared<DoneFuture>(VELTO_CLIENT_EC_OK);
}

std::shared_ptr<velto::client::FutureVoid> Connection::close()
{
    // Counted before the event goes out, so a thread woken by the event already sees the new
    // count.
    ++closeCalls;
    emit(VELTO_CLIENT_CONNECTION_EVENT_CLOSED);
    return std::make_shared<DoneFuture>(VELTO_CLIENT_EC_OK);
}

std::shared_ptr<velto::client::Coap> Connection::createCoap(const std::string& method, const std::string& path)
{
    requests.push_back({method, path, -1, {}});
    auto key = method + " " + path;
    auto scripted = answers.find(key);
    Answer answer;
    if (scripted != answers.end() && !scripted->second.empty()) {
        size_t& turn = served_[key];
        // Past the end the last index is reused: with two answers, turns 0, 1 and 2 give answers
        // 0, 1 and 1. The empty() check above keeps size() - 1 from wrapping around.
        answer = scripted->second[std::min(turn, scripted->second.size() - 1)];
        turn++;
    }
    return std::make_shared<Coap>(requests.back(), answer);
}

std::shared_ptr<velto::client::TcpTunnel> Connection::createTcpTunnel()
{
    return std::make_shared<Tunnel<velto::client::TcpTunnel>>(*this);
}

std::shared_ptr<velto::client::UdpTunnel> Connection::createUdpTunnel()
{
    return std::make_shared<Tunnel<velto::client::UdpTunnel>>(*this);
}

std::shared_ptr<velto::client::FutureVoid> Connection::passwordAuthenticate(const std::string& username,
                                                                            const std::string& given)
{
    authentications.push_back({username, given});
    return std::make_shared<DoneFuture>(given == password ? VELTO_CLIENT_EC_OK : VELTO_CLIENT_EC_UNAUTHORIZED);
}

} // namespace fake
