#pragma once
// A scriptable attach service for tests: a DTLS 1.2 server on 127.0.0.1 with
// a certificate from a certificate authority made at test time, answering the
// device's attach requests with CBOR. Each DTLS session (each attach attempt
// of a device) takes the next step of the script; without one it attaches.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto_test {

// A P-256 certificate authority and the server certificates it signs.
class TestCa {
public:
    explicit TestCa(const std::string& name);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;
    const std::string& certificatePem() const { return certificatePem_; }
    // A new key and a certificate for `commonName`, both PEM.
    void issue(const std::string& commonName, std::string* certificatePem, std::string* keyPem) const;

private:
    void* key_ = nullptr;   // EVP_PKEY
    void* cert_ = nullptr;  // X509
    std::string certificatePem_;
};

class AttachTestServer {
public:
    // What one attach attempt meets.
    struct Step {
        enum Kind {
            ATTACH,          // Status 0, then answers attach-end and token uploads
            REDIRECT,        // Status 1 to host:port
            STATUS,          // a 2.05 answer with another Status value
            REST_ERROR,      // an error answer with the REST error map
            ACCESS_DENIED,   // the access-denied alert instead of a ServerHello
            BAD_CERTIFICATE, // a certificate of another authority
            GO_SILENT,       // attaches, then answers nothing at all
        };
        Kind kind = ATTACH;
        std::string host;  // REDIRECT
        uint64_t port = 0;
        uint64_t status = 0;         // STATUS
        uint16_t coapCode = 403;     // REST_ERROR, decimal
        int64_t restCode = 0;
        std::string message;
        // Keep-alive settings of an ATTACH answer; none when interval is 0.
        uint64_t keepAliveInterval = 0;
        uint64_t keepAliveRetryInterval = 0;
        uint64_t keepAliveMaxRetries = 0;
    };

    // A UDP socket that the owner receives on and shares with the server.
    struct SharedSocket {
        int fd;
    };

    // Serves `ca`'s certificate for `commonName` on 127.0.0.1 (port 0 picks one).
    AttachTestServer(const TestCa& ca, const std::string& commonName = "127.0.0.1", uint16_t port = 0);
    // Sends on the owner's socket and takes datagrams from receive() only.
    AttachTestServer(const TestCa& ca, const std::string& commonName, SharedSocket socket);
    ~AttachTestServer();
    AttachTestServer(const AttachTestServer&) = delete;
    AttachTestServer& operator=(const AttachTestServer&) = delete;

    uint16_t port() const { return port_; }
    void script(std::vector<Step> steps);
    // Closes the socket; restart() binds the same port again.
    void stop();
    bool restart();

    // What the server saw, one line per event: "hello", "attach-start",
    // "attach-end", "sct <tokens joined by ,>", "fcm <ProjectId> <Body>",
    // "keep-alive", "closed".
    std::vector<std::string> events();
    size_t count(const std::string& event);
    bool waitFor(const std::string& event, size_t times = 1, int timeoutMs = 10000);
    // The port on 127.0.0.1 the current session's device speaks from (where a
    // relay node reaches an attached device); 0 without a session.
    uint16_t devicePort();
    // The last attach-start payload as JSON text.
    std::string lastAttachStart();
    // Sends one application record on the current session; false without one.
    bool sendRecord(const std::vector<uint8_t>& record);
    // Application records from the device that were not CoAP.
    std::vector<std::vector<uint8_t>> otherRecords();
    // How a push notification is answered: the CoAP code (decimal), content
    // format 60, and the map {"StatusCode": status, "Body": body}.
    void setFcmAnswer(uint16_t coapCode, uint16_t status, const std::string& body);
    // The Stun part of an attach answer (127.0.0.1:3478 by default); an empty
    // host leaves it out, so the device has no STUN server.
    void setStun(const std::string& host, uint16_t port);
    // A datagram for the server that arrived on the shared socket.
    void receive(const uint8_t* data, size_t length, const void* from, unsigned fromLength);
    // The address of the current session's device; false without a session.
    bool peer(void* address, unsigned* length);

private:
    struct Session;
    void run();
    void handleDatagram(const uint8_t* data, size_t length, const void* from, unsigned fromLength);
    void flush(Session& s);
    void handleRecord(Session& s, const std::vector<uint8_t>& record);
    std::vector<uint8_t> answerCoap(Session& s, const std::vector<uint8_t>& request);
    void note(const std::string& event);
    bool bindSocket(uint16_t port);

    void* trustedCtx_ = nullptr;    // SSL_CTX
    void* untrustedCtx_ = nullptr;  // SSL_CTX with another authority's certificate
    int fd_ = -1;
    bool sharedSocket_ = false;
    uint16_t port_ = 0;
    std::string stunHost_ = "127.0.0.1";
    uint16_t stunPort_ = 3478;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards everything below and the session
    std::condition_variable cv_;
    std::deque<Step> script_;
    std::vector<std::string> events_;
    std::string lastAttachStart_;
    std::vector<std::vector<uint8_t>> otherRecords_;
    uint16_t fcmCoapCode_ = 201;
    uint16_t fcmStatus_ = 200;
    std::string fcmBody_ = "{}";
    Session* session_ = nullptr;
    TestCa otherCa_{"untrusted test ca"};
};

}  // namespace velto_test
