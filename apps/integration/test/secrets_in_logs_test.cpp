// A whole journey with both sides logging at trace level: a client connects,
// fails and then passes a password authentication, pairs with the open
// pairing password, an administrator creates a user and gives it a password,
// a role and a push token, that user logs in, and the paired client moves a
// datagram through a UDP tunnel. No password, private key, pairing secret or
// token used on the way may appear in any log line of either side, nor in
// any error text handed back.

#include "iam_fixture.hpp"
#include "udp_tunnel_support.hpp"

#include <modules/iam/vm_iam_state.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace velto::integration {
namespace {

// Unique per run, so a match can only be the secret itself.
std::string secret(const char* what)
{
    static std::mt19937_64 random{std::random_device{}()};
    return std::string(what) + "-" + std::to_string(random());
}

struct Collected {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

void clientLog(const VeltoClientLogMessage* message, void* userData)
{
    static_cast<Collected*>(userData)->add(velto_client_log_message_get_message(message));
}

void deviceLog(VeltoDeviceLogMessage* message, void* userData)
{
    static_cast<Collected*>(userData)->add(message->message != nullptr ? message->message : "");
}

// A PEM key as the texts that must not leak: the whole text, each base64
// line, the body in one piece and overlapping pieces of it, so a key written
// without its line breaks or cut short is found too.
std::vector<std::string> pemPieces(const std::string& pem)
{
    std::vector<std::string> pieces{pem};
    std::string body;
    std::istringstream in(pem);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.rfind("-----", 0) != 0) {
            pieces.push_back(line);
            body += line;
        }
    }
    pieces.push_back(body);
    for (size_t i = 0; i + 24 <= body.size(); i += 12) {
        pieces.push_back(body.substr(i, 24));
    }
    return pieces;
}

// Sends one datagram into the tunnel's local port and waits for the echo.
bool echoesThrough(uint16_t port, const std::string& payload)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool echoed = false;
    for (int attempt = 0; attempt < 5 && !echoed; attempt++) {
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) > 0) {
            char buffer[256];
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            echoed = n == (ssize_t)payload.size() && std::string(buffer, (size_t)n) == payload;
        }
    }
    close(fd);
    return echoed;
}

