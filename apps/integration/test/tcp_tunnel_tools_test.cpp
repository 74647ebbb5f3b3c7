// TCP tunnels carrying real programs: curl fetching from Python's HTTP
// server, socat ending one direction at a time, and a server killed in the
// middle of a transfer. The client side goes through velto_client.h, the
// device side is the device runtime with the test service joining streams to
// TCP connections.

#include "tcp_tunnel_support.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velto::integration {
namespace {

using namespace std::chrono_literals;
using velto::testing::runCommand;
using velto::testing::TempDir;

std::string sha256OfFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; i++) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

void writeFile(const std::string& path, size_t size, uint32_t seed)
{
    std::ofstream out(path, std::ios::binary);
    const size_t chunk = 1 << 20;
    for (size_t done = 0; done < size; done += chunk) {
        std::string data = pattern(std::min(chunk, size - done), seed + static_cast<uint32_t>(done / chunk));
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
}

class TcpTunnelToolsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(setup.connected); }

    // A tunnel to a device service that joins to the local port.
    uint16_t tunnelTo(uint16_t serverPort, const char* id)
    {
        services.push_back(std::make_unique<DeviceTcpService>(setup.device.device, id, serverPort,
                                                              DeviceTcpService::kDefaultStreamPort + services.size()));
        VeltoClientTcpTunnel* tunnel = setup.tunnel();
        EXPECT_EQ(setup.open(tunnel, id), VELTO_CLIENT_EC_OK);
        return setup.port(tunnel);
    }

    TunnelSetup setup;
    TempDir dir;
    std::vector<std::unique_ptr<DeviceTcpService>> services;
};

// What socat -d -d writes before the port its listener got.
constexpr const char* kSocatListening = "listening on AF=2 127.0.0.1:";

// Serves the directory on a port of its own choosing; its log goes into it.
class HttpServer {
public:
    explicit HttpServer(const std::string& directory)
        : process("exec python3 -u -m http.server --bind 127.0.0.1 --directory '" + directory + "' 0",
                  directory + "/http.log"),
          port(process.portAfter("port "))
    {
        ready = port != 0;
    }
    ChildProcess process;
    uint16_t port;
    bool ready = false;
};

TEST_F(TcpTunnelToolsTest, CurlFetchesSixtyFourMebibytesIntact)
{
    VELTO_REQUIRE_PROGRAM("curl");
    VELTO_REQUIRE_PROGRAM("python3");
    writeFile(dir.file("big.bin"), 64u << 20, 7);
    HttpServer http(dir.path());
    ASSERT_TRUE(http.ready);
    uint16_t port = tunnelTo(http.port, "http");
    auto result = runCommand("curl -sS --fail --max-time 400 -o '" + dir.file("fetched.bin") + "' http://127.0.0.1:" +
                             std::to_string(port) + "/big.bin");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(sha256OfFile(dir.file("fetched.bin")), sha256OfFile(dir.file("big.bin")));
}

TEST_F(TcpTunnelToolsTest, FourTransfersAtOnceEachArriveIntact)
{
    VELTO_REQUIRE_PROGRAM("curl");
    VELTO_REQUIRE_PROGRAM("python3");
    for (int i = 0; i < 4; i++) {
        writeFile(dir.file("part" + std::to_string(i)), 8u << 20, 100 + 10 * i);
    }
    HttpServer http(dir.path());
    ASSERT_TRUE(http.ready);
    std::string base = "http://127.0.0.1:" + std::to_string(tunnelTo(http.port, "http")) + "/";
    // The four run side by side; the script prints each one's status in order.
    std::ofstream script(dir.file("fetch.sh"));
    for (int i = 0; i < 4; i++) {
        std::string n = std::to_string(i);
        script << "curl -sS --fail --max-time 300 -o '" << dir.file("got" + n) << "' " << base << "part" << n
               << " & p" << n << "=$!\n";
    }
    script << "for p in $p0 $p1 $p2 $p3; do wait $p; echo $?; done\n";
    script.close();
    auto result = runCommand("sh '" + dir.file("fetch.sh") + "'");
    EXPECT_EQ(result.output, "0\n0\n0\n0\n");
    for (int i = 0; i < 4; i++) {
        std::string n = std::to_string(i);
        EXPECT_EQ(sha256OfFile(dir.file("got" + n)), sha256OfFile(dir.file("part" + n))) << "transfer " << n;
    }
    EXPECT_EQ(services[0]->accepted(), 4);
}

