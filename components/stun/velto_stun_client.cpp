/*
 * Steps a NAT analysis through an initial test, five interleaved tests and a defect-router test,
 * each stage starting once the one before is settled. The driver reads nextEvent and, for a send,
 * asks for the endpoint before the data, because producing the data moves serverIndex or current
 * on to the next request. Answers and timeouts come in through the handle functions, which update
 * the tests; while the five tests run, schedule then chooses the next event. Everything lives in
 * one velto_stun record without locking here, so calls on the same record must not overlap.
 */
#include "velto_stun_client.h"

#include <cstring>

namespace {

const char* const LOG_MODULE = "stun";

enum : uint8_t {
    // Counted in rounds over the whole server list, not in single datagrams.
    INITIAL_TEST_ATTEMPTS = 7,
    TEST_ATTEMPTS = 7,
    // Silence is a normal outcome for a test that asks for an answer from a changed address or
    // port, as a filtering NAT drops it. Three sends 500 ms apart settle it in about 1.5 s, where
    // seven would take 3.5 s.
    CHANGE_TEST_ATTEMPTS = 3,
};

// Stamps are measured against VELTO_STUN_RETRY_MS, so the hook has to count in milliseconds.
uint32_t now(const velto_stun* stun)
{
    return stun->module->getStamp(stun->userData);
}

const velto_common_log* logOf(const velto_stun* stun)
{
    return stun->module->log;
}

// Relies on setUpTest zeroing the answer endpoints: the port stays 0 until the decoder stores one,
// and also after an IPv6 value, which the decoder accepts without storing.
bool missing(const velto_stun_endpoint& ep)
{
    return ep.port == 0;
}

// The type and address of one endpoint with the port of another.
velto_stun_endpoint combine(const velto_stun_endpoint& address, const velto_stun_endpoint& port)
{
    velto_stun_endpoint ep = address;
    ep.port = port.port;
    return ep;
}

// Returns a test to its unsent state with a fresh transaction id. Retransmissions reuse that id,
// so an answer to an earlier attempt still matches. False means random failed, and the caller must
// fail the analysis instead of sending.
bool setUpTest(velto_stun* stun, velto_stun_test* test, bool changeIp, bool changePort, bool secondary,
               const velto_stun_endpoint& destination, uint8_t maxAttempts)
{
    // Also clears the send count and the answer endpoints, which would otherwise carry over from
    // an earlier analysis.
    memset(test, 0, sizeof(*test));
    test->state = VELTO_STUN_TEST_NOT_SENT;
    test->changeIp = changeIp;
    test->changePort = changePort;
    test->secondary = secondary ? 1 : 0;
    test->destination = destination;
    test->maxAttempts = maxAttempts;
    return stun->module->random(test->transactionId, VELTO_STUN_TRANSACTION_ID_SIZE, stun->userData);
}

void fail(velto_stun* stun)
{
    stun->state = VELTO_STUN_STATE_FAILED;
    stun->nextEvent = STUN_ET_FAILED;
    stun->current = nullptr;
}

// The id follows the 2-byte type, 2-byte length and 4-byte cookie, hence offset 8. The size check
// must come first, or a short datagram would be read past its end.
bool matches(const velto_stun_test* test, const uint8_t* data, uint16_t size)
{
    return size >= VELTO_STUN_HEADER_SIZE &&
           memcmp(data + 8, test->transactionId, VELTO_STUN_TRANSACTION_ID_SIZE) == 0;
}

// Only selects the test and the socket. The stamp, the count and the WAITING state are set when
// the driver fetches the data.
void sendOn(velto_stun* stun, velto_stun_test* test)
{
    stun->current = test;
    stun->nextEvent = test->secondary ? STUN_ET_SEND_SECONDARY : STUN_ET_SEND_PRIMARY;
}

void evaluate(velto_stun* stun)
{
    velto_stun_result* r = &stun->result;
    const velto_stun_test* t = stun->tests;
    r->mappedEndpoint = stun->initialTest.mapped;
    uint16_t initialPort = stun->initialTest.mapped.port;
    // tests[0] changed only the port and tests[1] only the address, so the first one whose outside
    // port moved names the dependency. With an initial port of 40000, answers of 40000 and 40001
    // give ADDRESS_DEPENDENT.
    if (t[0].mapped.port != initialPort) {
        r->mapping = VELTO_STUN_NAT_PORT_DEPENDENT;
    } else if (t[1].mapped.port != initialPort) {
        r->mapping = VELTO_STUN_NAT_ADDRESS_DEPENDENT;
    } else {
        r->mapping = VELTO_STUN_NAT_INDEPENDENT;
    }
    // tests[3] asked for an answer from another address, tests[2] from another port. The more
    // permissive case is checked first, because a NAT that lets the other address through is
    // independent whatever tests[2] did.
    if (t[3].state == VELTO_STUN_TEST_ANSWERED) {
        r->filtering = VELTO_STUN_NAT_INDEPENDENT;
    } else if (t[2].state == VELTO_STUN_TEST_ANSWERED) {
        r->filtering = VELTO_STUN_NAT_ADDRESS_DEPENDENT;
    } else {
        r->filtering = VELTO_STUN_NAT_PORT_DEPENDENT;
    }
    r->defectRouterTested = stun->defectRouterTest.state == VELTO_STUN_TEST_ANSWERED;
    // Both tests use the secondary socket but different destination addresses, so an independent
    // mapping should show the same outside port twice. Ports 50000 and then 50001 set the flag.
    // With a dependent mapping a change is expected and proves nothing.
    r->defectFirewall = r->defectRouterTested && r->mapping == VELTO_STUN_NAT_INDEPENDENT &&
                        stun->defectRouterTest.mapped.port != t[4].mapped.port;
    stun->state = VELTO_STUN_STATE_COMPLETED;
    stun->nextEvent = STUN_ET_COMPLETED;
    stun->current = nullptr;
}

// Picks what the five tests need next: an unsent test, a due retransmission,
// a wait, or the move to the defect-router test once none is waiting.
void schedule(velto_stun* stun)
{
    // Another round follows only after a test was marked failed, so one test fewer is waiting each
    // time and the loop ends.
    for (;;) {
        // Unsent tests go out without a pause between them, so all five are in flight before the
        // first wait.
        for (auto& test : stun->tests) {
            if (test.state == VELTO_STUN_TEST_NOT_SENT) {
                sendOn(stun, &test);
                return;
            }
        }
        velto_stun_test* pick = nullptr;
        // A waiting test is needed as a starting point; the loop further down swaps in one that
        // was sent earlier.
        for (int i = VELTO_STUN_TEST_COUNT - 1; i >= 0; --i) {
            if (stun->tests[i].state == VELTO_STUN_TEST_WAITING) {
                pick = &stun->tests[i];
                break;
            }
        }
        // The defect-router test must not run sooner: it sends from the secondary socket to the
        // other address, which could open the NAT's filter for the very answer tests[3] is meant
        // to probe.
        if (pick == nullptr) {
            stun->state = VELTO_STUN_STATE_DEFECT_ROUTER_TEST;
            sendOn(stun, &stun->defectRouterTest);
            return;
        }
        for (auto& test : stun->tests) {
            if (test.state == VELTO_STUN_TEST_WAITING && test.sendTime < pick->sendTime) {
                pick = &test;
            }
        }
        uint32_t elapsed = now(stun) - pick->sendTime;
        // A test sent 300 ms ago leaves a timeout of 200 ms, so the timer fires when this test is
        // due and not a full interval later.
        if (elapsed < VELTO_STUN_RETRY_MS) {
            stun->current = pick;
            stun->nextEvent = STUN_ET_WAIT;
            stun->timeout = VELTO_STUN_RETRY_MS - elapsed;
            return;
        }
        if (pick->sendCount < pick->maxAttempts) {
            sendOn(stun, pick);
            stun->timeout = 0;
            return;
        }
        // The last attempt has had its full interval as well. Going round again gives the
        // remaining tests their turn.
        pick->state = VELTO_STUN_TEST_FAILED;
    }
}

// The servers share one transaction id, so the first usable answer decides, whichever server sent
// it, and the rest of the list is skipped. A refused answer leaves the state and the next event
// alone, so the retries carry on.
void handleInitialAnswer(velto_stun* stun, const uint8_t* data, uint16_t size)
{
    velto_stun_test* initial = &stun->initialTest;
    if (!matches(initial, data, size)) {
        VELTO_COMMON_LOG_TRACE(logOf(stun), LOG_MODULE, "Initial test message has an unknown transaction id");
        return;
    }
    if (!velto_stun_decode_response(initial, data, size)) {
        VELTO_COMMON_LOG_TRACE(logOf(stun), LOG_MODULE, "decode initial test message failed");
        return;
    }
    // The simple analysis needs only the mapped endpoint; the full one builds its destinations
    // from the server's two endpoints.
    if (missing(initial->mapped) ||
        (!stun->simple && (missing(initial->responseOrigin) || missing(initial->otherAddress)))) {
        VELTO_COMMON_LOG_TRACE(logOf(stun), LOG_MODULE, "Initial test message did not contain required attributes");
        return;
    }
    stun->result.mappedEndpoint = initial->mapped;
    initial->state = VELTO_STUN_TEST_ANSWERED;
    if (stun->simple) {
        stun->state = VELTO_STUN_STATE_COMPLETED;
        stun->nextEvent = STUN_ET_COMPLETED;
        stun->current = nullptr;
        return;
    }
    const velto_stun_endpoint r = initial->responseOrigin;
    const velto_stun_endpoint o = initial->otherAddress;
    // With origin A:1 and other address B:2, tests[0] goes to A:2 and tests[1] to B:1. The changed
    // answers for tests[2] and tests[3] come from those same two places, so they need the
    // secondary socket, which has not sent there. The chain stops at the first random failure.
    bool ok = setUpTest(stun, &stun->tests[0], false, false, false, combine(r, o), TEST_ATTEMPTS) &&
              setUpTest(stun, &stun->tests[1], false, false, false, combine(o, r), TEST_ATTEMPTS) &&
              setUpTest(stun, &stun->tests[2], false, true, true, r, CHANGE_TEST_ATTEMPTS) &&
              setUpTest(stun, &stun->tests[3], true, false, true, r, CHANGE_TEST_ATTEMPTS) &&
              setUpTest(stun, &stun->tests[4], false, false, true, r, TEST_ATTEMPTS) &&
              setUpTest(stun, &stun->defectRouterTest, false, false, true, combine(o, r), TEST_ATTEMPTS);
    if (!ok) {
        fail(stun);
        return;
    }
    stun->state = VELTO_STUN_STATE_TESTS;
    schedule(stun);
}

void handleTestAnswer(velto_stun* stun, const uint8_t* data, uint16_t size)
{
    for (auto& test : stun->tests) {
        if (!matches(&test, data, size)) {
            continue;
        }
        if (!velto_stun_decode_response(&test, data, size)) {
            VELTO_COMMON_LOG_ERROR(logOf(stun), LOG_MODULE, "decode test message failed");
            return;
        }
        // A late answer does not revive a test that ran out of attempts.
        if (test.state != VELTO_STUN_TEST_FAILED) {
            test.state = VELTO_STUN_TEST_ANSWERED;
        }
        // The answered test may be the one being waited for, so the wait is worked out afresh.
        schedule(stun);
        return;
    }
}

void handleDefectRouterAnswer(velto_stun* stun, const uint8_t* data, uint16_t size)
{
    velto_stun_test* test = &stun->defectRouterTest;
    if (!matches(test, data, size)) {
        return;
    }
    if (!velto_stun_decode_response(test, data, size)) {
        VELTO_COMMON_LOG_ERROR(logOf(stun), LOG_MODULE, "decode defect router test message failed");
        return;
    }
    // Without a mapped port there is nothing to compare with tests[4]. The test stays waiting, and
    // a later answer or the timeout ends it.
    if (missing(test->mapped)) {
        VELTO_COMMON_LOG_ERROR(logOf(stun), LOG_MODULE, "decode defect router message did not contain mapped endpoint");
        return;
    }
    test->state = VELTO_STUN_TEST_ANSWERED;
    evaluate(stun);
}

} // namespace