TEST(SecretsInLogs, NoSecretOfAWholeJourneyReachesALogOrAnErrorText)
{
    struct Secret {
        std::string kind;
        std::string text;
    };
    std::vector<Secret> secrets;
    const std::string openPassword = secret("open-pairing-password");
    const std::string openSct = secret("open-pairing-sct");
    const std::string adminPassword = secret("admin-password");
    const std::string wrongPassword = secret("wrong-password");
    const std::string bobPassword = secret("bob-password");
    const std::string fcmToken = secret("fcm-token");
    for (const auto& [kind, text] : std::vector<std::pair<const char*, std::string>>{
             {"open pairing password", openPassword},
             {"open pairing token", openSct},
             {"admin password", adminPassword},
             {"wrong password", wrongPassword},
             {"new user's password", bobPassword},
             {"push token", fcmToken}}) {
        secrets.push_back({kind, text});
    }
    Collected clientLines;
    Collected deviceLines;
    std::vector<std::string> errorTexts;
    std::vector<std::string> iamLines;
    auto error = [&](VeltoClientError ec) {
        errorTexts.push_back(velto_client_error_get_message(ec));
        return ec;
    };
    auto answer = [&](const Reply& reply) {
        if (reply.code >= 400) {
            errorTexts.push_back(reply.text);
        }
        return reply;
    };

    {
        UdpEchoServer echo;
        IamDevice device;
        velto_device_set_log_callback(device.device, &deviceLog, &deviceLines);
        ASSERT_EQ(velto_device_set_log_level(device.device, "trace"), VELTO_DEVICE_OK);
        char* deviceKey = nullptr;
        ASSERT_EQ(velto_device_create_private_key(device.device, &deviceKey), VELTO_DEVICE_OK);
        for (const std::string& piece : pemPieces(deviceKey)) {
            secrets.push_back({"device private key", piece});
        }
        velto_device_set_private_key(device.device, deviceKey);
        velto_device_string_free(deviceKey);
        ASSERT_EQ(velto_device_udp_tunnel_add_service(device.device, "echo", "udp-echo", "127.0.0.1", echo.port),
                  VELTO_DEVICE_OK);

        vm_iam_state* state = vm_iam_state_new();
        vm_iam_state_set_password_open_pairing(state, true);
        vm_iam_state_set_password_open_password(state, openPassword.c_str());
        vm_iam_state_set_password_open_sct(state, openSct.c_str());
        vm_iam_state_set_open_pairing_role(state, "Standard");
        vm_iam_state_add_user(state, makeUser("admin", "Administrator", "", adminPassword.c_str()));
        ASSERT_TRUE(device.start(state));

        IamClients clients;
        velto_client_set_log_callback(clients.context, &clientLog, &clientLines);
        ASSERT_EQ(velto_client_set_log_level(clients.context, "trace"), VELTO_CLIENT_EC_OK);
        IamClients::Key aliceKey = clients.newKey();
        IamClients::Key adminKey = clients.newKey();
        IamClients::Key bobKey = clients.newKey();
        for (const IamClients::Key* key : {&aliceKey, &adminKey, &bobKey}) {
            for (const std::string& piece : pemPieces(key->pem)) {
                secrets.push_back({"client private key", piece});
            }
        }

        // Connect, a refused password, then the open pairing password and pairing.
        IamClients::Client alice = clients.connect(aliceKey, device.localPort);
        ASSERT_NE(alice.connection, nullptr);
        EXPECT_EQ(error(clients.authenticate(alice, "", wrongPassword.c_str())), VELTO_CLIENT_EC_UNAUTHORIZED);
        ASSERT_EQ(error(clients.authenticate(alice, "", openPassword.c_str())), VELTO_CLIENT_EC_OK);
        ASSERT_EQ(answer(clients.request(alice, "POST", "/iam/pairing/password-open",
                                         Json{{"Username", "alice"}, {"FingerprintName", "phone"}}))
                      .code,
                  201);
        Reply me = answer(clients.request(alice, "GET", "/iam/me"));
        ASSERT_EQ(me.code, 205);
        if (me.cbor()["Sct"].is_string()) {
            secrets.push_back({"paired user's token", me.cbor()["Sct"].get<std::string>()});
        }

        // An administrator by password creates a user and sets its secrets.
        IamClients::Client admin = clients.connect(adminKey, device.localPort);
        ASSERT_EQ(error(clients.authenticate(admin, "admin", adminPassword.c_str())), VELTO_CLIENT_EC_OK);
        Reply created = answer(clients.request(admin, "POST", "/iam/users", Json{{"Username", "bob"}}));
        ASSERT_EQ(created.code, 201);
        if (created.cbor()["Sct"].is_string()) {
            secrets.push_back({"created user's token", created.cbor()["Sct"].get<std::string>()});
        }
        EXPECT_EQ(answer(clients.request(admin, "PUT", "/iam/users/bob/password", Json(bobPassword))).code, 204);
        EXPECT_EQ(answer(clients.request(admin, "PUT", "/iam/users/bob/role", Json("Standard"))).code, 204);
        answer(clients.request(admin, "PUT", "/iam/users/bob/fcm", Json{{"ProjectId", "project"}, {"Token", fcmToken}}));
        Reply bobRecord = answer(clients.request(admin, "GET", "/iam/users/bob"));
        EXPECT_EQ(bobRecord.code, 205);

        // The new user logs in by password; a wrong one is refused first.
        IamClients::Client bob = clients.connect(bobKey, device.localPort);
        EXPECT_EQ(error(clients.authenticate(bob, "bob", adminPassword.c_str())), VELTO_CLIENT_EC_UNAUTHORIZED);
        EXPECT_EQ(error(clients.authenticate(bob, "bob", bobPassword.c_str())), VELTO_CLIENT_EC_OK);
        answer(clients.request(bob, "PUT", "/iam/users/admin/password", Json(bobPassword)));

        // The paired client tunnels a datagram.
        VeltoClientUdpTunnel* tunnel = velto_client_udp_tunnel_new(alice.connection);
        VeltoClientFuture* opened = velto_client_future_new(clients.context);
        velto_client_udp_tunnel_open(tunnel, opened, "echo", 0);
        ASSERT_EQ(error(velto_client_future_timed_wait(opened, 10000)), VELTO_CLIENT_EC_OK);
        velto_client_future_free(opened);
        uint16_t port = 0;
        ASSERT_EQ(velto_client_udp_tunnel_get_local_port(tunnel, &port), VELTO_CLIENT_EC_OK);
        EXPECT_TRUE(echoesThrough(port, "through the tunnel"));
        velto_client_udp_tunnel_free(tunnel);

        iamLines = device.logLines();
        velto_client_stop(clients.context);
    }

    std::vector<std::pair<const char*, std::vector<std::string>>> texts = {
        {"client log", clientLines.all()},
        {"device log", deviceLines.all()},
        {"IAM module log", iamLines},
        {"error text", errorTexts}};
    EXPECT_GT(texts[0].second.size(), 50u) << "the client logged at trace level";
    EXPECT_GT(texts[1].second.size(), 50u) << "the device logged at trace level";
    for (const auto& [where, lines] : texts) {
        for (const std::string& line : lines) {
            for (const Secret& s : secrets) {
                EXPECT_EQ(line.find(s.text), std::string::npos) << "a " << s.kind << " in a " << where << " line: " << line;
            }
        }
    }
    // Logging of the device runtime is process-wide.
    velto_device_set_log_callback(nullptr, nullptr, nullptr);
    velto_device_set_log_level(nullptr, "info");
}

} // namespace
} // namespace velto::integration
