// The CoAP client against libcoap's plain-UDP example server, started on a
// loopback port of its choosing for the length of the test.

#include <coap/velto_coap_codec.h>
#include <coap_cpp/coap_client.hpp>
#include <coap_cpp/coap_error.hpp>
#include <util/test/run_command.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>
#include <testing/child_process.h>
#include <testing/velto_test_tools.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using velto::coap::CoapClient;
using velto::coap::CoapConnection;
using velto::coap::CoapError;
using velto::coap::CoapResponse;

namespace {

using Bytes = std::vector<uint8_t>;

// A carrier over a connected UDP socket; it owns its CoAP client, which only
// observes it.
class UdpCoapConnection : public CoapConnection, public std::enable_shared_from_this<UdpCoapConnection> {
public:
    UdpCoapConnection(boost::asio::io_context& io, udp::endpoint server) : io_(io), socket_(io), server_(server) {}

    // Call it once a shared_ptr owns the object: shared_from_this() throws before that, so this
    // cannot move into the constructor. The client must exist before the first receive, whose
    // handler passes packets to it, and client() may be used only afterwards.
    void start()
    {
        socket_.open(udp::v4());
        socket_.connect(server_);
        client_ = std::make_shared<CoapClient>(io_, nullptr, shared_from_this());
        receive();
    }
    // Closing the socket aborts the pending receive, whose handler still holds a reference to this
    // object until the I/O context runs once more.
    void close()
    {
        client_->stop();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    CoapClient& client() { return *client_; }

    // The datagram is not copied, so the caller must keep its bytes alive until the handler has
    // run.
    void asyncSendCoap(std::span<const uint8_t> data, SendHandler handler) override
    {
        socket_.async_send(boost::asio::buffer(data.data(), data.size()),
                           [handler = std::move(handler)](const boost::system::error_code& ec, size_t) { handler(ec); });
    }
    bool isConnected() override { return socket_.is_open(); }
    uint16_t maxPacketSize() override { return 1024; }

private:
    void receive()
    {
        // The captured self keeps the connection alive while a receive is pending. Only one
        // receive runs at a time, so buffer_ stays unchanged while handlePacket reads it.
        socket_.async_receive(boost::asio::buffer(buffer_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                                          size_t length) {
            // A receive that completed just before close() carries no abort error, hence the
            // second test on the socket.
            if (ec == boost::asio::error::operation_aborted || !self->socket_.is_open()) {
                return;
            }
            if (!ec) {
                self->count(length);
                self->client_->handlePacket(std::span<const uint8_t>(self->buffer_.data(), length));
            }
            // Other errors do not end the loop: a connected UDP socket can report a refused
            // earlier datagram here and still work later.
            self->receive();
        });
    }

    // Tells a separate response from a piggybacked one. A code byte holds the class in its top
    // three bits, so 0x40 is where class 2 starts and 0x45 is 2.05. A piggybacked response is an
    // acknowledgment with a nonzero code and raises neither counter.
    void count(size_t length)
    {
        velto_coap_message m;
        if (velto_coap_decode_message(buffer_.data(), length, &m)) {
            emptyAcks += m.type == VELTO_COAP_TYPE_ACKNOWLEDGMENT && m.code == 0;
            confirmableResponses += m.type == VELTO_COAP_TYPE_CONFIRMABLE && m.code >= 0x40;
        }
    }

public:
    int emptyAcks = 0;
    int confirmableResponses = 0;

private:
    boost::asio::io_context& io_;
    udp::socket socket_;
    udp::endpoint server_;
    std::array<uint8_t, 1500> buffer_{};
    std::shared_ptr<CoapClient> client_;
};

// True once the server answers a plain GET /time on the port.
bool waitForServer(uint16_t port, std::chrono::milliseconds limit)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each attempt takes a new message ID, so that the server does not treat it as a duplicate of
    // the last one. With 100 ms per poll, a limit of 5000 ms allows about 50 attempts.
    for (uint16_t id = 1; !ready && std::chrono::steady_clock::now() < deadline; ++id) {
        uint8_t request[32];
        velto_coap_header h{};
        h.code = 1;
        h.messageId = id;
        // Four header bytes, one option byte and the four letters of "time" make 9 bytes, well
        // within the 32.
        uint8_t* p = velto_coap_encode_header(&h, request, request + sizeof(request));
        p = velto_coap_encode_option(VELTO_COAP_OPTION_URI_PATH, "time", 4, p, request + sizeof(request));
        ::sendto(fd, request, static_cast<size_t>(p - request), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) == 1) {
            uint8_t reply[1500];
            // Four bytes are the fixed CoAP header. A failed recv returns -1 and so counts as not
            // ready.
            ready = ::recv(fd, reply, sizeof(reply), 0) >= 4;
        }
    }
    ::close(fd);
    return ready;
}

