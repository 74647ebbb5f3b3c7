/*
 * Replaces the client library's connection with a scripted one, so that code using CoAP can be
 * tested without a network. Each request is recorded and paired with the next answer in the queue,
 * and its future is complete from the start. Console feeds std::cin from a string and captures
 * what is written to std::cout and std::cerr.
 */
#include "fake_connection.hpp"

#include <gtest/gtest.h>

namespace iam_test {

using namespace velto::client;

namespace {

class FakeFuture : public FutureVoid {
public:
    explicit FakeFuture(std::optional<int> error) : error_(error) {}
    // Runs the callback at once, inside the caller's own call, so code under test must cope with
    // completion before callback() returns.
    void callback(std::shared_ptr<FutureCallback> cb) override { cb->run(Status(error_.value_or(VELTO_CLIENT_EC_OK))); }
    // Never reports a timeout: it returns true or, for a scripted error, throws.
    bool timedWait(int) override
    {
        getResult();
        return true;
    }
    void waitForResult() override { getResult(); }
    void getResult() override
    {
        if (error_) {
            throw VeltoException(*error_);
        }
    }

private:
    std::optional<int> error_;
};

class FakeCoap : public Coap {
public:
    FakeCoap(Request& request, Answer answer) : request_(request), answer_(std::move(answer)) {}
    void setRequestPayload(int contentFormat, const std::vector<uint8_t>& payload) override
    {
        request_.contentFormat = contentFormat;
        request_.body = payload;
    }
    std::shared_ptr<FutureVoid> execute() override { return std::make_shared<FakeFuture>(answer_.waitError); }
    uint16_t getResponseStatusCode() override { return answer_.status; }
    int getResponseContentFormat() override { return answer_.contentFormat; }
    std::vector<uint8_t> getResponsePayload() override { return answer_.payload; }

private:
    // Refers to the entry in FakeConnection::requests, so a payload set later still shows up
    // there. The connection must outlive this object.
    Request& request_;
    Answer answer_;
};

} // namespace

std::shared_ptr<Coap> FakeConnection::createCoap(const std::string& method, const std::string& path)
{
    // Stable addresses: the requests vector is reserved generously up front.
    if (requests.capacity() < 64) {
        requests.reserve(64);
    }
    // Growing the vector would move its entries and break the references held by earlier FakeCoap
    // objects, so a full vector fails the test instead.
    if (requests.size() == requests.capacity()) {
        ADD_FAILURE() << "too many requests";
        return nullptr;
    }
    // Content format -1 with an empty body marks a request whose payload was never set.
    requests.push_back({method, path, -1, {}});
    Answer answer;
    if (answers.empty()) {
        ADD_FAILURE() << "no scripted answer for " << method << " " << path;
        // The test has failed already, but the caller still gets a usable object and can run to
        // its end.
        answer.status = 500;
    } else {
        answer = answers.front();
        answers.pop_front();
    }
    return std::make_shared<FakeCoap>(requests.back(), answer);
}

Console::Console(const std::string& input)
    : in_(input), savedIn_(std::cin.rdbuf(in_.rdbuf())), savedOut_(std::cout.rdbuf(out_.rdbuf())),
      savedErr_(std::cerr.rdbuf(err_.rdbuf()))
{
    std::cin.clear();
}

// The global streams get their own buffers back before the members holding the replacements are
// destroyed. Nested consoles must end in reverse order.
Console::~Console()
{
    std::cin.rdbuf(savedIn_);
    std::cout.rdbuf(savedOut_);
    std::cerr.rdbuf(savedErr_);
    std::cin.clear();
}

std::vector<uint8_t> cbor(const nlohmann::json& value) { return nlohmann::json::to_cbor(value); }

} // namespace iam_test
