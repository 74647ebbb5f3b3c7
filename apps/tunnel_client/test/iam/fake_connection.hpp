// A connection that answers CoAP requests from a script and records what was
// asked, and a console that feeds standard input and captures the output.
#pragma once

#include "wrapper/velto_client_objects.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace iam_test {

// One scripted reply. The helpers below fill it by position, so the order of its members must not
// change without changing them too.
struct Answer {
    uint16_t status = 205;
    int contentFormat = 60;
    std::vector<uint8_t> payload;
    // The library error that waiting for the answer throws instead.
    std::optional<int> waitError;
};

// What was sent for one CoAP call. A content format of -1 with an empty body stands for a request
// without a payload.
struct Request {
    std::string method;
    std::string path;
    int contentFormat = -1;
    std::vector<uint8_t> body;
};

// Tests queue answers in the order the code will ask for them, pass the connection on as a
// shared_ptr and read the recorded requests afterwards. The queueing helpers return the
// connection, so a script can be written as one chain.
class FakeConnection : public velto::client::Connection {
public:
    std::deque<Answer> answers;
    std::vector<Request> requests;

    // Encodes the body as CBOR. In a braced body {"bob"} becomes an array of one text, while
    // {{"Role", "Admin"}} becomes a map.
    FakeConnection& answer(uint16_t status, const nlohmann::json& body, int contentFormat = 60)
    {
        answers.push_back({status, contentFormat, nlohmann::json::to_cbor(body), std::nullopt});
        return *this;
    }
    // Content format -1 goes with the missing payload, so code that insists on CBOR sees neither.
    FakeConnection& answerEmpty(uint16_t status)
    {
        answers.push_back({status, -1, {}, std::nullopt});
        return *this;
    }
    // Takes the bytes as they are but keeps content format 60, so malformed CBOR gets as far as
    // the decoder.
    FakeConnection& answerBytes(uint16_t status, std::vector<uint8_t> payload)
    {
        answers.push_back({status, 60, std::move(payload), std::nullopt});
        return *this;
    }
    FakeConnection& failWait(int error)
    {
        answers.push_back({0, -1, {}, error});
        return *this;
    }

    std::shared_ptr<velto::client::Coap> createCoap(const std::string& method, const std::string& path) override;

    // Unused by the IAM code.
    void setProductId(const std::string&) override {}
    void setDeviceId(const std::string&) override {}
    void setApplicationName(const std::string&) override {}
    void setApplicationVersion(const std::string&) override {}
    void setServerUrl(const std::string&) override {}
    void setServerKey(const std::string&) override {}
    void setServerJwtToken(const std::string&) override {}
    void setServerConnectToken(const std::string&) override {}
    void setPrivateKey(const std::string&) override {}
    void setOptions(const std::string&) override {}
    std::string getOptions() override { return "{}"; }
    std::string getDeviceFingerprint() override { return ""; }
    std::string getClientFingerprint() override { return ""; }
    int getType() override { return 0; }
    std::string getInfo() override { return ""; }
    int getLocalChannelErrorCode() override { return 0; }
    int getRemoteChannelErrorCode() override { return 0; }
    int getDirectCandidatesChannelErrorCode() override { return 0; }
    void enableDirectCandidates() override {}
    void addDirectCandidate(const std::string&, uint16_t) override {}
    void endOfDirectCandidates() override {}
    void addEventsListener(std::shared_ptr<velto::client::ConnectionEventsCallback>) override {}
    void removeEventsListener(std::shared_ptr<velto::client::ConnectionEventsCallback>) override {}
    // The null results here and below mean that code under test must not wait on or use them.
    std::shared_ptr<velto::client::FutureVoid> connect() override { return nullptr; }
    std::shared_ptr<velto::client::Stream> createStream() override { return nullptr; }
    std::shared_ptr<velto::client::FutureVoid> close() override { return nullptr; }
    std::shared_ptr<velto::client::TcpTunnel> createTcpTunnel() override { return nullptr; }
    std::shared_ptr<velto::client::UdpTunnel> createUdpTunnel() override { return nullptr; }
    std::shared_ptr<velto::client::FutureVoid> passwordAuthenticate(const std::string&, const std::string&) override
    {
        return nullptr;
    }
};

// Standard input from a text; standard output and error into strings. The
// streams are restored (and standard input's state cleared) on destruction.
class Console {
public:
    // With the default empty input, the first read meets the end of input.
    explicit Console(const std::string& input = "");
    ~Console();
    // A copy would restore the same stream buffers a second time, so copying is ruled out.
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    std::string out() const { return out_.str(); }
    std::string err() const { return err_.str(); }

private:
    std::istringstream in_;
    std::ostringstream out_;
    std::ostringstream err_;
    // Borrowed from the global streams, not owned. Nested consoles work as long as they are
    // destroyed in reverse order, since an inner one saves the buffers of the outer one.
    std::streambuf* savedIn_;
    std::streambuf* savedOut_;
    std::streambuf* savedErr_;
};

// Gives the expected bytes to compare with a recorded request body.
std::vector<uint8_t> cbor(const nlohmann::json& value);

} // namespace iam_test
