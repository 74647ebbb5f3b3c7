// The attacher of a real device against the test attach service on
// loopback: every transition of the state machine, name resolution through
// a scripted name service, the token upload, the keep-alive both ways, push
// notifications and closing.
#include <api/velto_device_internal.h>
#include <test_support/attach_test_device.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

using namespace velto_test;
using Step = AttachTestServer::Step;

namespace {

// Short waits in place of the fixed 10 s and one hour, so that a test sees
// them end.
const uint32_t RETRY_WAIT_MS = 150;
// Tests tell the two waits apart by the state names and not by measuring time, so both values only
// need to be short.
const uint32_t ACCESS_DENIED_WAIT_MS = 400;

// A test device aimed at a test attach service, trusting the test authority
// in place of the built-in one.
struct AttachingDevice : TestDevice {
    // The base class has created the device by the time this body runs, so it can be pointed at
    // the test service before anything starts it.
    AttachingDevice(const TestCa& ca, uint16_t serverPort, uint32_t retryWaitMs = RETRY_WAIT_MS,
                    uint32_t accessDeniedWaitMs = ACCESS_DENIED_WAIT_MS)
    {
        aimAtAttachServer(device, ca, serverPort, retryWaitMs, accessDeniedWaitMs);
    }
};

// The states the attacher entered, from its trace lines.
std::vector<std::string> statesOf(LogLines& log)
{
    std::vector<std::string> states;
    const std::string prefix = "State change to: ";
    for (const auto& line : log.lines()) {
        // Searching backwards from position 0 can only match at the very start, so a line that
        // merely contains the prefix is passed over.
        if (line.rfind(prefix, 0) == 0) {
            states.push_back(line.substr(prefix.size()));
        }
    }
    return states;
}

// The last lines of a log, for the message of a failed wait.
std::string tailOf(LogLines& log, size_t n = 40)
{
    std::vector<std::string> lines = log.lines();
    std::string out;
    // Begins n lines before the end: 100 lines with n = 40 start at index 60. The comparison comes
    // first because the subtraction is unsigned and would wrap for a short log.
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); i++) {
        out += lines[i] + "\n";
    }
    return out;
}

// Builds an expected sequence from the inside out: part, times over, and then tail. repeat(TRY, 1,
// repeat(RETRY, 1, {"ATTACHED"})) gives DNS, DTLS_ATTACH_REQUEST, RETRY_WAIT, DNS,
// DTLS_ATTACH_REQUEST, ATTACHED.
std::vector<std::string> repeat(std::vector<std::string> part, int times, std::vector<std::string> tail)
{
    std::vector<std::string> out;
    for (int i = 0; i < times; i++) {
        out.insert(out.end(), part.begin(), part.end());
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Given the server's own port, the redirect leads back to the same server, which then answers with
// the next step of its script.
Step redirectTo(uint16_t port)
{
    Step s;
    s.kind = Step::REDIRECT;
    s.host = "127.0.0.1";
    s.port = port;
    return s;
}

Step kind(Step::Kind k)
{
    Step s;
    s.kind = k;
    return s;
}

// Codes 5, 7 and 8 each raise a device event of their own in the table below, while 42 is one the
// device has no event for and only retries.
Step restError(int64_t code)
{
    Step s;
    s.kind = Step::REST_ERROR;
    s.restCode = code;
    s.message = "refused";
    return s;
}

// Works on its own copy of the step. The small values make the device notice a silent service
// within the time a test waits, while a step without them leaves the keep-alive as it was.
Step withShortKeepAlive(Step s)
{
    s.keepAliveInterval = 200;
    s.keepAliveRetryInterval = 100;
    s.keepAliveMaxRetries = 2;
    return s;
}

// One attempt that follows directly, as the first one and each followed redirect do. Even a
// redirect to a literal address passes through DNS again.
const std::vector<std::string> TRY = {"DNS", "DTLS_ATTACH_REQUEST"};
// One attempt after a failure: the same states with the wait in front.
const std::vector<std::string> RETRY = {"RETRY_WAIT", "DNS", "DTLS_ATTACH_REQUEST"};

// A name service for the device in place of the platform's: the first
// `failures` lookups fail, the others give 127.0.0.1 (and ::1 when asked),
// and while holding, lookups wait until released.
class ScriptedDns {
public:
    // Counts whole resolutions and not single calls, since only the IPv4 lookup uses one up. Set
    // this and withIpv6 before the device starts: answer() reads withIpv6 without the mutex.
    int failures = 0;
    bool withIpv6 = false;

    // Swaps the name service under the device's lock. It has to come before the start, and this
    // object must outlive the device, so tests declare it ahead of the device and destruction runs
    // in the right order.
    void install(VeltoDevice* device)
    {
        velto_device_lock(device);
        device->pl.dns.vptr = &functions;
        device->pl.dns.data = this;
        velto_device_unlock(device);
    }
    void hold()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
    }
    // Lets a test wait until both lookups of a resolution are parked here.
    size_t held()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.size();
    }
    // Takes the parked lookups out under the mutex but answers them after letting it go, on the
    // calling thread, so a completion that leads to another lookup cannot block on the same mutex.
    void release()
    {
        std::vector<Lookup> lookups;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holding_ = false;
            lookups.swap(held_);
        }
        for (Lookup& l : lookups) {
            answer(l);
        }
    }