void velto_stun_init(struct velto_stun* stun, const struct velto_stun_module* module, void* userData,
                     const struct velto_stun_endpoint* servers, uint8_t serverCount)
{
    memset(stun, 0, sizeof(*stun));
    stun->module = module;
    stun->userData = userData;
    // Only the pointer is kept, so the array has to outlive the analysis.
    stun->servers = servers;
    stun->serverCount = serverCount;
    stun->state = VELTO_STUN_STATE_IDLE;
    // The zero left by memset would read as STUN_ET_SEND_PRIMARY.
    stun->nextEvent = STUN_ET_NO_EVENT;
}

void velto_stun_async_analyze(struct velto_stun* stun, bool simple)
{
    memset(&stun->result, 0, sizeof(stun->result));
    stun->serverIndex = 0;
    stun->simple = simple;
    stun->state = VELTO_STUN_STATE_INITIAL_TEST;
    stun->nextEvent = STUN_ET_SEND_PRIMARY;
    stun->timeout = VELTO_STUN_RETRY_MS;
    stun->current = &stun->initialTest;
    velto_stun_endpoint first{};
    // Without servers the endpoint stays zeroed. The send path then finds no server and waits, and
    // the analysis fails once its rounds are used up.
    if (stun->serverCount > 0) {
        first = stun->servers[0];
    }
    // Comes after nextEvent is set, so that fail can replace it.
    if (!setUpTest(stun, &stun->initialTest, false, false, false, first, INITIAL_TEST_ATTEMPTS)) {
        fail(stun);
    }
}

