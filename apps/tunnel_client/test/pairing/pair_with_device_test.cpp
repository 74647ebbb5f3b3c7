/*
 * Runs pairWithDevice against a connection with scripted answers and checks what the run leaves
 * behind: its result, its console text, the requests it sent in order and the stored bookmark.
 * Tests queue the device's answers under a key of method and path, then call pair(), which
 * supplies the typed input through std::cin and captures both output streams. A successful pairing
 * goes through GET /iam/me, GET /iam/pairing, a POST for the chosen mode, and then both GETs again
 * to fill the bookmark. A run that fails, or finds the client already paired, takes a shorter
 * path, and the recorded requests show where it ended.
 */
#include "fake_connection.h"
#include "home_dir.h"
#include "iam_commands.h"
#include "pairing.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using Keys = std::vector<std::string>;

// A 404 from /iam/me means the client is not yet a user on the device, so pairing goes ahead. With
// kMe as the first answer the POST is skipped.
const fake::Answer kNotPaired = fake::text(404, "");
// The Sct value ends up in the saved bookmark, which is why the bookmark tests expect sct-1.
const fake::Answer kMe = fake::cbor({{"Username", "admin"}, {"Role", "Administrator"}, {"Sct", "sct-1"}});

// The ids are fixed because the messages and bookmarks expected below spell them out. Only the
// modes vary, and the list may be empty.
fake::Answer pairingInfo(const std::vector<std::string>& modes)
{
    return fake::cbor({{"ProductId", "pr-test"}, {"DeviceId", "de-test"}, {"Modes", modes}});
}

struct PairRun {
    bool ok;
    std::string out;
    std::string err;
};

// Starts each test with a device that accepts one password and a client that becomes a user
// between the first and second GET /iam/me. Tests replace single entries of the answer map before
// they call pair().
class PairWithDevice : public TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        connection = std::make_shared<fake::Connection>();
        connection->password = "right";
        // Answers are used in order: the 404 before the pairing request, the user record after it.
        // A list with a single answer also serves a repeated request.
        connection->answers["GET /iam/me"] = {kNotPaired, kMe};
    }

    void TearDown() override
    {
        // std::cin must let go of stdinText's buffer here, because that stream is a member and
        // dies with the fixture while std::cin lives on.
        std::cin.rdbuf(savedCin);
        TempHome::TearDown();
    }

    // The input is everything the user types, with end of file after it, so a prompt without a
    // matching word does not wait for a terminal. A test may call this again: the text is
    // replaced, and setting the buffer of std::cin also clears an end-of-file flag from the run
    // before.
    PairRun pair(const std::string& input, const std::string& username = "", const std::string& password = "",
             const std::string& directCandidate = "")
    {
        stdinText.str(input);
        std::cin.rdbuf(stdinText.rdbuf());
        // GoogleTest permits one capture per stream at a time. Both are opened here and closed in
        // the return statement, so a test must not hold its own capture around pair().
        CaptureStdout();
        CaptureStderr();
        bool ok = pairWithDevice(connection, username, password, directCandidate);
        return {ok, GetCapturedStdout(), GetCapturedStderr()};
    }

    std::shared_ptr<fake::Connection> connection;
    std::istringstream stdinText;
    // Taken when the fixture is constructed, before pair() can redirect std::cin, so it holds the
    // original buffer however often pair() runs.
    std::streambuf* savedCin = std::cin.rdbuf();
};

// With one usable mode there is nothing to choose, so the run succeeds on empty input.
TEST_F(PairWithDevice, SingleModePairsWithoutMenuAndSavesTheBookmark)
{
    connection->answers["GET /iam/pairing"] = {pairingInfo({"LocalInitial"})};
    connection->answers["POST /iam/pairing/local-initial"] = {fake::text(201, "")};
    auto run = pair("", "", "", "192.0.2.7");
    EXPECT_TRUE(run.ok) << run.err;
    EXPECT_EQ(run.out.find("Several pairing modes"), std::string::npos);
    EXPECT_NE(run.out.find("The device [0] pr-test.de-test has been set into the bookmarks as index 0\n"),
              std::string::npos)
        << run.out;
    // The two GETs after the POST supply the bookmark: product and device id come from the pairing
    // info, sct from the /iam/me answer that was still a 404 before pairing.
    EXPECT_EQ(connection->requestKeys(), (Keys{"GET /iam/me", "GET /iam/pairing", "POST /iam/pairing/local-initial",
                                               "GET /iam/pairing", "GET /iam/me"}));
    // Index 2 is the POST, after the two GETs. This mode asks for no username, so the request has
    // no body.
    EXPECT_TRUE(connection->requests[2].payload.empty());

    // Read back from the state file, as a later run of the tool would.
    initializeState(home);
    auto bookmark = findBookmark(connection->fingerprint);
    ASSERT_TRUE(bookmark);
    EXPECT_EQ(bookmark->productId, "pr-test");
    EXPECT_EQ(bookmark->deviceId, "de-test");
    EXPECT_EQ(bookmark->sct, "sct-1");
    // This value does not come from the device; it is the last argument of pair(), carried through
    // to the bookmark.
    EXPECT_EQ(bookmark->directCandidate, "192.0.2.7");
}

