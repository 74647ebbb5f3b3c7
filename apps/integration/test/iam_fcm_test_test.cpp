// POST iam/users/{user}/fcm-test through a real client connection: the IAM
// module sends the user's test notification through the test attach service
// and answers with what the service relayed, or with its failure.

#include "iam_fixture.hpp"

#include <test_support/attach_test_device.h>

namespace velto::integration {
namespace {

using velto_test::AttachTestServer;

// The default configuration grants the test to nobody; this one lets
// administrators send it.
vm_iam_configuration* configurationWithFcmTest()
{
    // The default configuration is extended, not replaced, so its roles stay in place. The role
    // refers to the policy by name, so "FcmTest" must read the same in both places. The caller
    // hands the result to the module.
    vm_iam_configuration* conf = iam_config_create_default_configuration();
    vm_iam_policy* policy = vm_iam_configuration_policy_new("FcmTest");
    vm_iam_statement* statement = vm_iam_configuration_policy_create_statement(policy, VM_IAM_EFFECT_ALLOW);
    vm_iam_configuration_statement_add_action(statement, "IAM:SendUserFcmTest");
    vm_iam_configuration_add_policy(conf, policy);
    vm_iam_configuration_role_add_policy(vm_iam_configuration_find_role(conf, "Administrator"), "FcmTest");
    return conf;
}

// Runs one device with the IAM module against a local attach server, with an administrator
// connected directly to the device. SetUp leaves the device detached, and each test decides
// whether to end that wait.
class IamFcmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs and then resets
        // pointers that are null.
        ASSERT_NE(server.port(), 0);
        // Access denied first keeps the device detached until the test ends the wait.
        AttachTestServer::Step denied;
        denied.kind = AttachTestServer::Step::ACCESS_DENIED;
        server.script({denied});
        velto_test::aimAtAttachServer(device.device, ca, server.port(), 100, 3600000);
        // Both observers are created before the device starts, so the wait for the state change
        // below can't miss its line.
        deviceLog = std::make_unique<velto_test::DeviceLogCapture>(device.device);
        events = std::make_unique<velto_test::DeviceEvents>(device.device);

        adminKey = clients.newKey();
        vm_iam_state* state = vm_iam_state_new();
        vm_iam_user* admin = makeUser("admin", "Administrator", adminKey.fingerprint);
        // A token with characters that JSON must escape.
        vm_iam_user_set_fcm_token(admin, "tok\"en\\1");
        vm_iam_user_set_fcm_project_id(admin, "project-7");
        vm_iam_state_add_user(state, admin);
        // This user has no fingerprint and no project id: no client connects as it, and it serves
        // only as a target with half of the FCM settings.
        vm_iam_user* bare = makeUser("bare", "Guest");
        vm_iam_user_set_fcm_token(bare, "only-a-token");
        vm_iam_state_add_user(state, bare);
        ASSERT_TRUE(vm_iam_init(&device.iam, device.device, &device.logger));
        ASSERT_TRUE(vm_iam_load_configuration(&device.iam, configurationWithFcmTest()));
        ASSERT_TRUE(vm_iam_load_state(&device.iam, state));
        // Starts the device alone, without the state-changed callback that IamDevice::start()
        // installs. It also fills localPort, which is 0 until then and which connect() needs.
        ASSERT_EQ(device.startDevice(), VELTO_DEVICE_OK);
        ASSERT_TRUE(deviceLog->waitFor("State change to: ACCESS_DENIED_WAIT", 10000));
        client = clients.connect(adminKey, device.localPort);
        ASSERT_NE(client.connection, nullptr);
    }
    void TearDown() override
    {
        events.reset();
        deviceLog.reset();
    }