enum velto_stun_next_event_type velto_stun_get_next_event(const struct velto_stun* stun)
{
    return static_cast<velto_stun_next_event_type>(stun->nextEvent);
}

const char* velto_stun_next_event_to_string(uint32_t event)
{
    switch (event) {
    case STUN_ET_SEND_PRIMARY: return "STUN_ET_SEND_PRIMARY";
    case STUN_ET_SEND_SECONDARY: return "STUN_ET_SEND_SECONDARY";
    case STUN_ET_WAIT: return "STUN_ET_WAIT";
    case STUN_ET_NO_EVENT: return "STUN_ET_NO_EVENT";
    case STUN_ET_COMPLETED: return "STUN_ET_COMPLETED";
    case STUN_ET_FAILED: return "STUN_ET_FAILED";
    default: return "Unknown next stun event type";
    }
}

bool velto_stun_get_endpoint(const struct velto_stun* stun, struct velto_stun_endpoint* endpoint)
{
    switch (stun->state) {
    case VELTO_STUN_STATE_INITIAL_TEST:
        // The index equals serverCount once the whole list was sent, until a timeout rewinds it.
        if (stun->serverIndex >= stun->serverCount) {
            return false;
        }
        *endpoint = stun->servers[stun->serverIndex];
        return true;
    case VELTO_STUN_STATE_TESTS:
        if (stun->current == nullptr) {
            return false;
        }
        *endpoint = stun->current->destination;
        return true;
    case VELTO_STUN_STATE_DEFECT_ROUTER_TEST: *endpoint = stun->defectRouterTest.destination; return true;
    default: return false;
    }
}

