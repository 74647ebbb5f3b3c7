// The IAM state as the application saves it, seen from clients over real
// connections: a change is answered only once a write that holds it has
// returned, a change whose write fails is refused and taken back with all it
// published (with the changes made on it), the save runs without the module
// lock and holds up no other request, a requester's changes are bounded in
// rate across its connections, and the device's writes are bounded in rate,
// changes beyond it sharing a write.

#include "iam_fixture.hpp"

#include <thread>

namespace velto::integration {
namespace {

using namespace std::chrono_literals;

// What the device holds for the attach service and announces over mDNS.
bool deviceHoldsToken(VeltoDevice* device, const std::string& token)
{
    velto_device_lock(device);
    bool held = vu_string_set_contains(&device->core.attacher.sct.tokens, token.c_str());
    velto_device_unlock(device);
    return held;
}

size_t deviceTokenCount(VeltoDevice* device)
{
    velto_device_lock(device);
    size_t count = vu_string_set_size(&device->core.attacher.sct.tokens);
    velto_device_unlock(device);
    return count;
}

std::string publishedName(VeltoDevice* device)
{
    velto_device_lock(device);
    struct vu_llist_iterator it = vu_string_map_get(&device->core.mdnsTxtItems, "fn");
    std::string name = vu_string_map_is_end(&it) ? "(none)" : vu_string_map_value(&it);
    velto_device_unlock(device);
    return name;
}

// The default configuration, with administrators allowed to set tokens.
vm_iam_configuration* tokenSettingConfiguration()
{
    vm_iam_configuration* conf = iam_config_create_default_configuration();
    vm_iam_policy* tokens = vm_iam_configuration_policy_new("SetTokens");
    vm_iam_configuration_statement_add_action(vm_iam_configuration_policy_create_statement(tokens, VM_IAM_EFFECT_ALLOW),
                                              "IAM:SetUserSct");
    vm_iam_configuration_add_policy(conf, tokens);
    vm_iam_configuration_role_add_policy(vm_iam_configuration_find_role(conf, "Administrator"), "SetTokens");
    return conf;
}

// An administrator, a guest and a user without a fingerprint.
struct ThreeUsers {
    IamDevice device;
    IamClients clients;
    IamClients::Key adminKey = clients.newKey();
    IamClients::Key guestKey = clients.newKey();

