// The tunnel_device program killed with SIGKILL while a client changes the
// IAM state: at random moments in a loop of changes (after every kill the
// state file parses and holds every answered change, never a truncated file,
// and the program starts from it again), and at the moment each answer
// arrives (the answered change is in the state the program starts with).

#include "iam_fixture.hpp"
#include "process_sockets.hpp"

#include <common/file_ops.h>
#include <common/iam_files.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <map>
#include <sstream>
#include <thread>

namespace velto::integration {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t startDevice(const std::string& home)
{
    // Everything the child needs is made before the fork: the client library's
    // threads may hold the allocator's lock at that moment.
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // Only the program's own sockets, not this process's, are to be found.
        closefrom(3);
        execl(TUNNEL_DEVICE_PATH, TUNNEL_DEVICE_PATH, "-H", home.c_str(), "--random-ports", (char*)nullptr);
        _exit(127);
    }
    return pid;
}

// The ports of the process's UDP sockets other than mDNS's, in the order it
// opened them. The program reports no port the system picked for it.
std::vector<uint16_t> udpPortsOf(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    std::map<std::string, uint16_t> ports;  // by inode
    for (const char* table : {"/net/udp", "/net/udp6"}) {
        for (const auto& row : velto::integration::socketTable(dir + table)) {
            ports[row.inode] = row.port;
        }
    }
    std::vector<uint16_t> found;
    for (const auto& [fd, inode] : velto::integration::socketInodes(dir)) {
        auto port = ports.find(inode);
        if (port != ports.end() && port->second != 5353) {
            found.push_back(port->second);
        }
    }
    return found;
}

// A home directory with the default IAM configuration, a device file and a
// state with the administrator "admin".
struct DeviceHome {
    std::string path;
    std::string statePath;
    file_ops ops;
    IamClients clients;
    IamClients::Key key = clients.newKey();

    DeviceHome()
    {
        char templ[] = "/tmp/tunnel_device_crash_XXXXXX";
        path = mkdtemp(templ) != nullptr ? templ : "";
        statePath = path + "/state/tunnel_device_iam_state.json";
        file_ops_init_posix(&ops);
    }
    ~DeviceHome()
    {
        if (!path.empty()) {
            EXPECT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0);
        }
    }
    bool make()
    {
        if (path.empty()) {
            return false;
        }
        for (const char* folder : {"/config", "/state", "/keys"}) {
            mkdir((path + folder).c_str(), 0700);
        }
        if (!iam_config_create_default(&ops, (path + "/config/tunnel_device_iam_config.json").c_str())) {
            return false;
        }
        std::string deviceText = Json{{"ProductId", "pr-crash"}, {"DeviceId", "de-crash"}}.dump();
        ops.write(nullptr, (path + "/config/device.json").c_str(), deviceText.data(), deviceText.size());
        vm_iam_state* state = vm_iam_state_new();
        vm_iam_state_add_user(state, makeUser("admin", "Administrator", key.fingerprint));
        vm_iam_state_set_friendly_name(state, "name-0");
        bool ok = udp_tunnel_state_write(&ops, statePath.c_str(), state);
        vm_iam_state_free(state);
        return ok;
    }
    Json savedState() const { return Json::parse(readFile(statePath), nullptr, false); }

    // Starts the program on ports the system picks and connects to it as the
    // administrator. The program's id, and *admin unconnected when it never
    // came up.
    pid_t start(IamClients::Client* admin)
    {
        pid_t pid = startDevice(path);
        if (pid > 0) {
            *admin = connectWhenUp(pid);
        }
        return pid;
    }

    // Connected once the program has started its device (bounded retries), on
    // whichever of its ports takes the connection; unconnected when the
    // program ended first.
    IamClients::Client connectWhenUp(pid_t pid)
    {
        IamClients::Client admin;
        for (int attempt = 0; attempt < 40 && admin.connection == nullptr; attempt++) {
            std::this_thread::sleep_for(250ms);
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                return admin;
            }
            for (uint16_t port : udpPortsOf(pid)) {
                VeltoClientConnection* c = clients.directConnection(key, port, 1500, 500);
                VeltoClientFuture* f = velto_client_future_new(clients.context);
                velto_client_connection_connect(c, f);
                bool connected = velto_client_future_timed_wait(f, 3000) == VELTO_CLIENT_EC_OK;
                velto_client_future_free(f);
                if (connected) {
                    admin.connection = c;
                    break;
                }
                velto_client_connection_free(c);
            }
        }
        return admin;
    }
};

