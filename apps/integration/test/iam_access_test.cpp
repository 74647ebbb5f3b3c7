// The access-control table of the default IAM configuration, checked through
// real CoAP requests from the client library against the device runtime with
// the IAM module (IAM, pairing and tunnel resources), and through the
// runtime's own authorization requests for the tunnel actions.

#include "iam_fixture.hpp"

#include <map>
#include <thread>

namespace velto::integration {
namespace {

enum Role { ADMIN, STANDARD, GUEST, UNPAIRED, ROLE_COUNT };
const char* const roleNames[ROLE_COUNT] = {"Administrator", "Standard", "Guest", "Unpaired"};
// The username each role's connection acts as; the unpaired one has none.
const char* const selfNames[ROLE_COUNT] = {"admin", "standard", "guest", "nobody"};

struct Row {
    const char* method;
    const char* path;  // "{self}" is replaced by the connection's own username
    std::optional<Json> body;
    bool allowed[ROLE_COUNT];  // Administrator, Standard, Guest, Unpaired
};

std::string expand(const char* path, Role role)
{
    std::string p(path);
    size_t at = p.find("{self}");
    if (at != std::string::npos) {
        p.replace(at, 6, selfNames[role]);
    }
    return p;
}

// Every row is a request the configuration decides on; an allowed request
// may still fail later (404, 400), but never with "Access Denied". Bodies are
// chosen so that an allowed request changes nothing that a later row reads.
const std::vector<Row>& rows()
{
    static const std::vector<Row> table = {
        {"GET", "/iam/pairing", std::nullopt, {true, true, true, true}},
        {"GET", "/iam/users", std::nullopt, {true, true, true, false}},
        {"GET", "/iam/roles", std::nullopt, {true, true, true, false}},
        {"GET", "/iam/users/{self}", std::nullopt, {true, true, true, false}},
        {"GET", "/iam/users/other", std::nullopt, {true, false, false, false}},
        {"PUT", "/iam/users/{self}/display-name", Json("Me"), {true, true, true, false}},
        {"PUT", "/iam/users/other/display-name", Json("Other"), {true, false, false, false}},
        {"DELETE", "/iam/users/ghost", std::nullopt, {true, false, false, false}},
        {"POST", "/iam/users", Json{{"Username", "Not Valid"}}, {true, false, false, false}},
        {"PUT", "/iam/users/other/role", Json("Guest"), {true, false, false, false}},
        {"PUT", "/iam/users/other/password", Json("other-secret"), {true, false, false, false}},
        {"GET", "/iam/settings", std::nullopt, {true, false, false, false}},
        {"PUT", "/iam/settings/local-open-pairing", Json(false), {true, false, false, false}},
        {"PUT", "/iam/device-info/friendly-name", Json("Udp Tunnel"), {true, false, false, false}},
        // Actions that no policy of the default configuration grants.
        {"PUT", "/iam/users/other/username", Json("renamed"), {false, false, false, false}},
        {"PUT", "/iam/users/other/fingerprint", Json(nullptr), {false, false, false, false}},
        {"PUT", "/iam/users/other/sct", Json("token"), {false, false, false, false}},
        {"PUT", "/iam/users/other/oauth-subject", Json(nullptr), {false, false, false, false}},
        {"PUT", "/iam/users/other/fcm", Json{{"Token", "t"}, {"ProjectId", "p"}}, {false, false, false, false}},
        {"PUT", "/iam/users/other/notification-categories", Json::array(), {false, false, false, false}},
        {"POST", "/iam/users/other/fcm-test", std::nullopt, {false, false, false, false}},
        {"GET", "/iam/notification-categories", std::nullopt, {false, false, false, false}},
        {"PUT", "/iam/users/other/fingerprints/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         Json::object(), {false, false, false, false}},
        {"DELETE", "/iam/users/other/fingerprints/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         std::nullopt, {false, false, false, false}},
    };
    return table;
}

// The tunnel modules answer a denial with a bare 4.03. The UDP rows name the
// "echo" service the test registers; the TCP module has no service, so only
// its list is decided on.
const std::vector<Row>& tunnelResourceRows()
{
    static const std::vector<Row> table = {
        {"GET", "/experimental/udp-tunnels/services", std::nullopt, {true, true, false, false}},
        {"GET", "/experimental/udp-tunnels/services/echo", std::nullopt, {true, true, false, false}},
        {"POST", "/experimental/udp-tunnels/services/echo/flows", Json{{"MaxDatagramSize", 1400}},
         {true, true, false, false}},
        {"GET", "/tcp-tunnels/services", std::nullopt, {false, false, false, false}},
    };
    return table;
}

struct TunnelRow {
    const char* action;
    bool allowed[ROLE_COUNT];
};

const TunnelRow tunnelRows[] = {
    {"UdpTunnel:ListServices", {true, true, false, false}},
    {"UdpTunnel:GetService", {true, true, false, false}},
    {"UdpTunnel:Connect", {true, true, false, false}},
    {"TcpTunnel:Connect", {false, false, false, false}},
};

TEST(IamAccess, DefaultConfigurationTableForEachRoleAndAnUnpairedClient)
{
    IamDevice device;
    IamClients clients;
    IamClients::Key keys[ROLE_COUNT];
    for (auto& key : keys) {
        key = clients.newKey();
    }
    vm_iam_state* state = vm_iam_state_new();
    for (int role = ADMIN; role < UNPAIRED; role++) {
        vm_iam_state_add_user(state, makeUser(selfNames[role], roleNames[role], keys[role].fingerprint));
    }
    vm_iam_state_add_user(state, makeUser("other", "Guest"));
    ASSERT_EQ(velto_device_udp_tunnel_add_service(device.device, "echo", "echo", "127.0.0.1", 7), VELTO_DEVICE_OK);
    ASSERT_TRUE(device.start(state));

    IamClients::Client connections[ROLE_COUNT];
    for (int role = ADMIN; role < ROLE_COUNT; role++) {
        connections[role] = clients.connect(keys[role], device.localPort);
        ASSERT_NE(connections[role].connection, nullptr);
    }

    for (const Row& row : rows()) {
        for (int role = ADMIN; role < ROLE_COUNT; role++) {
            std::string path = expand(row.path, (Role)role);
            Reply reply = clients.request(connections[role], row.method, path, row.body);
            ASSERT_EQ(reply.ec, VELTO_CLIENT_EC_OK) << row.method << " " << path;
            bool denied = reply.code == 403 && reply.text == "Access Denied";
            EXPECT_EQ(!denied, row.allowed[role])
                << roleNames[role] << " " << row.method << " " << path << " answered " << reply.code << " "
                << reply.text;
        }
    }

    for (const Row& row : tunnelResourceRows()) {
        for (int role = ADMIN; role < ROLE_COUNT; role++) {
            Reply reply = clients.request(connections[role], row.method, row.path, row.body);
            ASSERT_EQ(reply.ec, VELTO_CLIENT_EC_OK) << row.method << " " << row.path;
            EXPECT_EQ(reply.code != 403, row.allowed[role])
                << roleNames[role] << " " << row.method << " " << row.path << " answered " << reply.code << " "
                << reply.text;
        }
    }

    // GET iam/me needs no right: a user gets its own record, an unpaired
    // connection "Not paired".
    for (int role = ADMIN; role < ROLE_COUNT; role++) {
        Reply me = clients.request(connections[role], "GET", "/iam/me");
        if (role == UNPAIRED) {
            EXPECT_EQ(me.code, 404);
            EXPECT_EQ(me.text, "Not paired");
        } else {
            ASSERT_EQ(me.code, 205) << roleNames[role];
            Json user = me.cbor();
            EXPECT_EQ(user["Username"], selfNames[role]);
            EXPECT_EQ(user["Role"], roleNames[role]);
            EXPECT_EQ(user["Fingerprint"], keys[role].fingerprint);
            EXPECT_FALSE(user.contains("Password"));
        }
    }

    // The runtime's authorization requests: connection references are handed
    // out in connection order.
    Question question;
    for (int role = ADMIN; role < ROLE_COUNT; role++) {
        uint64_t ref = (uint64_t)role + 1;
        char* fingerprint = nullptr;
        ASSERT_EQ(velto_device_connection_get_client_fingerprint(device.device, ref, &fingerprint), VELTO_DEVICE_OK);
        EXPECT_EQ(std::string(fingerprint), keys[role].fingerprint);
        velto_device_string_free(fingerprint);
        for (const TunnelRow& row : tunnelRows) {
            EXPECT_EQ(question.ask(device.device, ref, row.action), row.allowed[role])
                << roleNames[role] << " " << row.action;
        }
    }
    // A connection the device does not know is denied without a decision.
    EXPECT_FALSE(question.ask(device.device, 999, "UdpTunnel:Connect"));

    // Nothing above changed the users: the table's bodies are harmless.
    IamDevice::StateCopy after = device.dump();
    EXPECT_EQ(vm_iam_state_user_count(after.state), 4u);
    ASSERT_NE(after.user("other"), nullptr);
    EXPECT_STREQ(after.user("other")->role, "Guest");
}

// A policy that grants an action only when "Connection:IsLocal" has the value.
vm_iam_policy* policyWhenLocalIs(const char* id, const char* action, const char* isLocal)
{
    vm_iam_policy* policy = vm_iam_configuration_policy_new(id);
    vm_iam_statement* statement = vm_iam_configuration_policy_create_statement(policy, VM_IAM_EFFECT_ALLOW);
    vm_iam_configuration_statement_add_action(statement, action);
    vm_iam_condition* condition = vm_iam_configuration_statement_create_condition(
        statement, VM_IAM_CONDITION_OPERATOR_STRING_EQUALS, "Connection:IsLocal");
    vm_iam_configuration_condition_add_value(condition, isLocal);
    return policy;
}

// "Connection:IsLocal" is "true" for a connection that came in on the device's
// local socket and "false" for one on its p2p socket, the socket that remote
// and relayed connections reach.
TEST(IamAccess, ConnectionIsLocalTellsTheLocalSocketFromTheP2pSocket)
{
    IamDevice device;
    IamClients clients;
    vm_iam_configuration* conf = vm_iam_configuration_new();
    ASSERT_TRUE(vm_iam_configuration_add_policy(conf, policyWhenLocalIs("OnlyLocal", "IAM:GetSettings", "true")));
    ASSERT_TRUE(vm_iam_configuration_add_policy(conf, policyWhenLocalIs("OnlyRemote", "IAM:ListRoles", "false")));
    vm_iam_role* unpaired = vm_iam_configuration_role_new("Unpaired");
    vm_iam_configuration_role_add_policy(unpaired, "OnlyLocal");
    vm_iam_configuration_role_add_policy(unpaired, "OnlyRemote");
    ASSERT_TRUE(vm_iam_configuration_add_role(conf, unpaired));
    ASSERT_TRUE(vm_iam_configuration_set_unpaired_role(conf, "Unpaired"));
    ASSERT_TRUE(device.start(vm_iam_state_new(), conf));

    auto local = clients.connect(clients.newKey(), device.localPort);
    auto remote = clients.connect(clients.newKey(), device.p2pPort);
    ASSERT_NE(local.connection, nullptr);
    ASSERT_NE(remote.connection, nullptr);
    struct Case {
        const char* name;
        const IamClients::Client& client;
        const char* path;
        bool allowed;
    };
    const Case cases[] = {
        {"local socket, local-only action", local, "/iam/settings", true},
        {"local socket, remote-only action", local, "/iam/roles", false},
        {"p2p socket, local-only action", remote, "/iam/settings", false},
        {"p2p socket, remote-only action", remote, "/iam/roles", true},
    };
    for (const Case& c : cases) {
        Reply reply = clients.request(c.client, "GET", c.path);
        ASSERT_EQ(reply.ec, VELTO_CLIENT_EC_OK) << c.name;
        EXPECT_EQ(reply.code == 205, c.allowed) << c.name << ": " << reply.code << " " << reply.text;
        EXPECT_EQ(reply.code == 403 && reply.text == "Access Denied", !c.allowed) << c.name;
    }
}

TEST(IamAccess, UserManagementByAnAdministrator)
{
    IamDevice device;
    IamClients clients;
    IamClients::Key adminKey = clients.newKey();
    IamClients::Key standardKey = clients.newKey();
    vm_iam_state* state = vm_iam_state_new();
    vm_iam_state_add_user(state, makeUser("admin", "Administrator", adminKey.fingerprint));
    vm_iam_state_add_user(state, makeUser("standard", "Standard", standardKey.fingerprint));
    ASSERT_TRUE(device.start(state));
    auto admin = clients.connect(adminKey, device.localPort);
    auto standard = clients.connect(standardKey, device.localPort);

    // A created user has a token only: no role, fingerprint or password.
    Reply created = clients.request(admin, "POST", "/iam/users", Json{{"Username", "carol"}});
    ASSERT_EQ(created.code, 201) << created.text;
    Json carol = created.cbor();
    EXPECT_EQ(carol["Username"], "carol");
    EXPECT_EQ(carol["Fingerprints"], Json::array());
    EXPECT_FALSE(carol.contains("Fingerprint"));
    EXPECT_FALSE(carol.contains("Role"));
    EXPECT_EQ(carol["NotificationCategories"], Json::array());
    ASSERT_TRUE(carol["Sct"].is_string());
    EXPECT_EQ(clients.request(admin, "POST", "/iam/users", Json{{"Username", "carol"}}).code, 409);
    EXPECT_EQ(clients.request(admin, "POST", "/iam/users", Json{{"Username", std::string(65, 'a')}}).text,
              "Username too long");

    EXPECT_EQ(clients.request(admin, "GET", "/iam/users").cbor(), (Json{"admin", "standard", "carol"}));
    EXPECT_EQ(clients.request(admin, "GET", "/iam/roles").cbor(),
              (Json{"Unpaired", "Administrator", "Standard", "Guest"}));

    // Roles: a configured one is set, an unknown one is 4.04 and changes nothing.
    EXPECT_EQ(clients.request(admin, "PUT", "/iam/users/carol/role", Json("Standard")).code, 204);
    EXPECT_EQ(clients.request(admin, "PUT", "/iam/users/carol/role", Json("Owner")).code, 404);
    EXPECT_EQ(clients.request(admin, "GET", "/iam/users/carol").cbor()["Role"], "Standard");

    // Passwords: length checked, null clears.
    EXPECT_EQ(clients.request(admin, "PUT", "/iam/users/carol/password", Json("abc")).text, "Invalid Password length");
    EXPECT_EQ(clients.request(admin, "PUT", "/iam/users/carol/password", Json("abcd")).code, 204);
    EXPECT_STREQ(device.dump().user("carol")->password, "abcd");
    EXPECT_EQ(clients.request(admin, "PUT", "/iam/users/carol/password", Json(nullptr)).code, 204);
    EXPECT_EQ(device.dump().user("carol")->password, nullptr);

    // Decoding refusals.
    Reply noFormat = clients.request(admin, "PUT", "/iam/users/carol/display-name");
    EXPECT_EQ(noFormat.code, 400);
    EXPECT_EQ(noFormat.text, "Invalid Content Format");
    EXPECT_EQ(clients.request(admin, "PUT", "/iam/settings/local-initial-pairing", Json(true)).text, "No such key");
    EXPECT_EQ(clients.request(admin, "PUT", "/iam/device-info/friendly-name", Json(std::string(65, 'n'))).text,
              "Friendly name length exceeded");

    // Settings.
    EXPECT_EQ(clients.request(admin, "PUT", "/iam/settings/password-invite-pairing", Json(true)).code, 204);
    Json settings = clients.request(admin, "GET", "/iam/settings").cbor();
    EXPECT_EQ(settings["PasswordInvitePairing"], true);
    EXPECT_EQ(settings["LocalOpenPairing"], false);

    // A Standard user sees itself, not others, and may delete only itself.
    EXPECT_EQ(clients.request(standard, "GET", "/iam/users/standard").code, 205);
    EXPECT_EQ(clients.request(standard, "GET", "/iam/users/carol").code, 403);
    EXPECT_EQ(clients.request(standard, "DELETE", "/iam/users/carol").code, 403);
    EXPECT_EQ(clients.request(admin, "DELETE", "/iam/users/carol").code, 202);
    EXPECT_EQ(clients.request(admin, "DELETE", "/iam/users/carol").text, "No Such User");
    EXPECT_EQ(clients.request(standard, "DELETE", "/iam/users/standard").code, 202);
    // Deleted, its connection is unpaired now.
    EXPECT_EQ(clients.request(standard, "GET", "/iam/me").text, "Not paired");
    EXPECT_GE(device.stateChanges.load(), 7);
}

// The device's 32 UDP tunnel flows are shared out by user, and the user is
// the one the IAM module knows: ann's two connections, each with a key of
// its own, hold 20 flows together, so when bob (12) asks for one more after
// all have been idle a second, one of ann's gives way and bob keeps his.
TEST(IamAccess, OneUsersConnectionsWithTwoKeysShareTheUdpTunnelFlowsAsOne)
{
    IamDevice device;
    IamClients clients;
    IamClients::Key annKeys[2] = {clients.newKey(), clients.newKey()};
    IamClients::Key bobKey = clients.newKey();
    vm_iam_state* state = vm_iam_state_new();
    vm_iam_user* ann = makeUser("ann", "Standard", annKeys[0].fingerprint);
    vm_iam_user_add_fingerprint(ann, annKeys[1].fingerprint.c_str(), nullptr);
    vm_iam_state_add_user(state, ann);
    vm_iam_state_add_user(state, makeUser("bob", "Standard", bobKey.fingerprint));
    ASSERT_EQ(velto_device_udp_tunnel_add_service(device.device, "echo", "echo", "127.0.0.1", 7), VELTO_DEVICE_OK);
    ASSERT_TRUE(device.start(state));
    IamClients::Client annFirst = clients.connect(annKeys[0], device.localPort);
    IamClients::Client annSecond = clients.connect(annKeys[1], device.localPort);
    IamClients::Client bob = clients.connect(bobKey, device.localPort);

    auto newFlow = [&](const IamClients::Client& client) -> uint64_t {
        Reply reply = clients.request(client, "POST", "/experimental/udp-tunnels/services/echo/flows",
                                      Json{{"MaxDatagramSize", 1400}});
        EXPECT_EQ(reply.code, 201);
        return reply.code == 201 ? reply.cbor()["DatagramPort"].get<uint64_t>() : 0;
    };
    struct Held {
        const IamClients::Client* client;
        int flows;
        std::vector<uint64_t> ports;
    } held[] = {{&annFirst, 10, {}}, {&annSecond, 10, {}}, {&bob, 12, {}}};
    for (Held& h : held) {
        for (int i = 0; i < h.flows; i++) {
            h.ports.push_back(newFlow(*h.client));
        }
    }
    // Only a flow that has carried nothing for a second may give way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    uint64_t added = newFlow(bob);
    ASSERT_NE(added, 0u);
    held[2].ports.push_back(added);

    // Each ends its flows: the one that gave way is gone already.
    int gone[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
        for (uint64_t port : held[i].ports) {
            Reply reply = clients.request(*held[i].client, "DELETE",
                                          "/experimental/udp-tunnels/flows/" + std::to_string(port));
            gone[i] += reply.code == 404 ? 1 : 0;
        }
    }
    EXPECT_EQ(gone[0] + gone[1], 1) << "one of ann's flows gave way";
    EXPECT_EQ(gone[2], 0) << "bob kept his";
}

// A CBOR text with a NUL byte in it is refused where it would become a name,
// a password or a key, rather than cut short into another name. (The FCM and
// notification-category resources decide on access before they read the
// body, and the default configuration grants them to nobody: not here.)
TEST(IamAccess, TextWithANulByteIsRefused)
{
    IamDevice device;
    IamClients clients;
    IamClients::Key adminKey = clients.newKey();
    vm_iam_state* state = vm_iam_state_new();
    vm_iam_state_add_user(state, makeUser("admin", "Administrator", adminKey.fingerprint));
    vm_iam_state_set_password_open_password(state, "open-sesame-12");
    vm_iam_state_set_open_pairing_role(state, "Guest");
    vm_iam_state_set_password_open_pairing(state, true);
    vm_iam_state_set_friendly_name(state, "Device");
    ASSERT_TRUE(device.start(state));
    auto admin = clients.connect(adminKey, device.localPort);
    auto opener = clients.connect(clients.newKey(), device.localPort);
    ASSERT_EQ(clients.authenticate(opener, "", "open-sesame-12"), VELTO_CLIENT_EC_OK);
    const std::string before = stateJson(device.dump().state);

    const Json eve = std::string("eve\0admin", 9);
    const std::string fingerprint(64, 'a');
    struct Row {
        const IamClients::Client* client;
        const char* method;
        std::string path;
        Json body;
    };
    const Row rows[] = {
        {&admin, "POST", "/iam/users", Json{{"Username", eve}}},
        {&admin, "PUT", "/iam/users/admin/username", eve},
        {&admin, "PUT", "/iam/users/admin/display-name", eve},
        {&admin, "PUT", "/iam/users/admin/password", Json(std::string("pass\0word", 9))},
        {&admin, "PUT", "/iam/users/admin/role", Json(std::string("Guest\0", 6))},
        {&admin, "PUT", "/iam/users/admin/sct", eve},
        {&admin, "PUT", "/iam/users/admin/oauth-subject", eve},
        {&admin, "PUT", "/iam/users/admin/fingerprint", Json(std::string(63, 'b') + '\0')},
        {&admin, "PUT", "/iam/users/admin/fingerprints/" + fingerprint, Json{{"FingerprintName", eve}}},
        {&admin, "PUT", "/iam/device-info/friendly-name", eve},
        {&opener, "POST", "/iam/pairing/password-open", Json{{"Username", eve}}},
        {&opener, "POST", "/iam/pairing/password-open", Json{{"Username", "eve"}, {"FingerprintName", eve}}},
    };
    for (const Row& row : rows) {
        Reply reply = clients.request(*row.client, row.method, row.path, row.body);
        EXPECT_EQ(reply.code, 400) << row.method << " " << row.path << " " << row.body.dump() << ": " << reply.text;
    }
    EXPECT_EQ(stateJson(device.dump().state), before) << "a refused text changed the state";

    // The password authentication's username is a name too.
    Json step1{{"Username", eve}, {"T", Json::binary(std::vector<uint8_t>(65, 4))}};
    EXPECT_EQ(clients.request(opener, "POST", "/p2p/pwd-auth/1", step1).code, 400);
}

} // namespace
} // namespace velto::integration