private:
    // The pointers belong to the resolver that asked and have to stay valid until the completion
    // is resolved. That is why a close must wait for parked lookups.
    struct Lookup {
        bool v6;
        bool fail;
        vp_ip_address* ips;
        size_t size;
        size_t* resolved;
        vp_completion_event* completion;
    };
    // Decides the verdict when the lookup arrives and not when it is answered, so holding a lookup
    // does not change its outcome. It relies on the IPv4 lookup of a pair coming before the IPv6
    // one.
    void lookup(Lookup l)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!l.v6) {
                // With failures at 2 the first two IPv4 lookups fail and the third succeeds; after
                // that the number just goes further below zero.
                failing_ = failures-- > 0;
            }
            l.fail = failing_;
            if (holding_) {
                held_.push_back(l);
                return;
            }
        }
        answer(l);
    }
    void answer(const Lookup& l)
    {
        *l.resolved = 0;
        vc_error ec = l.fail ? VC_EC_NOT_FOUND : VC_EC_OK;
        // An address is given only if the lookup succeeds, its family is on offer and there is
        // room for one. The branch further down turns the other successful lookups into "no data",
        // which is a different error from "not found".
        if (!l.fail && (!l.v6 || withIpv6) && l.size > 0) {
            vp_ip_address a{};
            a.type = l.v6 ? VP_IPV6 : VP_IPV4;
            if (l.v6) {
                // All other bytes are zero, so this is ::1.
                a.ip[15] = 1;
            } else {
                a.ip[0] = 127;
                a.ip[3] = 1;
            }
            l.ips[0] = a;
            *l.resolved = 1;
        } else if (!l.fail) {
            ec = VC_EC_NO_DATA;
        }
        // Resolved last, after the count and the address are written, because the waiting side may
        // go on at once.
        vp_completion_event_resolve(l.completion, ec);
    }
    static ScriptedDns* of(vp_dns* dns) { return static_cast<ScriptedDns*>(dns->data); }
    static void v4(vp_dns* dns, const char*, vp_ip_address* ips, size_t size, size_t* resolved,
                   vp_completion_event* completion)
    {
        // The second value, the failure flag, is a placeholder that lookup() overwrites.
        of(dns)->lookup({false, false, ips, size, resolved, completion});
    }
    static void v6(vp_dns* dns, const char*, vp_ip_address* ips, size_t size, size_t* resolved,
                   vp_completion_event* completion)
    {
        of(dns)->lookup({true, false, ips, size, resolved, completion});
    }
    // The IPv4 function stands first, as the table's layout asks. Being constexpr, the member is
    // inline from C++17 on and its address can be taken without a definition outside the class.
    static constexpr vp_dns_functions functions = {&ScriptedDns::v4, &ScriptedDns::v6};

    std::mutex mutex_;
    bool holding_ = false;
    bool failing_ = false;  // the verdict of the last IPv4 lookup, shared by its IPv6 twin
    std::vector<Lookup> held_;
};

}  // namespace

