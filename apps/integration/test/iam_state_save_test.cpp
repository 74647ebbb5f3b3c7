// The IAM state as the application saves it, seen from clients over real
// connections: a change is answered only once it is saved, a change whose
// save fails is refused and undone, and one connection's changes (each a
// whole rewrite of the state file) are bounded in rate.

#include "iam_fixture.hpp"

#include <common/file_ops.h>
#include <common/iam_files.h>

#include <unistd.h>

#include <chrono>
#include <thread>

namespace velto::integration {
namespace {

using namespace std::chrono_literals;

// An administrator, a guest and a user without a fingerprint.
struct ThreeUsers {
    IamDevice device;
    IamClients clients;
    IamClients::Key adminKey = clients.newKey();
    IamClients::Key guestKey = clients.newKey();

    bool start()
    {
        vm_iam_state* state = vm_iam_state_new();
        vm_iam_state_set_friendly_name(state, "Device");
        vm_iam_state_add_user(state, makeUser("admin", "Administrator", adminKey.fingerprint));
        vm_iam_state_add_user(state, makeUser("guest", "Guest", guestKey.fingerprint));
        vm_iam_state_add_user(state, makeUser("other", "Guest"));
        return device.start(state);
    }
};

TEST(IamStateSave, AChangeIsAnsweredOnlyAfterItsSaveReturned)
{
    ThreeUsers setup;
    std::atomic<int> savesDone{0};
    std::string saved;
    std::mutex savedMutex;
    // A slow disk: the answer must wait for it.
    setup.device.save = [&](vm_iam_state* state) {
        std::this_thread::sleep_for(300ms);
        std::lock_guard<std::mutex> lock(savedMutex);
        saved = stateJson(state);
        savesDone++;
        return true;
    };
    ASSERT_TRUE(setup.start());
    auto admin = setup.clients.connect(setup.adminKey, setup.device.localPort);
    for (int i = 1; i <= 3; i++) {
        std::string name = "name-" + std::to_string(i);
        Reply reply = setup.clients.request(admin, "PUT", "/iam/device-info/friendly-name", Json(name));
        ASSERT_EQ(reply.code, 204) << reply.text;
        EXPECT_EQ(savesDone.load(), i) << "answered before the save of change " << i << " returned";
        std::lock_guard<std::mutex> lock(savedMutex);
        EXPECT_NE(saved.find("\"" + name + "\""), std::string::npos) << saved;
    }
    // Requests that change nothing save nothing.
    EXPECT_EQ(setup.clients.request(admin, "GET", "/iam/users").code, 205);
    EXPECT_EQ(setup.clients.request(admin, "PUT", "/iam/users/nobody/display-name", Json("x")).code, 404);
    EXPECT_EQ(savesDone.load(), 3);
}

TEST(IamStateSave, AChangeWhoseSaveFailsIsAnswered500AndUndone)
{
    ThreeUsers setup;
    std::atomic<bool> diskFull{true};
    setup.device.save = [&](vm_iam_state*) { return !diskFull.load(); };
    ASSERT_TRUE(setup.start());
    auto admin = setup.clients.connect(setup.adminKey, setup.device.localPort);
    auto guest = setup.clients.connect(setup.guestKey, setup.device.localPort);
    const std::string before = stateJson(setup.device.dump().state);

    struct Change {
        const IamClients::Client* client;
        const char* method;
        const char* path;
        std::optional<Json> body;
    };
    const Change changes[] = {
        {&admin, "PUT", "/iam/users/other/display-name", Json("Renamed")},
        {&admin, "PUT", "/iam/users/other/role", Json("Standard")},
        {&admin, "PUT", "/iam/users/other/password", Json("new-password")},
        {&admin, "POST", "/iam/users", Json{{"Username", "carol"}}},
        {&admin, "DELETE", "/iam/users/other", std::nullopt},
        {&admin, "PUT", "/iam/settings/local-open-pairing", Json(true)},
        {&admin, "PUT", "/iam/device-info/friendly-name", Json("Other name")},
        {&guest, "PUT", "/iam/users/guest/display-name", Json("Me")},
        {&guest, "DELETE", "/iam/users/guest", std::nullopt},
    };
    for (const Change& c : changes) {
        Reply reply = setup.clients.request(*c.client, c.method, c.path, c.body);
        EXPECT_EQ(reply.code, 500) << c.method << " " << c.path;
        EXPECT_EQ(reply.text, "State not saved") << c.method << " " << c.path;
        EXPECT_EQ(stateJson(setup.device.dump().state), before) << c.method << " " << c.path << " left a change";
    }
    // The guest is still itself, and once the disk takes writes again the
    // same change goes through.
    EXPECT_EQ(setup.clients.request(guest, "GET", "/iam/me").code, 205);
    diskFull = false;
    EXPECT_EQ(setup.clients.request(admin, "PUT", "/iam/users/other/display-name", Json("Renamed")).code, 204);
    EXPECT_STREQ(setup.device.dump().user("other")->displayName, "Renamed");
}

TEST(IamChangeLimit, AFloodOfChangesFromOneConnectionIsBoundedInDiskWrites)
{
    ThreeUsers setup;
    char folder[] = "/tmp/iam_change_limit_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/state.json";
    file_ops ops;
    file_ops_init_posix(&ops);
    std::atomic<size_t> writes{0};
    std::atomic<size_t> bytes{0};
    // The program's own save: the whole state, written and flushed.
    setup.device.save = [&](vm_iam_state* state) {
        std::string text = stateJson(state);
        bool ok = ops.write(nullptr, path.c_str(), text.data(), text.size()) == FILE_OPS_OK;
        writes++;
        bytes += text.size();
        return ok;
    };
    ASSERT_TRUE(setup.start());
    auto guest = setup.clients.connect(setup.guestKey, setup.device.localPort);
    auto admin = setup.clients.connect(setup.adminKey, setup.device.localPort);

    const int asked = 40;
    int accepted = 0;
    int refused = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < asked; i++) {
        Reply reply =
            setup.clients.request(guest, "PUT", "/iam/users/guest/display-name", Json("name " + std::to_string(i)));
        ASSERT_EQ(reply.ec, VELTO_CLIENT_EC_OK);
        accepted += reply.code == 204 ? 1 : 0;
        refused += reply.code == 429 ? 1 : 0;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d changes asked in %.2f s: %d accepted, %d refused, %zu writes, %zu bytes written\n", asked, seconds,
                accepted, refused, writes.load(), bytes.load());
    EXPECT_EQ(accepted + refused, asked);
    // The burst, then one per second of the flood.
    EXPECT_LE(accepted, VM_IAM_CHANGE_BURST + (int)seconds + 1);
    EXPECT_EQ(writes.load(), (size_t)accepted) << "a refused change writes nothing";
    EXPECT_GT(refused, 0);

    // The asynchronous resource is refused the same way, and keeps serving.
    EXPECT_EQ(setup.clients.request(guest, "POST", "/iam/users/guest/fcm-test").code, 429);

    // Another connection has its own allowance, and the flooding one gets a
    // change again a second later.
    EXPECT_EQ(setup.clients.request(admin, "PUT", "/iam/users/other/display-name", Json("Other")).code, 204);
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(setup.clients.request(guest, "POST", "/iam/users/guest/fcm-test").text, "Access Denied");
    EXPECT_EQ(setup.clients.request(guest, "PUT", "/iam/users/guest/display-name", Json("later")).code, 204);
    // Reading is not limited.
    EXPECT_EQ(setup.clients.request(guest, "GET", "/iam/me").code, 205);
    EXPECT_EQ(std::system(("rm -rf '" + std::string(folder) + "'").c_str()), 0);
}

} // namespace
} // namespace velto::integration