    bool start(vm_iam_configuration* conf = nullptr)
    {
        vm_iam_state* state = vm_iam_state_new();
        vm_iam_state_set_friendly_name(state, "Device");
        vm_iam_state_add_user(state, makeUser("admin", "Administrator", adminKey.fingerprint));
        vm_iam_state_add_user(state, makeUser("guest", "Guest", guestKey.fingerprint));
        vm_iam_state_add_user(state, makeUser("other", "Guest"));
        return device.start(state, conf);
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

// A change reaches beyond the state: the token a user is given is registered
// with the device, and the friendly name is announced over mDNS. A change
// whose write fails takes those back as well.
TEST(IamStateSave, AFailedWriteTakesBackTheTokenAndTheNameOfItsChange)
{
    StateFile file;
    IamDevice device;
    IamClients clients;
    auto adminKey = clients.newKey();
    vm_iam_state* state = vm_iam_state_new();
    vm_iam_state_set_password_open_pairing(state, true);
    vm_iam_state_set_password_open_password(state, "open-sesame-12");
    vm_iam_state_set_open_pairing_role(state, "Guest");
    vm_iam_state_add_user(state, makeUser("admin", "Administrator", adminKey.fingerprint));
    file.block();
    device.save = [&](vm_iam_state* s) { return file.write(s); };
    ASSERT_TRUE(device.start(state, tokenSettingConfiguration()));
    auto admin = clients.connect(adminKey, device.localPort);
    const size_t registered = deviceTokenCount(device.device);
    ASSERT_EQ(publishedName(device.device), "(none)");

    Reply sct = clients.request(admin, "PUT", "/iam/users/admin/sct", Json("chosen-token"));
    EXPECT_EQ(sct.code, 500);
    EXPECT_EQ(sct.text, "State not saved");
    EXPECT_FALSE(deviceHoldsToken(device.device, "chosen-token")) << "a token nobody holds still lets clients in";

    auto newcomer = clients.connect(clients.newKey(), device.localPort);
    ASSERT_EQ(clients.authenticate(newcomer, "", "open-sesame-12"), VELTO_CLIENT_EC_OK);
    Reply paired = clients.request(newcomer, "POST", "/iam/pairing/password-open", Json{{"Username", "newbie"}});
    EXPECT_EQ(paired.code, 500);
    EXPECT_EQ(device.dump().user("newbie"), nullptr);
    EXPECT_EQ(deviceTokenCount(device.device), registered) << "the paired user's token stayed registered";

    Reply named = clients.request(admin, "PUT", "/iam/device-info/friendly-name", Json("First name"));
    EXPECT_EQ(named.code, 500);
    EXPECT_EQ(publishedName(device.device), "(none)");

    // Once the file takes writes, the same changes go through and reach the device.
    file.unblock();
    EXPECT_EQ(clients.request(admin, "PUT", "/iam/users/admin/sct", Json("chosen-token")).code, 204);
    EXPECT_TRUE(deviceHoldsToken(device.device, "chosen-token"));
    EXPECT_EQ(clients.request(newcomer, "POST", "/iam/pairing/password-open", Json{{"Username", "newbie"}}).code, 201);
    EXPECT_EQ(deviceTokenCount(device.device), registered + 2);
    EXPECT_EQ(clients.request(admin, "PUT", "/iam/device-info/friendly-name", Json("First name")).code, 204);
    EXPECT_EQ(publishedName(device.device), "First name");

    // A name whose write fails leaves the one announced before, and a token
    // another user holds stays registered.
    file.block();
    EXPECT_EQ(clients.request(admin, "PUT", "/iam/device-info/friendly-name", Json("Second name")).code, 500);
    EXPECT_EQ(publishedName(device.device), "First name");
    std::string newbieToken = device.dump().user("newbie")->sct;
    EXPECT_EQ(clients.request(admin, "PUT", "/iam/users/admin/sct", Json(newbieToken)).code, 500);
    EXPECT_TRUE(deviceHoldsToken(device.device, newbieToken));
    EXPECT_TRUE(deviceHoldsToken(device.device, "chosen-token"));
}

// A save held at a gate by the test: it notes what each write holds, waits
// while the gate is shut and gives the outcomes it is told, in order.
struct GatedSave {
    std::mutex mutex;
    std::condition_variable changed;
    bool shut = true;
    std::vector<bool> outcomes;
    std::vector<std::string> begun;
    size_t returned = 0;

    bool operator()(vm_iam_state* state)
    {
        std::unique_lock<std::mutex> lock(mutex);
        size_t index = begun.size();
        begun.push_back(stateJson(state));
        changed.notify_all();
        changed.wait_for(lock, 20s, [&] { return !shut; });
        returned++;
        return index < outcomes.size() ? outcomes[index] : true;
    }
    bool waitForBegun(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return begun.size() >= count; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        shut = false;
        changed.notify_all();
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex);
        shut = true;
    }
    size_t returnedCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return returned;
    }
};

// Waits (boundedly) until the module's state shows what a request changed.
bool stateShows(IamDevice& device, const std::function<bool(IamDevice::StateCopy&)>& shows)
{
    for (int i = 0; i < 500; i++) {
        IamDevice::StateCopy now = device.dump();
        if (now.state != nullptr && shows(now)) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool friendlyNameShows(IamDevice& device, const std::string& name)
{
    return stateShows(device, [&name](IamDevice::StateCopy& now) {
        return now.state->friendlyName != nullptr && now.state->friendlyName == name;
    });
}

size_t waitingForAWrite(IamDevice& device)
{
    vm_iam_lock(&device.iam);
    size_t waiting = vu_llist_size(&device.iam.saver.waiters);
    vm_iam_unlock(&device.iam);
    return waiting;
}

// The save callback runs on the module's own thread without the module lock
// and dumps the state (the fixture's does, as the program's). While it is
// held, the device's other work goes on: a change made meanwhile is made at
// once (its answer waits for its own write), reads and the runtime's
// authorization questions are answered, and a change beyond its requester's
// allowance is refused at once.
TEST(IamStateSave, AWriteHeldUpHoldsUpNoOtherRequest)
{
    GatedSave save;  // outlives the device
    ThreeUsers setup;
    setup.device.save = [&](vm_iam_state* state) { return save(state); };
    ASSERT_TRUE(setup.start());
    auto admin = setup.clients.connect(setup.adminKey, setup.device.localPort);  // connection 1
    auto guest = setup.clients.connect(setup.guestKey, setup.device.localPort);

    auto first = setup.clients.start(admin, "PUT", "/iam/users/other/display-name", Json("First"));
    ASSERT_TRUE(save.waitForBegun(1));
    std::vector<IamClients::Pending> changes;
    changes.push_back(setup.clients.start(guest, "PUT", "/iam/users/guest/display-name", Json("Meanwhile 0")));
    ASSERT_TRUE(stateShows(setup.device, [](IamDevice::StateCopy& now) {
        return now.user("guest")->displayName != nullptr;
    })) << "a change waited for the write in flight before it ran";

    Reply me = setup.clients.request(guest, "GET", "/iam/me", std::nullopt);
    EXPECT_EQ(me.code, 205) << "a read waited for the write";
    Question question;
    EXPECT_TRUE(question.ask(setup.device.device, 1, "UdpTunnel:Connect")) << "an authorization waited for the write";
    for (int i = 1; i < VM_IAM_CHANGE_BURST; i++) {
        changes.push_back(setup.clients.start(guest, "PUT", "/iam/users/guest/display-name",
                                              Json("Meanwhile " + std::to_string(i))));
    }
    for (int i = 0; i < 500 && waitingForAWrite(setup.device) < (size_t)VM_IAM_CHANGE_BURST; i++) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(waitingForAWrite(setup.device), (size_t)VM_IAM_CHANGE_BURST);
    Reply refused = setup.clients.request(guest, "PUT", "/iam/users/guest/display-name", Json("Too many"));
    EXPECT_EQ(refused.code, 429) << "a refused change waited for the write";
    EXPECT_EQ(save.returnedCount(), 0u) << "the test's gate let the write go early";
    save.open();

    EXPECT_EQ(setup.clients.finish(first).code, 204);
    for (const auto& change : changes) {
        EXPECT_EQ(setup.clients.finish(change).code, 204);
    }
    // The first write held the state its callback took, the second what came
    // after: the name the guest ends with. Which of its changes that is
    // depends on the order they reached the device: the client sends the
    // requests it holds newest first.
    ASSERT_EQ(save.returnedCount(), 2u);
    ASSERT_EQ(save.begun.size(), 2u);
    EXPECT_NE(save.begun[0].find("\"First\""), std::string::npos);
    EXPECT_EQ(save.begun[0].find("Meanwhile"), std::string::npos);
    std::string last;
    ASSERT_TRUE(stateShows(setup.device, [&last](IamDevice::StateCopy& now) {
        last = now.user("guest")->displayName != nullptr ? now.user("guest")->displayName : "";
        return true;
    }));
    EXPECT_EQ(last.rfind("Meanwhile ", 0), 0u) << last;
    EXPECT_NE(save.begun[1].find("\"" + last + "\""), std::string::npos) << last;
}

// The first dump of a save callback is the copy its write saves. A change
// made after it waits for the next write, also when the callback dumps
// again: that second dump is refused, so that no change is answered 2.04
// from a write whose copy does not hold it.
TEST(IamStateSave, ASecondDumpInOneSaveIsRefusedAndALaterChangeWaitsForTheNextWrite)
{
    GatedSave save;  // outlives the device
    ThreeUsers setup;
    std::atomic<int> secondDumps{0};
    std::atomic<int> refused{0};
    setup.device.save = [&](vm_iam_state* state) {
        bool saved = save(state);  // the fixture's callback dumped once already
        vm_iam_state* again = vm_iam_dump_state(&setup.device.iam);
        secondDumps++;
        refused += again == nullptr ? 1 : 0;
        vm_iam_state_free(again);
        return saved;
    };
    ASSERT_TRUE(setup.start());
    auto admin = setup.clients.connect(setup.adminKey, setup.device.localPort);

    auto first = setup.clients.start(admin, "PUT", "/iam/users/other/display-name", Json("First"));
    ASSERT_TRUE(save.waitForBegun(1));
    auto later = setup.clients.start(admin, "PUT", "/iam/device-info/friendly-name", Json("Later"));
    ASSERT_TRUE(friendlyNameShows(setup.device, "Later"));
    save.open();
    EXPECT_EQ(setup.clients.finish(first).code, 204);
    EXPECT_EQ(setup.clients.finish(later).code, 204);
    ASSERT_EQ(save.returnedCount(), 2u) << "the later change was answered from the first write";
    EXPECT_EQ(save.begun[0].find("\"Later\""), std::string::npos);
    EXPECT_NE(save.begun[1].find("\"Later\""), std::string::npos);
    EXPECT_EQ(secondDumps.load(), 2);
    EXPECT_EQ(refused.load(), 2);
    std::vector<std::string> lines = setup.device.logLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("dumped the IAM state twice") != std::string::npos; }),
              2);
}

// A change made while a write runs is made on the state that write holds.
// When that write fails, the state goes back to before the write's own
// changes, so the later ones are gone as well: all are answered 5.00 and
// what they published is taken back. When only the later write fails, the
// earlier one's changes stay, and the name announced is the one it saved.
TEST(IamStateSave, AFailedWriteUndoesTheChangesMadeOnItsState)
{
    GatedSave save;  // outlives the device
    ThreeUsers setup;
    save.outcomes = {false, true, false};
    setup.device.save = [&](vm_iam_state* state) { return save(state); };
    ASSERT_TRUE(setup.start(tokenSettingConfiguration()));
    auto admin = setup.clients.connect(setup.adminKey, setup.device.localPort);
    auto guest = setup.clients.connect(setup.guestKey, setup.device.localPort);
    const std::string before = stateJson(setup.device.dump().state);

    auto lost = setup.clients.start(admin, "PUT", "/iam/users/other/display-name", Json("Lost"));
    ASSERT_TRUE(save.waitForBegun(1));
    auto renamed = setup.clients.start(guest, "PUT", "/iam/users/guest/display-name", Json("Later"));
    auto token = setup.clients.start(admin, "PUT", "/iam/users/admin/sct", Json("chosen-token"));
    ASSERT_TRUE(stateShows(setup.device, [](IamDevice::StateCopy& now) {
        return now.user("guest")->displayName != nullptr && now.user("admin")->sct != nullptr;
    }));
    EXPECT_TRUE(deviceHoldsToken(setup.device.device, "chosen-token"));
    save.open();
    for (const auto* change : {&lost, &renamed, &token}) {
        Reply reply = setup.clients.finish(*change);
        EXPECT_EQ(reply.code, 500);
        EXPECT_EQ(reply.text, "State not saved");
    }
    EXPECT_EQ(stateJson(setup.device.dump().state), before);
    EXPECT_FALSE(deviceHoldsToken(setup.device.device, "chosen-token")) << "a token nobody holds still lets clients in";
    EXPECT_EQ(save.returnedCount(), 1u) << "changes already undone were written";

    save.close();
    auto kept = setup.clients.start(admin, "PUT", "/iam/device-info/friendly-name", Json("Kept name"));
    ASSERT_TRUE(save.waitForBegun(2));
    auto gone = setup.clients.start(admin, "PUT", "/iam/device-info/friendly-name", Json("Gone name"));
    ASSERT_TRUE(friendlyNameShows(setup.device, "Gone name"));
    save.open();
    EXPECT_EQ(setup.clients.finish(kept).code, 204);
    EXPECT_EQ(setup.clients.finish(gone).code, 500);
    EXPECT_EQ(save.returnedCount(), 3u);
    EXPECT_STREQ(setup.device.dump().state->friendlyName, "Kept name");
    EXPECT_EQ(publishedName(setup.device.device), "Kept name");
}

// The three users on a device that writes a real state file, its clock
// standing still but for advance().
struct ThreeUsersOnDisk {
    StateFile file;  // outlives the device, which writes what waits as it stops
    ThreeUsers setup;