    // Matches a whole line, not a part of one, in a copy of the lines so far. It doesn't wait, so
    // the line must be logged before the reply arrives.
    bool logged(const std::string& line)
    {
        auto lines = device.logLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Members are destroyed in reverse order: the clients go before the device, and the device
    // stops before the attach server it is aimed at. The server is built from ca, so ca comes
    // first.
    velto_test::TestCa ca{"fcm test ca"};
    AttachTestServer server{ca};
    IamDevice device;
    IamClients clients;
    IamClients::Key adminKey;
    IamClients::Client client;
    std::unique_ptr<velto_test::DeviceLogCapture> deviceLog;
    std::unique_ptr<velto_test::DeviceEvents> events;
};

TEST_F(IamFcmTest, SendsThroughTheAttachServiceAndAnswersWithItsRelayedResult)
{
    // Not attached: the send fails at once and the request is still answered.
    Reply detached = clients.request(client, "POST", "/iam/users/admin/fcm-test");
    // OK means only that a response came; a 503 arrives with OK too.
    ASSERT_EQ(detached.ec, VELTO_CLIENT_EC_OK);
    EXPECT_EQ(detached.code, 503);
    EXPECT_EQ(detached.text, "Failed to send to basestation");
    EXPECT_TRUE(logged("FCM request failed. Basestation returned: VELTO_DEVICE_NOT_ATTACHED"));

    velto_test::endAttachWait(device.device);
    // Without this stop, a device still detached would answer 503 and meet the last two rows for
    // the wrong reason.
    ASSERT_TRUE(events->waitFor(VELTO_DEVICE_EVENT_ATTACHED, 15000));

    struct Row {
        const char* name;
        uint16_t serviceCode;  // the attach service's CoAP answer
        uint16_t pushStatus;   // the push service's HTTP status it relays
        std::string pushBody;
        // Follows serviceCode alone: 201 with a push status of 404 still gives 201, and the 404
        // travels in the reply's body.
        uint16_t expectedCode;
    };
    const Row rows[] = {
        {"sent", 201, 200, R"({"name":"projects/project-7/messages/1"})", 201},
        {"the push service's refusal is relayed as it is", 201, 404, R"({"error":{"code":404}})", 201},
        {"an empty body", 201, 200, "", 201},
        {"the service's error answer", 500, 0, "", 503},
        {"an answer other than created", 205, 200, "{}", 503},
    };
    // The server's count is cumulative, so the third row expects 3. The first row expects 1, which
    // also shows that the detached attempt never reached the service.
    size_t sends = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.setFcmAnswer(row.serviceCode, row.pushStatus, row.pushBody);
        Reply reply = clients.request(client, "POST", "/iam/users/admin/fcm-test");
        ASSERT_EQ(reply.ec, VELTO_CLIENT_EC_OK);
        EXPECT_EQ(reply.code, row.expectedCode);
        if (row.expectedCode == 201) {
            // Body is compared as a string, not as parsed JSON, and an additional key would fail
            // the comparison. Only this branch decodes, because cbor() throws on a payload that
            // isn't CBOR.
            EXPECT_EQ(reply.cbor(), (Json{{"StatusCode", row.pushStatus}, {"Body", row.pushBody}}));
        } else {
            EXPECT_EQ(reply.text, "Failed to send to basestation");
        }
        sends++;
        // The token tok"en\1 must appear as tok\"en\\1 inside the JSON. Refused sends count as
        // well, since the request did reach the service.
        EXPECT_EQ(server.count("fcm project-7 " +
                               std::string(R"({"message":{"notification":{"title":"Test notification",)"
                                           R"("body":"Notifications are working"},"token":"tok\"en\\1"}})")),
                  sends);
    }
    // A bad answer is not one of the codes the device API passes on.
    EXPECT_TRUE(logged("FCM request failed. Basestation returned: VELTO_DEVICE_UNKNOWN"));
}

// The device stays detached here, so an attempted send would answer 503. Getting 404 shows that
// the user and its settings are checked first.
TEST_F(IamFcmTest, RequestsThatCannotBeSentAreRefusedWithoutTheService)
{
    struct Row {
        const char* path;
        uint16_t code;
        const char* text;
    };
    // "ghost" was never added to the state; "bare" has a token but no project id, so a token alone
    // isn't enough.
    const Row rows[] = {
        {"/iam/users/ghost/fcm-test", 404, "No such user"},
        {"/iam/users/bare/fcm-test", 404, "User FCM config not found"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        Reply reply = clients.request(client, "POST", row.path);
        ASSERT_EQ(reply.ec, VELTO_CLIENT_EC_OK);
        EXPECT_EQ(reply.code, row.code);
        EXPECT_EQ(reply.text, row.text);
    }
}

} // namespace
} // namespace velto::integration