TEST_F(TcpTunnelToolsTest, SocatEndsOneDirectionWhileTheOtherGoesOn)
{
    VELTO_REQUIRE_PROGRAM("socat");
    // The client ends its side first: the server answers only after it has
    // read the end, and the answer still arrives.
    // socat -d -d tells the port it got.
    ChildProcess counter("exec socat -d -d -t 30 TCP-LISTEN:0,bind=127.0.0.1,reuseaddr SYSTEM:'wc -c'",
                         dir.file("counter.log"));
    uint16_t counterPort = counter.portAfter(kSocatListening);
    ASSERT_NE(counterPort, 0);
    writeFile(dir.file("upload"), 1000000, 3);
    auto result = runCommand("socat -t 30 - TCP:127.0.0.1:" + std::to_string(tunnelTo(counterPort, "count")) + " < '" +
                             dir.file("upload") + "'");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output.substr(result.output.find_first_not_of(' ')), "1000000\n");

    // The server ends its side first: the client reads the end and then
    // sends; the server still gets it.
    // socat reads its greeting from one file and writes what comes back to
    // another: at the end of the first it ends its sending side.
    std::ofstream(dir.file("greeting")) << "hello\n";
    ChildProcess greeter("exec socat -d -d -t 30 TCP-LISTEN:0,bind=127.0.0.1,reuseaddr OPEN:'" + dir.file("greeting") +
                             "'!!CREATE:'" + dir.file("reply") + "'",
                         dir.file("greeter.log"));
    uint16_t greeterPort = greeter.portAfter(kSocatListening);
    ASSERT_NE(greeterPort, 0);
    int fd = connectTo(tunnelTo(greeterPort, "greet"));
    ASSERT_GE(fd, 0);
    std::string hello;
    EXPECT_EQ(readToEnd(fd, &hello), End::ORDERLY);
    EXPECT_EQ(hello, "hello\n");
    EXPECT_TRUE(sendAll(fd, "late reply", 10));
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(greeter.waitExit(20s));
    close(fd);
    std::ifstream in(dir.file("reply"));
    std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(reply, "late reply");
}

// True once an established TCP socket on the local port has bytes waiting
// to be read (the receive queue of /proc/net/tcp), within the time given.
bool waitForUnreadBytes(uint16_t port, std::chrono::milliseconds within)
{
    char local[16];
    std::snprintf(local, sizeof(local), ":%04X", port);
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, localAddress, remoteAddress, state, queues;
            fields >> slot >> localAddress >> remoteAddress >> state >> queues;
            size_t colon = queues.find(':');
            if (localAddress.size() > 5 && localAddress.compare(localAddress.size() - 5, 5, local) == 0 &&
                state == "01" && colon != std::string::npos &&
                std::strtoul(queues.c_str() + colon + 1, nullptr, 16) > 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(TcpTunnelToolsTest, AServerKilledMidTransferShowsAsAResetNotAnEnd)
{
    VELTO_REQUIRE_PROGRAM("python3");
    writeFile(dir.file("big.bin"), 64u << 20, 9);
    HttpServer http(dir.path());
    ASSERT_TRUE(http.ready);
    int fd = connectTo(tunnelTo(http.port, "http"));
    ASSERT_GE(fd, 0);
    const std::string request = "GET /big.bin HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(sendAll(fd, request.data(), request.size()));
    std::string head;
    char buffer[65536];
    while (head.size() < (1u << 20)) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        ASSERT_GT(n, 0);
        head.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_EQ(head.rfind("HTTP/1.0 200", 0), 0u);
    // Bytes the server never reads: a killed process with unread input
    // resets its connections instead of ending them, as any crash mid-request
    // may. They reach the server's socket while it is busy sending.
    std::string unread(4096, 'x');
    ASSERT_TRUE(sendAll(fd, unread.data(), unread.size()));
    // They cross the tunnel first; on a loaded machine that takes a while, and
    // a kill before they arrive would end the connection instead.
    ASSERT_TRUE(waitForUnreadBytes(http.port, 20s)) << "the unread bytes never reached the server";
    http.process.kill();
    std::string rest;
    EXPECT_EQ(readToEnd(fd, &rest, 60000), End::RESET);
    EXPECT_LT(head.size() + rest.size(), (64u << 20)) << "the transfer was cut short";
    close(fd);
}

} // namespace
} // namespace velto::integration