uint16_t velto_stun_get_send_data(struct velto_stun* stun, uint8_t* buffer, uint16_t bufferSize)
{
    switch (stun->state) {
    case VELTO_STUN_STATE_INITIAL_TEST: {
        if (stun->serverIndex >= stun->serverCount) {
            stun->nextEvent = STUN_ET_WAIT;
            return 0;
        }
        velto_stun_test* test = &stun->initialTest;
        uint16_t n = velto_stun_encode_request(buffer, bufferSize, test);
        test->sendTime = now(stun);
        test->state = VELTO_STUN_TEST_WAITING;
        // With two servers the first call leaves STUN_ET_SEND_PRIMARY standing, so the driver
        // comes straight back for the second; that call, at index 1, switches to waiting.
        if (stun->serverIndex + 1 >= stun->serverCount) {
            stun->nextEvent = STUN_ET_WAIT;
        }
        stun->serverIndex++;
        stun->timeout = VELTO_STUN_RETRY_MS;
        return n;
    }
    case VELTO_STUN_STATE_TESTS: {
        velto_stun_test* test = stun->current;
        if (test == nullptr) {
            return 0;
        }
        uint16_t n = velto_stun_encode_request(buffer, bufferSize, test);
        // Stamp and state must be set before schedule runs: a test still marked NOT_SENT would be
        // picked again at once, and the wait is computed from the stamp.
        test->sendTime = now(stun);
        test->state = VELTO_STUN_TEST_WAITING;
        test->sendCount++;
        schedule(stun);
        return n;
    }
    case VELTO_STUN_STATE_DEFECT_ROUTER_TEST: {
        velto_stun_test* test = &stun->defectRouterTest;
        uint16_t n = velto_stun_encode_request(buffer, bufferSize, test);
        test->sendTime = now(stun);
        test->sendCount++;
        test->state = VELTO_STUN_TEST_WAITING;
        stun->nextEvent = STUN_ET_WAIT;
        stun->timeout = VELTO_STUN_RETRY_MS;
        return n;
    }
    default: stun->nextEvent = STUN_ET_NO_EVENT; return 0;
    }
}