TEST(TunnelDeviceCrash, StateFileSurvivesSigkillDuringChanges)
{
    DeviceHome home;
    ASSERT_TRUE(home.make());
    IamClients& clients = home.clients;
    const std::string& statePath = home.statePath;

    std::mt19937 random(std::random_device{}());
    int nextName = 1;    // the number the next change writes
    int lastAcked = 0;   // the last change the device answered
    const int rounds = 6;
    for (int round = 0; round < rounds; round++) {
        IamClients::Client admin;
        pid_t pid = home.start(&admin);
        ASSERT_GT(pid, 0);
        ASSERT_NE(admin.connection, nullptr) << "round " << round;

        // Kill at a random moment while the client keeps changing the name.
        std::uniform_int_distribution<int> delay(20, 400);
        std::thread killer([pid, ms = delay(random)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            kill(pid, SIGKILL);
        });
        auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            VeltoClientCoap* coap = velto_client_coap_new(admin.connection, "PUT", "/iam/device-info/friendly-name");
            std::vector<uint8_t> body = Json::to_cbor(Json("name-" + std::to_string(nextName)));
            velto_client_coap_set_request_payload(coap, 60, body.data(), body.size());
            VeltoClientFuture* f = velto_client_future_new(clients.context);
            velto_client_coap_execute(coap, f);
            VeltoClientError ec = velto_client_future_timed_wait(f, 1000);
            uint16_t code = 0;
            if (ec == VELTO_CLIENT_EC_OK) {
                velto_client_coap_get_response_status_code(coap, &code);
            }
            velto_client_coap_stop(coap);
            velto_client_future_timed_wait(f, 2000);
            velto_client_future_free(f);
            velto_client_coap_free(coap);
            if (code == 429) {
                // The connection's changes are used up for now.
                std::this_thread::sleep_for(50ms);
                continue;
            }
            if (code != 204) {
                break;
            }
            lastAcked = nextName++;
        }
        killer.join();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;
        velto_client_connection_free(admin.connection);

        // Whole, and holding every answered change: the answer goes out after
        // the save; the change in flight may have been saved as well.
        std::string text = readFile(statePath);
        Json saved = Json::parse(text, nullptr, false);
        ASSERT_FALSE(saved.is_discarded()) << "round " << round << ": " << text;
        ASSERT_TRUE(saved["FriendlyName"].is_string()) << text;
        int savedName = std::stoi(saved["FriendlyName"].get<std::string>().substr(5));
        EXPECT_GE(savedName, lastAcked) << "round " << round;
        EXPECT_LE(savedName, nextName) << "round " << round;
        EXPECT_EQ(saved["Users"][0]["Username"], "admin");
        lastAcked = savedName;
        nextName = savedName + 1;
    }
    EXPECT_GT(nextName, rounds) << "the client made changes in the rounds";
    std::printf("%d changes over %d kills\n", nextName - 1, rounds);
}

TEST(TunnelDeviceCrash, EveryAnsweredChangeSurvivesAKillAtItsAnswer)
{
    DeviceHome home;
    ASSERT_TRUE(home.make());
    const int rounds = 20;
    std::vector<std::string> answered;
    int lost = 0;
    for (int round = 0; round < rounds; round++) {
        IamClients::Client admin;
        pid_t pid = home.start(&admin);
        ASSERT_GT(pid, 0);
        if (admin.connection == nullptr) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            FAIL() << "round " << round << ": no connection";
        }
        std::string username = "user-" + std::to_string(round);
        Reply reply = home.clients.request(admin, "POST", "/iam/users", Json{{"Username", username}});
        // The program dies the moment the client has its answer.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        velto_client_connection_free(admin.connection);
        ASSERT_EQ(reply.code, 201) << "round " << round << ": " << reply.text;
        answered.push_back(username);
        Json saved = home.savedState();
        ASSERT_FALSE(saved.is_discarded()) << "round " << round;
        bool found = false;
        for (const Json& user : saved["Users"]) {
            found = found || user["Username"] == username;
        }
        lost += found ? 0 : 1;
    }
    std::printf("%d of %d answered changes lost\n", lost, rounds);
    EXPECT_EQ(lost, 0);

    // The program started again holds every answered user.
    IamClients::Client admin;
    pid_t pid = home.start(&admin);
    ASSERT_GT(pid, 0);
    Reply users = admin.connection != nullptr ? home.clients.request(admin, "GET", "/iam/users") : Reply{};
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (admin.connection != nullptr) {
        velto_client_connection_free(admin.connection);
    }
    ASSERT_EQ(users.code, 205);
    Json listed = users.cbor();
    for (const std::string& username : answered) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), Json(username)), listed.end()) << username;
    }
}

} // namespace
} // namespace velto::integration