    bool start()
    {
        setup.device.fakeClock = true;
        setup.device.save = [this](vm_iam_state* state) { return file.write(state); };
        return setup.start();
    }
};

TEST(IamChangeLimit, AFloodOfChangesFromOneConnectionIsBoundedInDiskWrites)
{
    ThreeUsersOnDisk disk;
    ASSERT_TRUE(disk.start());
    ThreeUsers& setup = disk.setup;
    StateFile& file = disk.file;
    auto guest = setup.clients.connect(setup.guestKey, setup.device.localPort);
    auto admin = setup.clients.connect(setup.adminKey, setup.device.localPort);

    const int asked = 40;
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < asked; i++) {
        Reply reply =
            setup.clients.request(guest, "PUT", "/iam/users/guest/display-name", Json("name " + std::to_string(i)));
        ASSERT_EQ(reply.ec, VELTO_CLIENT_EC_OK);
        accepted += reply.code == 204 ? 1 : 0;
        refused += reply.code == 429 ? 1 : 0;
    }
    std::printf("%d changes asked: %d accepted, %d refused, %zu writes, %zu bytes written\n", asked, accepted, refused,
                file.writes.load(), file.bytes.load());
    // The burst, while the clock stands still.
    EXPECT_EQ(accepted, VM_IAM_CHANGE_BURST);
    EXPECT_EQ(refused, asked - VM_IAM_CHANGE_BURST);
    EXPECT_EQ(file.writes.load(), (size_t)accepted) << "a refused change writes nothing";