// Quitting and running out of input both count as no choice: the run fails after the second GET
// and nothing is posted.
TEST_F(PairWithDevice, ModeMenu)
{
    struct Case {
        std::string input;
        bool ok;
        Keys requests;
    } cases[] = {
        {"q\n", false, {"GET /iam/me", "GET /iam/pairing"}},
        {"", false, {"GET /iam/me", "GET /iam/pairing"}},
        {"1\n", true,
         {"GET /iam/me", "GET /iam/pairing", "POST /iam/pairing/local-initial", "GET /iam/pairing", "GET /iam/me"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Answers are used up and requests pile up per connection, so a reused one would start the
        // next case with kMe and add to the previous case's list.
        connection = std::make_shared<fake::Connection>();
        connection->answers["GET /iam/me"] = {kNotPaired, kMe};
        // Sent out of order: the menu lists them in ascending mode value.
        connection->answers["GET /iam/pairing"] = {pairingInfo({"LocalInitial", "PasswordOpen"})};
        connection->answers["POST /iam/pairing/local-initial"] = {fake::text(201, "")};
        auto run = pair(c.input);
        EXPECT_EQ(run.ok, c.ok);
        EXPECT_NE(run.out.find("Several pairing modes exists choose one of the following.\n"
                               "[0]: Password Open\n"
                               "[1]: Local Initial\n"),
                  std::string::npos)
            << run.out;
        // Input 1 has to reach local initial pairing although the device sent that mode first: the
        // number refers to the order shown in the menu.
        EXPECT_EQ(connection->requestKeys(), c.requests);
    }
}

TEST_F(PairWithDevice, AlreadyPairedWithBookmarkChangesNothing)
{
    Bookmark existing;
    existing.productId = "pr-test";
    existing.deviceId = "de-test";
    // Bookmarks are looked up by device fingerprint, so this one must carry the fingerprint of the
    // connection to be found.
    existing.deviceFingerprint = connection->fingerprint;
    addBookmark(existing);
    ASSERT_TRUE(saveState());
    // Read after the save, so the comparison at the end shows that the run left the file's text as
    // it was.
    std::string before = readText(stateFilePath());
    connection->answers["GET /iam/me"] = {kMe};

    auto run = pair("");
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.out, "The client is alredy paired with the device the pairing has the bookmark 0\n");
    EXPECT_EQ(connection->requestKeys(), (Keys{"GET /iam/me"}));
    EXPECT_EQ(readText(stateFilePath()), before);
}

TEST_F(PairWithDevice, AlreadyPairedWithoutBookmarkRebuildsIt)
{
    Bookmark other;
    other.productId = "pr-other";
    other.deviceId = "de-other";
    // The other fingerprint keeps this bookmark from matching the device, but it takes index 0, so
    // the rebuilt one gets index 1.
    other.deviceFingerprint = "ff";
    addBookmark(other);
    connection->answers["GET /iam/me"] = {kMe};
    connection->answers["GET /iam/pairing"] = {pairingInfo({"LocalInitial"})};

    auto run = pair("");
    EXPECT_TRUE(run.ok) << run.err;
    // Searching backwards from position 0 can match only at the very start, so this tests how the
    // output begins and leaves open what follows.
    EXPECT_EQ(run.out.rfind("The client is already paired with the device. However the client does not have the "
                            "state saved, recreating the client state\n",
                            0),
              0u)
        << run.out;
    // There is no POST, since the client is a user already; the run only fetches the data for the
    // bookmark.
    EXPECT_EQ(connection->requestKeys(), (Keys{"GET /iam/me", "GET /iam/pairing", "GET /iam/me"}));
    initializeState(home);
    auto bookmark = findBookmark(connection->fingerprint);
    ASSERT_TRUE(bookmark);
    EXPECT_EQ(bookmark->index, 1);
    EXPECT_EQ(bookmark->sct, "sct-1");
}

// The device's text is printed with control characters made visible. In the third case ESC becomes
// \e and the newline becomes \n, giving bad\e[2J\n before the real line end. An empty text still
// leaves the space after the status.
TEST_F(PairWithDevice, DeviceRefusalShowsStatusAndEscapedText)
{
    struct Case {
        fake::Answer answer;
        std::string line;
    } cases[] = {
        {fake::text(409, "Conflict"), "Could not pair with the device status: 409 Conflict\n"},
        {fake::text(403, ""), "Could not pair with the device status: 403 \n"},
        {fake::text(400, "bad\x1b[2J\n"), "Could not pair with the device status: 400 bad\\e[2J\\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        connection = std::make_shared<fake::Connection>();
        connection->answers["GET /iam/me"] = {kNotPaired};
        connection->answers["GET /iam/pairing"] = {pairingInfo({"LocalOpen"})};
        connection->answers["POST /iam/pairing/local-open"] = {c.answer};
        // Local open asks for a username before it posts, so a name must be typed for the refusal
        // to be reached.
        auto run = pair("alice\n");
        EXPECT_FALSE(run.ok);
        EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
        EXPECT_EQ(connection->requests.size(), 3u) << "no bookmark step after a refusal";
        EXPECT_FALSE(findBookmark(connection->fingerprint));
    }
}

TEST_F(PairWithDevice, LocalOpenSendsTheTypedUsername)
{
    connection->answers["GET /iam/pairing"] = {pairingInfo({"LocalOpen"})};
    connection->answers["POST /iam/pairing/local-open"] = {fake::text(201, "")};
    // Input is read by word: alice answers the prompt and bob is not used, so the payload holds
    // alice alone.
    auto run = pair("alice bob\n");
    EXPECT_TRUE(run.ok) << run.err;
    EXPECT_NE(run.out.find("The pairing needs a username, the username needs to be unique among the users "
                           "registered in the device.\nUsername: "),
              std::string::npos);
    const auto& post = connection->requests[2];
    EXPECT_EQ(post.path, "/iam/pairing/local-open");
    // 60 is the CoAP content format number for CBOR, which fits the decoding on the next line.
    EXPECT_EQ(post.contentFormat, 60);
    EXPECT_EQ(nlohmann::json::from_cbor(post.payload), nlohmann::json({{"Username", "alice"}}));
}

// A value passed in suppresses its prompt, and an empty one is asked for. Either way the login
// comes before the POST.
TEST_F(PairWithDevice, PasswordInvite)
{
    // Takes the reason from the client library itself, so the test does not depend on the
    // library's wording.
    const std::string wrongText = std::string("Could not password authenticate with the device. Ensure you typed the "
                                              "correct password. The error message is ") +
                                  velto_client_error_get_message(VELTO_CLIENT_EC_UNAUTHORIZED) + "\n";
    struct Case {
        const char* name;
        std::string username, password, input;
        bool ok;
        std::pair<std::string, std::string> authentication;
        bool asksUsername, asksPassword;
    } cases[] = {
        {"from the pairing string", "alice", "right", "", true, {"alice", "right"}, false, false},
        {"wrong password", "alice", "wrong", "", false, {"alice", "wrong"}, false, false},
        {"username missing", "", "right", "carol\n", true, {"carol", "right"}, true, false},
        {"both typed", "", "", "carol right\n", true, {"carol", "right"}, true, true},
        {"typed wrong", "", "", "carol wrong\n", false, {"carol", "wrong"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection = std::make_shared<fake::Connection>();
        connection->password = "right";
        connection->answers["GET /iam/me"] = {kNotPaired, kMe};
        connection->answers["GET /iam/pairing"] = {pairingInfo({"PasswordInvite"})};
        connection->answers["POST /iam/pairing/password-invite"] = {fake::text(201, "")};
        // When both values are typed, one line answers both prompts: from "carol right" the
        // username prompt takes carol and the password prompt takes right.
        auto run = pair(c.input, c.username, c.password);
        EXPECT_EQ(run.ok, c.ok) << run.out << run.err;
        // A wrong password ends the run without a second attempt. This is an ASSERT because the
        // next line reads element 0.
        ASSERT_EQ(connection->authentications.size(), 1u);
        EXPECT_EQ(connection->authentications[0], c.authentication);
        EXPECT_EQ(run.out.find("Enter the username for the user in the device.\nUsername: ") != std::string::npos,
                  c.asksUsername);
        EXPECT_EQ(run.out.find("Enter the password for the user: " + c.authentication.first + "\nPassword: ") !=
                      std::string::npos,
                  c.asksPassword)
            << run.out;
        // A failed login leaves just two requests, so the size is tested before index 2 is read.
        bool posted = connection->requests.size() > 2 && connection->requests[2].path == "/iam/pairing/password-invite";
        EXPECT_EQ(posted, c.ok) << "no pairing request after a failed authentication";
        if (!c.ok) {
            EXPECT_NE(run.out.find(wrongText), std::string::npos) << run.out;
        }
        // This is a plain substring search over all of stdout, so a test password must not be a
        // word that the tool's own messages contain.
        EXPECT_EQ(run.out.find(c.authentication.second), std::string::npos) << "the password is never shown";
    }
}

// The username passed in is not used: the typed bob goes into the payload, while the login itself
// runs with an empty username and the given password.
TEST_F(PairWithDevice, PasswordOpenAlwaysAsksForTheNewUsername)
{
    connection->answers["GET /iam/pairing"] = {pairingInfo({"PasswordOpen"})};
    connection->answers["POST /iam/pairing/password-open"] = {fake::text(201, "")};
    auto run = pair("bob\n", "fromstring", "right");
    EXPECT_TRUE(run.ok) << run.err;
    EXPECT_NE(run.out.find("New Username: "), std::string::npos);
    EXPECT_EQ(run.out.find("Password: "), std::string::npos) << "the password came with the pairing string";
    EXPECT_EQ(connection->authentications, (std::vector<std::pair<std::string, std::string>>{{"", "right"}}));
    EXPECT_EQ(nlohmann::json::from_cbor(connection->requests[2].payload), nlohmann::json({{"Username", "bob"}}));

    connection = std::make_shared<fake::Connection>();
    connection->password = "right";
    connection->answers["GET /iam/me"] = {kNotPaired};
    connection->answers["GET /iam/pairing"] = {pairingInfo({"PasswordOpen"})};
    // With no password passed in, the second word is taken for it. It does not match "right", so
    // the run ends before the POST.
    run = pair("bob wrong\n");
    EXPECT_FALSE(run.ok);
    // This text says "with device" where the invite message says "with the device", so the two
    // expectations cannot share one constant.
    EXPECT_NE(run.out.find(std::string("Could not password authenticate with device. Ensure you typed the correct "
                                       "password. The error message is ") +
                           velto_client_error_get_message(VELTO_CLIENT_EC_UNAUTHORIZED)),
              std::string::npos)
        << run.out;
    EXPECT_EQ(connection->requestKeys(), (Keys{"GET /iam/me", "GET /iam/pairing"}));
}

// The first three cases stop before the POST, the last two fail after it was accepted. Even then
// no bookmark may remain.
TEST_F(PairWithDevice, FailuresAroundThePairingRequest)
{
    struct Case {
        const char* name;
        std::vector<fake::Answer> pairing;
        std::vector<fake::Answer> me;
        std::string errStart;
    } cases[] = {
        {"pairing info refused", {fake::text(403, "")}, {kNotPaired}, "Cannot Get CoAP /iam/pairing\n"},
        {"no modes", {pairingInfo({})}, {kNotPaired}, "No supported pairing modes\n"},
        {"only unknown modes", {pairingInfo({"Telepathy"})}, {kNotPaired}, "No supported pairing modes\n"},
        {"pairing info gone afterwards",
         {pairingInfo({"LocalInitial"}), fake::text(500, "")},
         {kNotPaired},
         "CoAP GET /iam/pairing failed, pairing failed\n"},
        {"not a user afterwards", {pairingInfo({"LocalInitial"})}, {kNotPaired}, "Pairing failed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection = std::make_shared<fake::Connection>();
        connection->answers["GET /iam/me"] = c.me;
        // In the fourth case the first answer offers the mode and the second is the 500 for the
        // read after the POST. In the fifth, /iam/me stays at 404, so the device never confirms
        // the new user.
        connection->answers["GET /iam/pairing"] = c.pairing;
        connection->answers["POST /iam/pairing/local-initial"] = {fake::text(201, "")};
        auto run = pair("");
        EXPECT_FALSE(run.ok);
        // These errors are expected on stderr, unlike refusals and failed logins, which the tests
        // above look for on stdout.
        EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << run.err;
        EXPECT_FALSE(findBookmark(connection->fingerprint));
    }
}

} // namespace