class Attach : public ::testing::Test {
protected:
    // The server's certificate and the device's trust both come from this one authority, so a
    // test's device accepts its server's handshake. As a fixture member it outlives both.
    TestCa ca{"test attach ca"};
};

// Each row scripts the service's answers to successive attempts and names the
// device events and attacher states that must follow, in order; every row
// ends attached.
TEST_F(Attach, EveryTransitionRaisesItsEventsInOrder)
{
    // One server serves all rows: each row replaces its script and brings a fresh device, so no
    // attacher state carries over.
    AttachTestServer server(ca);
    ASSERT_NE(server.port(), 0);
    struct Row {
        const char* name;
        std::vector<Step> script;
        std::vector<int> events;
        std::vector<std::string> states;
    };
    const uint16_t port = server.port();
    // Four redirects plus the attach make five attempts without a wait. A fifth redirect is not
    // followed: the device enters RETRY_WAIT and begins again at the configured server, where the
    // sixth step attaches it. Retries show as RETRY_WAIT between attempts, and only a denied
    // access uses the other wait. In the last row the service attaches the device and then falls
    // silent, so DETACHED comes from the missing keep-alive answers.
    const std::vector<Row> rows = {
        {"attach", {kind(Step::ATTACH)}, {VELTO_DEVICE_EVENT_ATTACHED}, repeat(TRY, 1, {"ATTACHED"})},
        {"four redirects are followed",
         {redirectTo(port), redirectTo(port), redirectTo(port), redirectTo(port), kind(Step::ATTACH)},
         {VELTO_DEVICE_EVENT_ATTACHED},
         repeat(TRY, 5, {"ATTACHED"})},
        {"the fifth redirect waits and starts over",
         {redirectTo(port), redirectTo(port), redirectTo(port), redirectTo(port), redirectTo(port),
          kind(Step::ATTACH)},
         {VELTO_DEVICE_EVENT_ATTACHED},
         repeat(TRY, 5, repeat(RETRY, 1, {"ATTACHED"}))},
        {"an unknown status retries", [] { Step s = kind(Step::STATUS); s.status = 2; return std::vector<Step>{s, kind(Step::ATTACH)}; }(),
         {VELTO_DEVICE_EVENT_ATTACHED},
         repeat(TRY, 1, repeat(RETRY, 1, {"ATTACHED"}))},
        {"unknown fingerprint", {restError(5), kind(Step::ATTACH)},
         {VELTO_DEVICE_EVENT_UNKNOWN_FINGERPRINT, VELTO_DEVICE_EVENT_ATTACHED},
         repeat(TRY, 1, repeat(RETRY, 1, {"ATTACHED"}))},
        {"wrong product id", {restError(7), kind(Step::ATTACH)},
         {VELTO_DEVICE_EVENT_WRONG_PRODUCT_ID, VELTO_DEVICE_EVENT_ATTACHED},
         repeat(TRY, 1, repeat(RETRY, 1, {"ATTACHED"}))},
        {"wrong device id", {restError(8), kind(Step::ATTACH)},
         {VELTO_DEVICE_EVENT_WRONG_DEVICE_ID, VELTO_DEVICE_EVENT_ATTACHED},
         repeat(TRY, 1, repeat(RETRY, 1, {"ATTACHED"}))},
        {"another REST error only retries", {restError(42), kind(Step::ATTACH)},
         {VELTO_DEVICE_EVENT_ATTACHED},
         repeat(TRY, 1, repeat(RETRY, 1, {"ATTACHED"}))},
        {"access denied waits longer", {kind(Step::ACCESS_DENIED), kind(Step::ATTACH)},
         {VELTO_DEVICE_EVENT_ATTACHED},
         repeat(TRY, 1, {"ACCESS_DENIED_WAIT", "DNS", "DTLS_ATTACH_REQUEST", "ATTACHED"})},
        {"a certificate of another authority", {kind(Step::BAD_CERTIFICATE), kind(Step::ATTACH)},
         {VELTO_DEVICE_EVENT_CERTIFICATE_VALIDATION_FAILED, VELTO_DEVICE_EVENT_ATTACHED},
         repeat(TRY, 1, repeat(RETRY, 1, {"ATTACHED"}))},
        {"keep-alive loss detaches", {withShortKeepAlive(kind(Step::GO_SILENT)), kind(Step::ATTACH)},
         {VELTO_DEVICE_EVENT_ATTACHED, VELTO_DEVICE_EVENT_DETACHED, VELTO_DEVICE_EVENT_ATTACHED},
         repeat(TRY, 1, repeat({"ATTACHED"}, 1, repeat(RETRY, 1, {"ATTACHED"})))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.script(row.script);
        AttachingDevice d(ca, port);
        // Log and events are hooked up before the start, so the first DNS state is not missed.
        // Being declared after the device, they are destroyed before it.
        DeviceLogCapture log(d.device);
        DeviceEvents events(d.device);
        ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
        // The wait ends as soon as the expected number of events is there; the exact lists are
        // compared only after the pause below, which would let a surplus event arrive.
        ASSERT_TRUE(events.waitForCount(row.events.size()))
            << ::testing::PrintToString(events.all()) << "\n" << tailOf(log);
        // Nothing more comes once attached.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(events.all(), row.events);
        EXPECT_EQ(statesOf(log), row.states);
    }
}

TEST_F(Attach, RedirectedAttemptsCheckTheConfiguredNameAndBadTargetsAreRefused)
{
    // The redirect's own server holds a certificate for another name: the
    // device still checks the configured name and refuses it.
    AttachTestServer elsewhere(ca, "elsewhere.example");
    // This is the configured server. After each refused redirect the device comes back to it and
    // takes the next step of its script.
    AttachTestServer server(ca);
    Step emptyHost = redirectTo(server.port());
    emptyHost.host = "";
    Step portZero = redirectTo(0);
    // A good port with a bad host, so that only the length can be the reason for the refusal. 257
    // is one more than the longest host the parser accepts.
    Step longHost = redirectTo(server.port());
    longHost.host = std::string(257, 'a');
    server.script({redirectTo(elsewhere.port()), emptyHost, portZero, longHost, kind(Step::ATTACH)});
    AttachingDevice d(ca, server.port());
    DeviceLogCapture log(d.device);
    DeviceEvents events(d.device);
    ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    // Five attempts give just two events: the failed certificate raises one, the three malformed
    // redirects only leave log lines, and the last attempt attaches.
    ASSERT_TRUE(events.waitForCount(2));
    EXPECT_EQ(events.all(),
              (std::vector<int>{VELTO_DEVICE_EVENT_CERTIFICATE_VALIDATION_FAILED, VELTO_DEVICE_EVENT_ATTACHED}));
    // The handshake with the wrongly named server fails first, so no request, and with it no
    // identity of the device, gets there.
    EXPECT_EQ(elsewhere.count("attach-start"), 0u);
    EXPECT_EQ(log.count("Redirect response had invalid hostname length: 0"), 1u);
    EXPECT_EQ(log.count("Redirect response had invalid port: 0"), 1u);
    EXPECT_EQ(log.count("Redirect response had invalid hostname length: 257"), 1u);
}

TEST_F(Attach, AttachStartAnnouncesTheDeviceAndAnErrorTextIsLoggedEscaped)
{
    AttachTestServer server(ca);
    Step error = restError(42);
    // A newline and a control byte test the escaping, and the 300 letters behind them test the
    // cut.
    error.message = std::string("bad\nline\x01") + std::string(300, 'x');
    server.script({error, kind(Step::ATTACH)});
    AttachingDevice d(ca, server.port());
    DeviceLogCapture log(d.device);
    ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    // By attach-end the refused attempt is logged and the second attach-start has arrived, so
    // everything read below is settled.
    ASSERT_TRUE(server.waitFor("attach-end"));
    nlohmann::json start = nlohmann::json::parse(server.lastAttachStart());
    EXPECT_EQ(start["ProductId"], "pr-test");
    EXPECT_EQ(start["DeviceId"], "de-test");
    // The test sets no application name or version, and both still go out, as empty texts.
    EXPECT_EQ(start["AppName"], "");
    EXPECT_EQ(start["AppVersion"], "");
    EXPECT_EQ(start["VeltoVersion"], velto_device_version());
    // The STUN server of the answer becomes the device's STUN server; it is
    // set before the attach-end request goes out.
    ASSERT_NE(d.device->core.stun.host, nullptr);
    EXPECT_STREQ(d.device->core.stun.host, "127.0.0.1");
    EXPECT_EQ(d.device->core.stun.port, 3478);
    bool found = false;
    for (const auto& line : log.lines()) {
        // The doubled backslashes stand for a single one in the log: the newline has become the
        // four characters \x0a, so the message cannot begin a log line of its own.
        if (line.rfind("Attach failed with coap code 403, error code 42, message: bad\\x0aline\\x01xxx", 0) == 0) {
            found = true;
            // The dots mark that the text was cut, and the size below bounds the whole line with
            // its fixed part.
            EXPECT_NE(line.find("..."), std::string::npos);
            EXPECT_LT(line.size(), 254u);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(Attach, TokensAreUploadedAndTheDeviceReattachesAfterTheServiceIsBack)
{
    AttachTestServer server(ca);
    // The short keep-alive serves two ends here: a request is seen soon, and the stopped server is
    // noticed soon.
    server.script({withShortKeepAlive(kind(Step::ATTACH))});
    AttachingDevice d(ca, server.port());
    DeviceEvents events(d.device);
    // Added before the start, so both tokens go up in one request during the attach.
    ASSERT_EQ(velto_device_add_server_connect_token(d.device, "tokenA"), VELTO_DEVICE_OK);
    ASSERT_EQ(velto_device_add_server_connect_token(d.device, "tokenB"), VELTO_DEVICE_OK);
    ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    ASSERT_TRUE(events.waitForCount(1));
    // The tokens go up before attach-end completes the attachment.
    std::vector<std::string> seen = server.events();
    // Taking four entries is within range, because the device reports ATTACHED only after
    // attach-end, the fourth of them.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
              (std::vector<std::string>{"hello", "attach-start", "sct tokenA,tokenB", "attach-end"}));

    // A change while attached is uploaded at once, and as the whole set rather than as the one new
    // token.
    ASSERT_EQ(velto_device_add_server_connect_token(d.device, "tokenC"), VELTO_DEVICE_OK);
    EXPECT_TRUE(server.waitFor("sct tokenA,tokenB,tokenC"));
    // A token taken back goes up as the set without it; one the device never
    // held changes nothing.
    ASSERT_EQ(velto_device_remove_server_connect_token(d.device, "tokenB"), VELTO_DEVICE_OK);
    EXPECT_TRUE(server.waitFor("sct tokenA,tokenC"));
    // The second removal finds nothing and still returns OK. Adding the token again puts it at the
    // end, which gives the order A, C, B.
    ASSERT_EQ(velto_device_remove_server_connect_token(d.device, "tokenB"), VELTO_DEVICE_OK);
    ASSERT_EQ(velto_device_add_server_connect_token(d.device, "tokenB"), VELTO_DEVICE_OK);
    EXPECT_TRUE(server.waitFor("sct tokenA,tokenC,tokenB"));

    // The device asks the service after the interval, and the service answers.
    EXPECT_TRUE(server.waitFor("keep-alive"));

    // Nobody tells the device that the service is gone; it finds out when its keep-alive requests
    // stay unanswered.
    server.stop();
    ASSERT_TRUE(events.waitForCount(2));
    EXPECT_EQ(events.all()[1], VELTO_DEVICE_EVENT_DETACHED);
    // The device goes on trying the configured port, so the service has to come back on the same
    // one.
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(events.waitForCount(3));
    EXPECT_EQ(events.all()[2], VELTO_DEVICE_EVENT_ATTACHED);
    EXPECT_TRUE(server.waitFor("sct tokenA,tokenC,tokenB"));
}

TEST_F(Attach, TheServiceKeepAliveRequestIsAnsweredOnlyWhenComplete)
{
    AttachTestServer server(ca);
    AttachingDevice d(ca, server.port());
    DeviceEvents events(d.device);
    ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    ASSERT_TRUE(events.waitForCount(1));
    // A keep-alive request is 18 bytes here: the two bytes 4 and 3, then 16 bytes that the answer
    // must repeat.
    std::vector<uint8_t> request = {0x04, 0x03};
    for (uint8_t i = 0; i < 16; i++) {
        request.push_back((uint8_t)(0xA0 + i));
    }
    // The record one byte short goes first. An answer to it would stand ahead of the right one in
    // the list and break the comparison at the end.
    ASSERT_TRUE(server.sendRecord(std::vector<uint8_t>(request.begin(), request.end() - 1)));
    ASSERT_TRUE(server.sendRecord(request));
    std::vector<uint8_t> expected = request;
    // The answer is the request with its second byte changed from 3 to 4.
    expected[1] = 0x04;
    // Looks every 10 ms for at most 2 s, so a missing answer fails the test and does not hang it.
    for (int i = 0; i < 200 && server.otherRecords().empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server.otherRecords(), std::vector<std::vector<uint8_t>>{expected});
}

TEST_F(Attach, PushNotificationsNeedAnAttachmentAndACreatedAnswer)
{
    AttachTestServer server(ca);
    AttachingDevice d(ca, server.port());
    DeviceEvents events(d.device);
    VeltoDeviceFcmNotification* n = velto_device_fcm_notification_new(d.device);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(velto_device_fcm_notification_set_project_id(n, "project-1"), VELTO_DEVICE_OK);
    ASSERT_EQ(velto_device_fcm_notification_set_payload(n, "{\"message\":1}"), VELTO_DEVICE_OK);
    // The device has not been started yet, so the send must fail with its own error and not wait
    // for an attachment. The same notification is sent again later.
    velto_device_fcm_send(n, d.future);
    EXPECT_EQ(FutureWaiter(d.future).wait(), VELTO_DEVICE_NOT_ATTACHED);

    ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    ASSERT_TRUE(events.waitForCount(1));
    // The first number is the CoAP code of the attach service, and the second is the status that
    // its answer carries inside.
    server.setFcmAnswer(201, 200, "{\"name\":\"sent\"}");
    velto_device_fcm_send(n, d.future);
    EXPECT_EQ(FutureWaiter(d.future).wait(), VELTO_DEVICE_OK);
    EXPECT_EQ(velto_device_fcm_notification_get_response_status_code(n), 200);
    EXPECT_EQ(server.count("fcm project-1 {\"message\":1}"), 1u);

    // 2.05 is a success code too, and the body is well formed, but only 2.01 counts as an accepted
    // push.
    server.setFcmAnswer(205, 200, "{}");
    velto_device_fcm_send(n, d.future);
    EXPECT_NE(FutureWaiter(d.future).wait(), VELTO_DEVICE_OK);
    velto_device_fcm_notification_free(n);
}

TEST_F(Attach, CloseDuringTheAccessDeniedHourEndsAtOnce)
{
    AttachTestServer server(ca);
    server.script({kind(Step::ACCESS_DENIED)});
    // The real hour in place of the short wait, so that nothing but the close can end it within
    // the test.
    AttachingDevice d(ca, server.port(), RETRY_WAIT_MS, 3600000);
    DeviceLogCapture log(d.device);
    DeviceEvents events(d.device);
    ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    // Waits on the log, because a denied access raises no device event.
    ASSERT_TRUE(log.waitFor("State change to: ACCESS_DENIED_WAIT"));
    VeltoDeviceFuture* closeFuture = velto_device_future_new(d.device);
    velto_device_close(d.device, closeFuture);
    EXPECT_EQ(FutureWaiter(closeFuture).wait(3000), VELTO_DEVICE_OK);
    velto_device_future_free(closeFuture);
    EXPECT_EQ(statesOf(log).back(), "CLOSED");
    // A single handshake shows that the close did not cut the wait short into another attempt.
    EXPECT_EQ(server.count("hello"), 1u);
    ASSERT_TRUE(events.waitFor(VELTO_DEVICE_EVENT_CLOSED));
    // There is no DETACHED here, since the device was never attached.
    EXPECT_EQ(events.withoutSocketEvents(), std::vector<int>{VELTO_DEVICE_EVENT_CLOSED});
}

TEST_F(Attach, CloseWhileAttachedDetachesFirst)
{
    AttachTestServer server(ca);
    AttachingDevice d(ca, server.port());
    DeviceEvents events(d.device);
    ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    ASSERT_TRUE(events.waitForCount(1));
    VeltoDeviceFuture* closeFuture = velto_device_future_new(d.device);
    velto_device_close(d.device, closeFuture);
    EXPECT_EQ(FutureWaiter(closeFuture).wait(3000), VELTO_DEVICE_OK);
    velto_device_future_free(closeFuture);
    ASSERT_TRUE(events.waitFor(VELTO_DEVICE_EVENT_CLOSED));
    // The order matters to applications: an attached device reports DETACHED before CLOSED, even
    // when it closes by its own wish.
    EXPECT_EQ(events.withoutSocketEvents(), (std::vector<int>{VELTO_DEVICE_EVENT_ATTACHED, VELTO_DEVICE_EVENT_DETACHED,
                                                              VELTO_DEVICE_EVENT_CLOSED}));
    // The service is told of the end and need not wait for its own timeout.
    EXPECT_TRUE(server.waitFor("closed"));
}

TEST_F(Attach, AFailedNameResolutionWaitsAndResolvesAgain)
{
    AttachTestServer server(ca);
    ScriptedDns dns;
    // Two whole resolutions fail, so two waits must appear between the three DNS states below.
    dns.failures = 2;
    AttachingDevice d(ca, server.port());
    dns.install(d.device);
    DeviceLogCapture log(d.device);
    DeviceEvents events(d.device);
    ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    ASSERT_TRUE(events.waitFor(VELTO_DEVICE_EVENT_ATTACHED, 15000)) << tailOf(log);
    EXPECT_EQ(statesOf(log), (std::vector<std::string>{"DNS", "RETRY_WAIT", "DNS", "RETRY_WAIT", "DNS",
                                                       "DTLS_ATTACH_REQUEST", "ATTACHED"}));
    // The configured host is a literal address, yet it goes through the name service all the same,
    // which is what lets the script fail it.
    EXPECT_EQ(log.count("Failed to resolve attach dispatcher host: 127.0.0.1"), 2u);
    // A failed resolution sends nothing, so the service sees just the one attempt that had an
    // address.
    EXPECT_EQ(server.count("hello"), 1u);
}

TEST_F(Attach, TheFirstFlightGoesToEveryAddressAndOnlyTheAnsweringOneIsHeard)
{
    AttachTestServer server(ca);
    // A silent peer on the IPv6 address of the same port.
    int v6 = socket(AF_INET6, SOCK_DGRAM, 0);
    // The server's port is bound again on ::1, so the same port leads to two different peers,
    // depending on the address family.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(server.port());
    // Some machines have no IPv6 loopback; the test is then skipped, and a socket that was opened
    // but not bound is closed first.
    if (v6 < 0 || bind(v6, (sockaddr*)&a, sizeof(a)) != 0) {
        if (v6 >= 0) {
            close(v6);
        }
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ScriptedDns dns;
    dns.withIpv6 = true;
    AttachingDevice d(ca, server.port());
    dns.install(d.device);
    DeviceLogCapture log(d.device);
    DeviceEvents events(d.device);
    ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    ASSERT_TRUE(events.waitFor(VELTO_DEVICE_EVENT_ATTACHED, 15000)) << tailOf(log);
    uint8_t buffer[2048];
    pollfd p{v6, POLLIN, 0};
    // The datagram may have arrived long ago and is then still queued in the socket, so one second
    // is ample.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    ssize_t n = recv(v6, buffer, sizeof(buffer), 0);
    // A DTLS record header takes 13 bytes, so the byte at index 13, read below, is the first one
    // of the handshake message.
    ASSERT_GT(n, 13);
    EXPECT_EQ(buffer[0], 22);  // a handshake record
    EXPECT_EQ(buffer[13], 1);  // ClientHello

    // Once 127.0.0.1 has answered, the IPv6 peer is not heard.
    sockaddr_in6 device{};
    // The device's port as the server saw it, now addressed over IPv6, so that the record comes in
    // from the peer that lost.
    device.sin6_family = AF_INET6;
    device.sin6_addr = in6addr_loopback;
    device.sin6_port = htons(server.devicePort());
    // A well-formed record of application data: type 23, the version bytes of DTLS 1.2, epoch 1,
    // sequence number 9 and a length of 1. Its sender is therefore the reason it is ignored, as
    // the log line confirms.
    const uint8_t record[] = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 1, 0};
    sendto(v6, record, sizeof(record), 0, (const sockaddr*)&device, sizeof(device));
    EXPECT_TRUE(log.waitFor("Ignoring attach DTLS packet from unexpected endpoint"));
    close(v6);
    // The stray record neither disturbs the attachment nor starts another attempt.
    EXPECT_EQ(statesOf(log), (std::vector<std::string>{"DNS", "DTLS_ATTACH_REQUEST", "ATTACHED"}));
    EXPECT_EQ(events.all(), std::vector<int>{VELTO_DEVICE_EVENT_ATTACHED});
}

TEST_F(Attach, CloseDuringNameResolutionWaitsForTheResolver)
{
    AttachTestServer server(ca);
    ScriptedDns dns;
    // Set before the start, so that the very first lookups are parked.
    dns.hold();
    AttachingDevice d(ca, server.port());
    dns.install(d.device);
    DeviceLogCapture log(d.device);
    ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    // A resolution asks for both families, so two parked lookups mean that it is fully under way.
    // The wait is bounded at 5 s.
    for (int i = 0; i < 500 && dns.held() < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(dns.held(), 2u);
    VeltoDeviceFuture* closeFuture = velto_device_future_new(d.device);
    velto_device_close(d.device, closeFuture);
    EXPECT_TRUE(log.waitFor("Resolving DNS must finish before close can complete. This can take a while"));
    // The close waits for the answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // CLOSED must not appear yet: the parked lookups still point into the resolver's memory, which
    // the close would give up.
    EXPECT_EQ(statesOf(log), std::vector<std::string>{"DNS"});
    // The answers are good ones, yet the attacher must go to CLOSED and not on to an attach
    // request.
    dns.release();
    EXPECT_EQ(FutureWaiter(closeFuture).wait(3000), VELTO_DEVICE_OK);
    velto_device_future_free(closeFuture);
    EXPECT_EQ(statesOf(log), (std::vector<std::string>{"DNS", "CLOSED"}));
    // No handshake reached the service, although an address was known in the end.
    EXPECT_EQ(server.count("hello"), 0u);
}