    // The asynchronous resource is refused the same way, and keeps serving.
    EXPECT_EQ(setup.clients.request(guest, "POST", "/iam/users/guest/fcm-test").code, 429);

    // Another user has its own allowance, and the flooding one gets a change
    // again a second later.
    setup.device.advance(VM_IAM_CHANGE_INTERVAL_MS);
    EXPECT_EQ(setup.clients.request(admin, "PUT", "/iam/users/other/display-name", Json("Other")).code, 204);
    EXPECT_EQ(setup.clients.request(guest, "POST", "/iam/users/guest/fcm-test").text, "Access Denied");
    EXPECT_EQ(setup.clients.request(guest, "PUT", "/iam/users/guest/display-name", Json("later")).code, 204);
    EXPECT_EQ(setup.clients.request(guest, "PUT", "/iam/users/guest/display-name", Json("again")).code, 429);
    // Reading is not limited.
    EXPECT_EQ(setup.clients.request(guest, "GET", "/iam/me").code, 205);
}

// Every connection with the same key draws on the same allowance.
TEST(IamChangeLimit, TheLimitHoldsAcrossReconnectsWithTheSameKey)
{
    ThreeUsersOnDisk disk;
    ASSERT_TRUE(disk.start());
    ThreeUsers& setup = disk.setup;
    int accepted = 0;
    for (int connection = 0; connection < 30; connection++) {
        auto guest = setup.clients.connect(setup.guestKey, setup.device.localPort);
        for (int i = 0; i < 10; i++) {
            std::string name = "name " + std::to_string(connection) + "." + std::to_string(i);
            Reply reply = setup.clients.request(guest, "PUT", "/iam/users/guest/display-name", Json(name));
            // Beyond its burst a change would wait for a write the still clock never allows.
            ASSERT_EQ(reply.ec, VELTO_CLIENT_EC_OK) << "connection " << connection;
            accepted += reply.code == 204;
        }
        setup.clients.close(guest);
        ASSERT_LE(accepted, VM_IAM_CHANGE_BURST) << "connection " << connection;
    }
    EXPECT_EQ(accepted, VM_IAM_CHANGE_BURST);
    EXPECT_EQ(disk.file.writes.load(), (size_t)VM_IAM_CHANGE_BURST);

    // A second later one change more, on yet another connection.
    setup.device.advance(VM_IAM_CHANGE_INTERVAL_MS);
    auto guest = setup.clients.connect(setup.guestKey, setup.device.localPort);
    EXPECT_EQ(setup.clients.request(guest, "PUT", "/iam/users/guest/display-name", Json("later")).code, 204);
    EXPECT_EQ(setup.clients.request(guest, "PUT", "/iam/users/guest/display-name", Json("again")).code, 429);
}