// The server process, stopped with the test: SIGTERM, then SIGKILL when it
// has not ended two seconds later. It binds a port of its choosing and names
// it in its debug output.
class CoapServerProcess {
public:
    // The port it answers on; 0 when it did not come up.
    uint16_t start()
    {
        // Port 0 lets the system pick a free port, -d allows PUT to create new resources, which
        // the uploads need, and -v 7 makes the server log the endpoint line searched for below.
        process_.emplace(
            std::vector<std::string>{"coap-server-notls", "-A", "127.0.0.1", "-p", "0", "-d", "20", "-v", "7"},
            velto_test::ChildOptions{.outputFile = dir_.file("server.log"), .stopSignal = SIGTERM, .grace = 2000ms});
        // The text must match the server's log exactly, including the two spaces after "UDP".
        const uint16_t port = process_->portAfter("created UDP  endpoint 127.0.0.1:", 5000ms);
        return port != 0 && waitForServer(port, 5000ms) ? port : 0;
    }

private:
    // Declared before process_ so that it is destroyed after it: the log's directory outlives the
    // server writing to it.
    velto::testing::TempDir dir_;
    std::optional<velto_test::ChildProcess> process_;
};

// A default error code means success, so done is what tells a finished request from one still
// pending.
struct Outcome {
    bool done = false;
    boost::system::error_code ec;
    CoapResponse response;
};

// Shifts the pattern by one letter every 26 bytes, so it repeats only after 676. Byte 0 is 'A',
// byte 26 is 'B' and byte 512 is 'P', so a swapped or repeated block shows up in the comparison.
Bytes bodyOf(size_t length)
{
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>('A' + (i * 7 + i / 26) % 26);
    }
    return out;
}

std::string textOf(const CoapResponse& r)
{
    return std::string(r.getPayload().begin(), r.getPayload().end());
}

} // namespace

