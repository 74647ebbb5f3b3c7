// The device's DTLS server against OpenSSL's own DTLS client. A loopback shim
// adds the 16-byte connection header to what s_client sends and strips it
// from what the device answers.
#include <test_support/device_fixture.h>

#include <gtest/gtest.h>
#include <testing/child_process.h>
#include <testing/velto_test_tools.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using velto_test::ConnectionEvents;
using velto_test::TestDevice;

const char* OPENSSL = "/usr/bin/openssl";

// Runs the command through the shell and returns its standard output. A failed start gives an
// empty string and the exit status is not reported, so the caller has to check the text.
std::string runCapture(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    std::array<char, 512> buffer;
    // Each call reads at most 511 characters; a longer line arrives in pieces that are joined
    // again.
    while (fgets(buffer.data(), buffer.size(), p) != nullptr) {
        out += buffer.data();
    }
    pclose(p);
    return out;
}

// Gives an empty string for a file that cannot be opened, so it can be used in a failure message
// before s_client has written anything.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Adds and strips the connection header between s_client and the device.
class HeaderShim {
public:
    explicit HeaderShim(uint16_t devicePort)
    {
        for (int i = 0; i < 14; i++) {
            // The id is A0 to AD and is the same for every datagram, so one shim carries one
            // connection.
            connectionId_[i] = (uint8_t)(0xA0 + i);
        }
        outer_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is zero, so the kernel picks a free one; getsockname reads it
        // back for s_client to connect to.
        bind(outer_, (sockaddr*)&a, sizeof(a));
        socklen_t length = sizeof(a);
        getsockname(outer_, (sockaddr*)&a, &length);
        port = ntohs(a.sin_port);
        inner_ = velto_test::loopbackUdpSocket(devicePort);
        // Started last, because run() uses both sockets and the id at once.
        thread_ = std::thread([this] { run(); });
    }
    ~HeaderShim()
    {
        // The thread has to end before the sockets close, as it polls them. It sees the flag soon,
        // since a poll waits at most 1 ms.
        stop_ = true;
        thread_.join();
        close(outer_);
        close(inner_);
    }
    uint16_t port = 0;

private:
    void run()
    {
        sockaddr_in peer{};
        // Zero means that s_client has not sent anything yet and there is no address to answer to.
        socklen_t peerLength = 0;
        for (int i = 0; i < 60000 && !stop_; i++) {  // at most a minute
            pollfd fds[2] = {{outer_, POLLIN, 0}, {inner_, POLLIN, 0}};
            if (poll(fds, 2, 1) <= 0) {
                continue;
            }
            uint8_t buffer[2048];
            if (fds[0].revents & POLLIN) {
                peerLength = sizeof(peer);
                // Reading at offset 16 leaves room for the header in front, so nothing is moved:
                // 100 bytes received become 116 sent.
                ssize_t n = recvfrom(outer_, buffer + 16, sizeof(buffer) - 16, 0, (sockaddr*)&peer, &peerLength);
                if (n > 0) {
                    buffer[0] = 0xF0;
                    memcpy(buffer + 1, connectionId_, 14);
                    buffer[15] = 1;
                    send(inner_, buffer, (size_t)n + 16, 0);
                }
            }
            if (fds[1].revents & POLLIN) {
                ssize_t n = recv(inner_, buffer, sizeof(buffer), 0);
                // Passes on just what carries the 0xF0 marker and at least one byte after the
                // header.
                if (n > 16 && buffer[0] == 0xF0 && peerLength > 0) {
                    sendto(outer_, buffer + 16, (size_t)n - 16, 0, (sockaddr*)&peer, peerLength);
                }
            }
        }
    }
    uint8_t connectionId_[14];
    int outer_;
    int inner_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// s_client with its standard input on a pipe, so that it stays connected
// until the pipe closes; killed when it has not ended two seconds later.
class SClient {
public:
    SClient(uint16_t port, const std::string& dir)
        : output_(dir + "/s_client.out"),
          process_({OPENSSL, "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(port), "-cipher",
                    "ECDHE-ECDSA-AES128-CCM", "-alpn", "v5", "-cert", dir + "/client.pem", "-key", dir + "/client.key"},
                   {.pipeInput = true, .outputFile = output_, .grace = std::chrono::seconds(2)})
    {
    }
    void closeInput() { process_.closeInput(); }
    std::string output() const { return readFile(output_); }

private:
    // Must stay ahead of process_, whose initialiser reads it; members are initialised in the
    // order they are declared.
    std::string output_;
    velto_test::ChildProcess process_;
};

TEST(DeviceOpensslInterop, SClientCompletesTheHandshakeAndIsKnownByItsFingerprint)
{
    if (access(OPENSSL, X_OK) != 0) {
        VELTO_SKIP_OR_FAIL() << "openssl command-line tool not found at " << OPENSSL;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char dirTemplate[] = "/tmp/velto-device-interop-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    // Cleans up on early returns from failed assertions too. rmdir removes only an empty
    // directory, so a new file written there needs its name in this list. The client is declared
    // later, so it is gone before its output file is unlinked.
    struct RemoveDir {
        std::string path;
        ~RemoveDir()
        {
            for (const char* name : {"/client.key", "/client.pem", "/s_client.out"}) {
                unlink((path + name).c_str());
            }
            rmdir(path.c_str());
        }
    } cleanup{dir};
    std::string generate = std::string(OPENSSL) +
                           " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=client"
                           " -days 2 -keyout " + dir + "/client.key -out " + dir + "/client.pem 2>/dev/null";
    ASSERT_EQ(system(generate.c_str()), 0);
    // The fingerprint as OpenSSL computes it: SHA-256 of the DER SubjectPublicKeyInfo.
    std::string digest = runCapture(std::string(OPENSSL) + " x509 -in " + dir + "/client.pem -pubkey -noout | " +
                                    OPENSSL + " pkey -pubin -outform DER | " + OPENSSL + " dgst -sha256");
    size_t eq = digest.find("= ");
    ASSERT_NE(eq, std::string::npos) << digest;
    // Skips the "= " and takes 64 hex digits, the 32 bytes of a SHA-256 digest.
    std::string expected = digest.substr(eq + 2, 64);

    TestDevice d;
    ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    ConnectionEvents events(d.device);
    {
        // The shim is declared before the client, so it outlives it and can still carry the
        // client's last records.
        HeaderShim shim(d.localPort);
        SClient client(shim.port, dir);
        VeltoDeviceConnectionRef ref = 0;
        VeltoDeviceConnectionEvent event = -1;
        // The OPENED event shows that the handshake went through; if it does not come within 15
        // seconds, the output of s_client is printed.
        ASSERT_TRUE(events.next(&ref, &event, 15000)) << client.output();
        ASSERT_EQ(event, VELTO_DEVICE_CONNECTION_EVENT_OPENED);
        char* fingerprint = nullptr;
        ASSERT_EQ(velto_device_connection_get_client_fingerprint(d.device, ref, &fingerprint), VELTO_DEVICE_OK);
        EXPECT_EQ(std::string(fingerprint), expected);
        velto_device_string_free(fingerprint);

        // s_client ends on end of input and says goodbye with close_notify.
        client.closeInput();
        ASSERT_TRUE(events.next(&ref, &event, 10000));
        EXPECT_EQ(event, VELTO_DEVICE_CONNECTION_EVENT_CLOSED);
        // Read after the CLOSED event, when s_client has had its input closed and has reported the
        // negotiated protocol and cipher.
        std::string out = client.output();
        EXPECT_NE(out.find("ALPN protocol: v5"), std::string::npos) << out;
        EXPECT_NE(out.find("ECDHE-ECDSA-AES128-CCM"), std::string::npos) << out;
    }
}

}  // namespace