// Guests, each with a key of its own, and an administrator.
struct ManyGuests {
    static constexpr int kGuests = 12;
    IamDevice device;
    IamClients clients;
    IamClients::Key adminKey = clients.newKey();
    std::vector<IamClients::Key> guestKeys;

    bool start()
    {
        vm_iam_state* state = vm_iam_state_new();
        vm_iam_state_add_user(state, makeUser("admin", "Administrator", adminKey.fingerprint));
        for (int i = 0; i < kGuests; i++) {
            guestKeys.push_back(clients.newKey());
            std::string name = "guest" + std::to_string(i);
            vm_iam_state_add_user(state, makeUser(name.c_str(), "Guest", guestKeys.back().fingerprint));
        }
        return device.start(state);
    }

    size_t waitingForAWrite() { return velto::integration::waitingForAWrite(device); }
};

TEST(IamChangeLimit, ChangesBeyondTheDeviceWritesShareOneWriteAndAreNotRefused)
{
    std::mutex writtenMutex;  // both outlive the device
    std::vector<std::string> written;
    ManyGuests setup;
    setup.device.fakeClock = true;
    setup.device.save = [&](vm_iam_state* state) {
        std::lock_guard<std::mutex> lock(writtenMutex);
        written.push_back(stateJson(state));
        return true;
    };
    ASSERT_TRUE(setup.start());
    auto writes = [&] {
        std::lock_guard<std::mutex> lock(writtenMutex);
        return written.size();
    };

    // One administrator uses up the device's burst of writes.
    auto admin = setup.clients.connect(setup.adminKey, setup.device.localPort);
    for (int i = 0; i < VM_IAM_SAVE_BURST; i++) {
        ASSERT_EQ(setup.clients.request(admin, "PUT", "/iam/users/admin/display-name", Json("a" + std::to_string(i))).code,
                  204);
    }
    ASSERT_EQ(writes(), (size_t)VM_IAM_SAVE_BURST);

    // Every guest renames itself at once: nothing more is written before the
    // next turn, and then one write holds every change.
    std::vector<IamClients::Client> guests;
    for (const auto& key : setup.guestKeys) {
        guests.push_back(setup.clients.connect(key, setup.device.localPort));
    }
    std::vector<IamClients::Pending> pending;
    for (int i = 0; i < ManyGuests::kGuests; i++) {
        std::string path = "/iam/users/guest" + std::to_string(i) + "/display-name";
        pending.push_back(setup.clients.start(guests[i], "PUT", path, Json("renamed " + std::to_string(i))));
    }
    for (int i = 0; i < 1000 && setup.waitingForAWrite() < (size_t)ManyGuests::kGuests; i++) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(setup.waitingForAWrite(), (size_t)ManyGuests::kGuests);
    EXPECT_EQ(writes(), (size_t)VM_IAM_SAVE_BURST);
    setup.device.advance(VM_IAM_SAVE_INTERVAL_MS);
    for (const auto& p : pending) {
        EXPECT_EQ(setup.clients.finish(p).code, 204);
    }
    ASSERT_EQ(writes(), (size_t)VM_IAM_SAVE_BURST + 1);
    for (int i = 0; i < ManyGuests::kGuests; i++) {
        EXPECT_NE(written.back().find("\"renamed " + std::to_string(i) + "\""), std::string::npos) << i;
    }

    // A change still waiting for its turn when the device stops is written
    // as the module stops.
    auto last = setup.clients.start(guests[0], "PUT", "/iam/users/guest0/display-name", Json("at the stop"));
    for (int i = 0; i < 1000 && setup.waitingForAWrite() < 1; i++) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(setup.waitingForAWrite(), 1u);
    setup.device.stop();
    ASSERT_EQ(writes(), (size_t)VM_IAM_SAVE_BURST + 2);
    EXPECT_NE(written.back().find("\"at the stop\""), std::string::npos);
    setup.clients.finish(last, 100);  // no answer reaches a stopped device's clients
}

} // namespace
} // namespace velto::integration