uint32_t velto_stun_get_timeout(const struct velto_stun* stun)
{
    return stun->timeout;
}

void velto_stun_handle_timeout(struct velto_stun* stun)
{
    switch (stun->state) {
    case VELTO_STUN_STATE_INITIAL_TEST:
        // One pass over the servers is one attempt, so seven unanswered passes end the analysis
        // after about 3.5 s.
        stun->initialTest.sendCount++;
        stun->serverIndex = 0;
        stun->nextEvent = STUN_ET_SEND_PRIMARY;
        if (stun->initialTest.sendCount >= stun->initialTest.maxAttempts) {
            fail(stun);
        }
        break;
    // A timer that fires early does no harm, as schedule works from the send stamps and returns
    // the remaining wait.
    case VELTO_STUN_STATE_TESTS: schedule(stun); break;
    case VELTO_STUN_STATE_DEFECT_ROUTER_TEST:
        if (stun->defectRouterTest.sendCount >= stun->defectRouterTest.maxAttempts) {
            // Silence still completes the analysis; it only leaves defectRouterTested and
            // defectFirewall false.
            stun->defectRouterTest.state = VELTO_STUN_TEST_FAILED;
            evaluate(stun);
        } else {
            stun->nextEvent = STUN_ET_SEND_SECONDARY;
        }
        break;
    default: stun->nextEvent = STUN_ET_NO_EVENT; break;
    }
}

void velto_stun_handle_packet(struct velto_stun* stun, const uint8_t* data, uint16_t size)
{
    VELTO_COMMON_LOG_TRACE(logOf(stun), LOG_MODULE, "velto_stun_handle_packet, size: %u", static_cast<unsigned>(size));
    if (data == nullptr) {
        return;
    }
    // Idle and finished analyses ignore datagrams, so a late answer cannot alter a result.
    switch (stun->state) {
    case VELTO_STUN_STATE_INITIAL_TEST: handleInitialAnswer(stun, data, size); break;
    case VELTO_STUN_STATE_TESTS: handleTestAnswer(stun, data, size); break;
    case VELTO_STUN_STATE_DEFECT_ROUTER_TEST: handleDefectRouterAnswer(stun, data, size); break;
    default: break;
    }
}

const struct velto_stun_result* velto_stun_get_result(const struct velto_stun* stun)
{
    // Goes by the state, so the result stays readable after nextEvent has become STUN_ET_NO_EVENT.
    // The pointer leads into the record, and the next analysis clears what it shows.
    return stun->state == VELTO_STUN_STATE_COMPLETED ? &stun->result : nullptr;
}