TEST(CoapClientLibcoap, requests_against_coap_server_notls)
{
    if (!velto::testing::haveProgram("coap-server-notls")) {
        VELTO_SKIP_OR_FAIL() << "coap-server-notls not installed (Debian package libcoap3-bin)";
    }
    CoapServerProcess server;
    const uint16_t port = server.start();
    ASSERT_NE(port, 0) << "coap-server-notls did not come up on loopback";

    boost::asio::io_context io;
    auto connection = std::make_shared<UdpCoapConnection>(
        io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    connection->start();
    auto& client = connection->client();

    std::map<std::string, Outcome> outcomes;
    // A content format of -1 means no payload; 0 is a valid format, hence the test for >= 0. A
    // failing ASSERT leaves only this lambda, so the outcome stays pending and the test fails
    // after the deadline.
    auto run = [&](const std::string& name, int method, const std::string& path, const Bytes& payload = {},
                   int contentFormat = -1, std::function<void()> then = {}) {
        auto request = client.createRequest(method, path);
        if (contentFormat >= 0) {
            ASSERT_FALSE(request->setPayload(static_cast<uint16_t>(contentFormat), payload));
        }
        // name and then are captured by value because the completion runs after this call has
        // returned. The follow-up starts even after an error, so each later step still records its
        // own outcome.
        request->asyncExecute([&, name, then](const boost::system::error_code& ec, const CoapResponse& response) {
            outcomes[name] = Outcome{true, ec, response};
            if (then) {
                then();
            }
        });
    };

    // 4000 bytes need eight 512-byte blocks going up, the last with 416 bytes, and four 1024-byte
    // blocks coming back, the last with 928.
    const Bytes upload = bodyOf(4000);
    // Independent requests in parallel; the separate response takes the server's
    // default delay of a few seconds.
    run("time", 1, "time");
    run("async", 1, "/async");
    run("example", 1, "example_data");
    run("post", 2, "velto/posted", {'h', 'i'}, 0);
    // These four must run in sequence: the GET reads what the PUT stored, and the last GET expects
    // 404 because the DELETE came first. The extra slashes in the first GET must still lead to the
    // same resource.
    run("put", 3, "velto/multi/segment", upload, 50, [&] {
        run("get", 1, "/velto/multi/segment/", {}, -1, [&] {
            run("delete", 4, "velto/multi/segment", {}, -1, [&] { run("gone", 1, "velto/multi/segment"); });
        });
    });

    const char* names[] = {"time", "async", "example", "post", "put", "get", "delete", "gone"};
    auto allDone = [&] {
        for (auto* n : names) {
            // Indexing adds a default entry for a name without an outcome yet, which reads as not
            // done.
            if (!outcomes[n].done) {
                return false;
            }
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!allDone() && std::chrono::steady_clock::now() < deadline) {
        // A receive is always pending, so an unlimited run would not return; short slices let the
        // loop check for completion. restart() is needed because a context that ran out of work
        // ignores further runs.
        io.run_for(20ms);
        io.restart();
    }
    connection->close();
    // Lets the aborted receive handler run and drop its reference to the connection.
    io.run_for(20ms);
    for (auto* n : names) {
        SCOPED_TRACE(n);
        // Ends the test at the first unfinished request, so the checks below never look at a
        // default response.
        ASSERT_TRUE(outcomes[n].done);
        EXPECT_EQ(outcomes[n].ec, CoapError::ok) << outcomes[n].ec.message();
    }

    // Status codes are class times 100 plus detail: 2.05 reads as 205.
    EXPECT_EQ(outcomes["time"].response.getStatusCode(), 205);
    EXPECT_FALSE(outcomes["time"].response.getPayload().empty());

    EXPECT_EQ(outcomes["async"].response.getStatusCode(), 205);
    EXPECT_EQ(textOf(outcomes["async"].response), "done");
    // The server first sends an empty acknowledgment, then the response as a confirmable message
    // of its own. Repeated datagrams may raise either count, so both are lower bounds.
    EXPECT_GE(connection->emptyAcks, 1) << "the delayed response came separately";
    EXPECT_GE(connection->confirmableResponses, 1);

    EXPECT_EQ(outcomes["example"].response.getStatusCode(), 205);
    EXPECT_GT(outcomes["example"].response.getPayload().size(), 1024u) << "more than one block";
    EXPECT_EQ(textOf(outcomes["example"].response).substr(0, 20), "a123456789b123456789");

    // 201 means created: the server has just started and knows neither path.
    EXPECT_EQ(outcomes["post"].response.getStatusCode(), 201);
    EXPECT_EQ(outcomes["put"].response.getStatusCode(), 201);

    const auto& fetched = outcomes["get"].response;
    EXPECT_EQ(fetched.getStatusCode(), 205);
    EXPECT_EQ(fetched.getContentFormat(), 50);
    EXPECT_EQ(fetched.getPayload(), upload) << "uploaded in 512-byte blocks, read back in 1024-byte blocks";

    EXPECT_EQ(outcomes["delete"].response.getStatusCode(), 202);
    EXPECT_EQ(outcomes["gone"].response.getStatusCode(), 404);
}
