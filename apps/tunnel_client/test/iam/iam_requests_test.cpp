// The IAM requests through a scripted connection: what is sent, how answers
// are decoded, and how results print.
#include "fake_connection.hpp"

#include "iam_requests.h"

#include <gtest/gtest.h>

#include <functional>

using nlohmann::json;
using namespace iam_test;

namespace {

// The unnamed namespace keeps this helper local, so a helper of the same name in another test does
// not clash with it.
std::shared_ptr<FakeConnection> device() { return std::make_shared<FakeConnection>(); }

// Takes int values so that hex numbers and characters can be mixed in one list, and narrows each
// to a byte. An empty list gives an empty payload.
std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> out;
    for (int b : list) {
        out.push_back(static_cast<uint8_t>(b));
    }
    return out;
}

// Appends the text to CBOR head bytes the caller writes out. For a short text, up to 23 bytes, the
// head is 0x60 plus the length, so "Kitchen" with 7 letters needs 0x67. Expected bodies built this
// way do not depend on the JSON library's encoder.
std::vector<uint8_t> withText(std::vector<uint8_t> head, const std::string& text)
{
    head.insert(head.end(), text.begin(), text.end());
    return head;
}

} // namespace

// Decoding goes member by member: a missing member or one of the wrong type falls back to empty
// and leaves the others intact.
TEST(IamDecode, PairingInfo)
{
    using IAM::PairingMode;
    struct Case {
        const char* name;
        json value;
        std::string productId;
        std::string deviceId;
        std::vector<PairingMode> modes;
    };
    const json texts = {{"ProductId", "pr-1"}, {"DeviceId", "de-1"}, {"AppName", "app"},
                        {"AppVersion", "2.0"}, {"VeltoVersion", "5.1"}, {"FriendlyName", "Kitchen"}};
    // Works on a copy, so the shared texts stay without modes for the case that needs them so.
    auto with = [&](const json& modes) {
        json value = texts;
        value["Modes"] = modes;
        return value;
    };
    // Modes come out by ascending enum value, not in the order received: LocalInitial (4),
    // PasswordOpen (1) and an unknown name become PasswordOpen, LocalInitial. Unknown names are
    // skipped one by one, but an element that is not a text empties the whole set. A ProductId
    // given as 7 is left empty while DeviceId is kept.
    const std::vector<Case> cases = {
        {"ascending order, unknown ignored", with({"LocalInitial", "PasswordOpen", "Remote"}), "pr-1", "de-1",
         {IAM::PasswordOpen, IAM::LocalInitial}},
        {"all four, duplicates once", with({"PasswordInvite", "LocalOpen", "LocalOpen", "PasswordOpen", "LocalInitial"}),
         "pr-1", "de-1", {IAM::PasswordOpen, IAM::LocalOpen, IAM::PasswordInvite, IAM::LocalInitial}},
        {"names are case-sensitive", with({"localopen", "LOCALOPEN"}), "pr-1", "de-1", {}},
        {"modes missing, texts kept", texts, "pr-1", "de-1", {}},
        {"modes not an array", with("LocalOpen"), "pr-1", "de-1", {}},
        {"a mode that is not a text drops all", with({"LocalOpen", 2}), "pr-1", "de-1", {}},
        {"a text field of another type", {{"ProductId", 7}, {"DeviceId", "de-1"}, {"Modes", {"LocalOpen"}}}, "",
         "de-1", {IAM::LocalOpen}},
        {"not a map", json::array({"ProductId", "pr-1"}), "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = IAM::decodePairingInfo(c.value);
        EXPECT_EQ(info.ProductId, c.productId);
        EXPECT_EQ(info.DeviceId, c.deviceId);
        // Copied into a vector so that the comparison covers the order as well as the content.
        EXPECT_EQ(std::vector<PairingMode>(info.Modes.begin(), info.Modes.end()), c.modes);
    }
    auto full = IAM::decodePairingInfo(texts);
    EXPECT_EQ(full.AppName, "app");
    EXPECT_EQ(full.AppVersion, "2.0");
    EXPECT_EQ(full.VeltoVersion, "5.1");
    EXPECT_EQ(full.FriendlyName, "Kitchen");
}

// Settings follow the same rule of independent members, with false and empty text as the defaults.
TEST(IamDecode, Settings)
{
    auto all = IAM::decodeSettings({{"LocalOpenPairing", true},
                                    {"PasswordOpenPairing", true},
                                    {"PasswordOpenSct", "sct"},
                                    {"PasswordOpenPassword", "pw"},
                                    {"PasswordInvitePairing", true}});
    EXPECT_TRUE(all.LocalOpenPairing);
    EXPECT_TRUE(all.PasswordOpenPairing);
    EXPECT_EQ(all.PasswordOpenSct, "sct");
    EXPECT_EQ(all.PasswordOpenPassword, "pw");

    // Wrong types keep the defaults, member by member.
    auto odd = IAM::decodeSettings(
        {{"LocalOpenPairing", 1}, {"PasswordOpenPairing", true}, {"PasswordOpenSct", false}, {"PasswordOpenPassword", "pw"}});
    // The number 1 is not taken for true; the value has to be a CBOR boolean.
    EXPECT_FALSE(odd.LocalOpenPairing);
    EXPECT_TRUE(odd.PasswordOpenPairing);
    EXPECT_EQ(odd.PasswordOpenSct, "");
    EXPECT_EQ(odd.PasswordOpenPassword, "pw");

    // A value that is not a map still gives a result, with its members at their defaults, and does
    // not throw.
    auto none = IAM::decodeSettings(json::array({true}));
    EXPECT_FALSE(none.LocalOpenPairing);
    EXPECT_EQ(none.PasswordOpenPassword, "");
}

// The username is the one member a user cannot do without: if it is missing or not a text, the
// decoder returns null. Other members fall back to empty.
TEST(IamDecode, User)
{
    using Prints = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        json value;
        bool decodes;
        // The fingerprint first and its name second, in the order the device sent them.
        Prints fingerprints;
    };
    // In the mixed list of five elements, three survive. "cc" has no name and gets an empty one,
    // the map without a fingerprint and the bare text are skipped, the fingerprint 5 is present
    // but not a text and so becomes empty beside its name, and the name 9 becomes empty beside
    // "aa". A Fingerprints member, even null, keeps the older single form from being read.
    const std::vector<Case> cases = {
        {"no username", {{"Role", "Admin"}, {"Fingerprint", "aa"}}, false, {}},
        {"username not a text", {{"Username", 3}}, false, {}},
        {"not a map", json::array({"Username", "bob"}), false, {}},
        {"bare user", {{"Username", "bob"}}, true, {}},
        {"older one-fingerprint form", {{"Username", "bob"}, {"Fingerprint", "aa"}}, true, {{"aa", ""}}},
        {"the list wins over the single one",
         {{"Username", "bob"}, {"Fingerprint", "aa"}, {"Fingerprints", {{{"Fingerprint", "bb"}, {"Name", "phone"}}}}},
         true,
         {{"bb", "phone"}}},
        {"device order, skipped and odd elements",
         {{"Username", "bob"},
          {"Fingerprints",
           {{{"Fingerprint", "cc"}},
            {{"Name", "no fingerprint"}},
            "not a map",
            {{"Fingerprint", 5}, {"Name", "numeric"}},
            {{"Fingerprint", "aa"}, {"Name", 9}}}}},
         true,
         {{"cc", ""}, {"", "numeric"}, {"aa", ""}}},
        {"a map of fingerprints gives its values",
         {{"Username", "bob"},
          {"Fingerprints", {{"x", {{"Fingerprint", "f1"}}}, {"y", {{"Fingerprint", "f2"}, {"Name", "n2"}}}}}},
         true,
         {{"f1", ""}, {"f2", "n2"}}},
        // A map is a collection too: its member values are the elements.
        {"a lone fingerprint map gives nothing", {{"Username", "bob"}, {"Fingerprints", {{"Fingerprint", "f1"}}}},
         true, {}},
        {"null fingerprints hide the older form", {{"Username", "bob"}, {"Fingerprints", nullptr}, {"Fingerprint", "aa"}},
         true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto user = IAM::decodeUser(c.value);
        // The null check comes first and ends the test on a mismatch, since the lines below use
        // the pointer.
        ASSERT_EQ(user != nullptr, c.decodes);
        if (user) {
            EXPECT_EQ(user->Username, "bob");
            EXPECT_EQ(user->Fingerprints, c.fingerprints);
        }
    }
    // A token of the wrong type is dropped without losing the user or the role.
    auto user = IAM::decodeUser({{"Username", "bob"}, {"Role", "Admin"}, {"Sct", 12}});
    ASSERT_TRUE(user);
    EXPECT_EQ(user->Role, "Admin");
    EXPECT_EQ(user->Sct, "");
}

// Results made from library errors carry no CoAP status, so their code is 0 and the message tells
// what happened.
TEST(IamResult, FactoriesAndModeNames)
{
    // An exception that holds the OK code converts to a success with an empty message.
    auto fromOk = IAM::IAMResult::fromVeltoException(velto::client::VeltoException(VELTO_CLIENT_EC_OK));
    EXPECT_TRUE(fromOk.ok());
    EXPECT_EQ(fromOk.message(), "");

    auto closed = IAM::IAMResult::fromVeltoException(velto::client::VeltoException(VELTO_CLIENT_EC_CLOSED));
    EXPECT_FALSE(closed.ok());
    EXPECT_EQ(closed.statusCode(), 0);
    EXPECT_EQ(closed.message(), velto_client_error_get_message(VELTO_CLIENT_EC_CLOSED));

    // Numbers outside the four named modes, here 0 and 5, must still give a printable name, hence
    // the casts from int.
    const std::vector<std::pair<int, std::string>> names = {{0, "None"},          {1, "Password Open"},
                                                            {2, "Local Open"},    {3, "Password Invite"},
                                                            {4, "Local Initial"}, {5, "None"}};
    for (const auto& [mode, name] : names) {
        EXPECT_EQ(IAM::pairingModeName(static_cast<IAM::PairingMode>(mode)), name) << mode;
    }
}

// print writes its text to standard error and a bare newline to standard output. printError leaves
// standard output alone.
TEST(IamResult, Printers)
{
    struct Case {
        IAM::IAMResult result;
        std::string printErr;
        std::string printOut;
        std::string printErrorErr;
    };
    // print shows the message and the status code where they exist, so a code of 0 is left out.
    // printError is different: it also prints the line for code 0, but stays silent about 2.xx
    // codes, as the case with 205 shows. Messages are escaped in both, so "bad\x1b[2J" cannot
    // clear the terminal.
    const std::vector<Case> cases = {
        {IAM::IAMResult::success(), "Op  succeeded.", "\n", ""},
        {IAM::IAMResult::fromException(std::runtime_error("boom")), "Op  failed. Message: boom\n", "\n",
         "boom\nCoap request failed with status code 0\n"},
        {IAM::IAMResult(false, 404, ""), "Op  failed. Status Code: 404\n", "\n",
         "Coap request failed with status code 404\n"},
        {IAM::IAMResult(false, 403, "no"), "Op  failed. Message: no\n Status Code: 403\n", "\n",
         "no\nCoap request failed with status code 403\n"},
        // Refused for its body or content format: nothing to add.
        {IAM::IAMResult(false, 205, ""), "Op  failed. Status Code: 205\n", "\n", ""},
        {IAM::IAMResult(false, 0, "bad\x1b[2J"), "Op  failed. Message: bad\\e[2J\n", "\n",
         "bad\\e[2J\nCoap request failed with status code 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printErr);
        {
            // Lives in its own block so that it gives the streams back before the second console
            // captures printError separately.
            Console console;
            c.result.print("Op");
            EXPECT_EQ(console.err(), c.printErr);
            EXPECT_EQ(console.out(), c.printOut);
        }
        Console console;
        c.result.printError();
        EXPECT_EQ(console.err(), c.printErrorErr);
        EXPECT_EQ(console.out(), "");
    }
}

// The five writes share one contract: a PUT with a CBOR body, success on 2.04 alone, and failures
// handed back as results.
TEST(IamRequests, WritesSendTheirPathAndCborBody)
{
    using Write = std::function<IAM::IAMResult(IAM::Conn)>;
    struct Case {
        const char* name;
        Write write;
        std::string path;
        std::vector<uint8_t> body;
    };
    // The bodies are given byte by byte: 0xF5 and 0xF4 are true and false, and 0x62, 0x65 and 0x67
    // introduce texts of 2, 5 and 7 bytes.
    const std::vector<Case> cases = {
        {"local open on", [](IAM::Conn c) { return IAM::setLocalOpenPairing(c, true); },
         "/iam/settings/local-open-pairing", bytes({0xF5})},
        {"password open off", [](IAM::Conn c) { return IAM::setPasswordOpenPairing(c, false); },
         "/iam/settings/password-open-pairing", bytes({0xF4})},
        {"friendly name", [](IAM::Conn c) { return IAM::setFriendlyName(c, "Kitchen"); },
         "/iam/device-info/friendly-name", withText(bytes({0x67}), "Kitchen")},
        {"password", [](IAM::Conn c) { return IAM::setUserPassword(c, "bob", "pw"); }, "/iam/users/bob/password",
         withText(bytes({0x62}), "pw")},
        {"role", [](IAM::Conn c) { return IAM::setUserRole(c, "bob", "Admin"); }, "/iam/users/bob/role",
         withText(bytes({0x65}), "Admin")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only 2.04 is success; other 2.xx answers fail with their code.
        for (uint16_t status : {204, 205, 201, 403}) {
            auto conn = device();
            conn->answerEmpty(status);
            auto result = c.write(conn);
            EXPECT_EQ(result.ok(), status == 204) << status;
            // A success reports 0 and not 204, so callers have to ask ok() before they read
            // anything into the code.
            EXPECT_EQ(result.statusCode(), status == 204 ? 0 : status);
            ASSERT_EQ(conn->requests.size(), 1u);
            EXPECT_EQ(conn->requests[0].method, "PUT");
            EXPECT_EQ(conn->requests[0].path, c.path);
            EXPECT_EQ(conn->requests[0].contentFormat, 60);
            // Checked for the refused statuses too, since what is sent does not depend on the
            // answer.
            EXPECT_EQ(conn->requests[0].body, c.body);
        }
        auto conn = device();
        // A connection lost during the wait becomes a failed result with the library's message; no
        // exception leaves the write.
        conn->failWait(VELTO_CLIENT_EC_CLOSED);
        auto failed = c.write(conn);
        EXPECT_FALSE(failed.ok());
        EXPECT_EQ(failed.statusCode(), 0);
        EXPECT_EQ(failed.message(), velto_client_error_get_message(VELTO_CLIENT_EC_CLOSED));
    }
}

// Four answers in turn on one connection, each queued just before its call. The user pointer is
// null whenever the result is not ok.
TEST(IamRequests, GetMe)
{
    auto conn = device();
    conn->answer(205, {{"Username", "bob"}, {"Role", "Admin"}, {"Sct", "s1"}});
    auto [ok, user] = IAM::getMe(conn);
    EXPECT_TRUE(ok.ok());
    ASSERT_TRUE(user);
    EXPECT_EQ(user->Role, "Admin");
    EXPECT_EQ(conn->requests[0].method, "GET");
    EXPECT_EQ(conn->requests[0].path, "/iam/me");
    // A GET carries no payload, so nothing may be recorded as its body.
    EXPECT_TRUE(conn->requests[0].body.empty());

    conn->answerEmpty(404);
    auto [notFound, none] = IAM::getMe(conn);
    EXPECT_FALSE(notFound.ok());
    EXPECT_EQ(notFound.statusCode(), 404);
    EXPECT_EQ(notFound.message(), "");
    EXPECT_FALSE(none);

    // A well-formed map without a username is a failure that keeps the status 205. Printed by
    // printError, such a result adds no line.
    conn->answer(205, {{"Role", "Admin"}});
    auto [noName, noUser] = IAM::getMe(conn);
    EXPECT_FALSE(noName.ok());
    EXPECT_EQ(noName.statusCode(), 205);
    EXPECT_FALSE(noUser);

    conn->failWait(VELTO_CLIENT_EC_CLOSED);
    auto [lost, lostUser] = IAM::getMe(conn);
    EXPECT_FALSE(lost.ok());
    EXPECT_EQ(lost.statusCode(), 0);
    EXPECT_EQ(lost.message(), velto_client_error_get_message(VELTO_CLIENT_EC_CLOSED));
    EXPECT_FALSE(lostUser);
}

// A body that is not valid CBOR makes getMe throw, whereas a failed wait or an unusable map comes
// back as a result. Callers have to be ready for both.
TEST(IamRequests, MalformedUserAnswersReachTheCaller)
{
    // Round brackets matter: braces would make a vector of two elements. 0x81 opens an array of
    // one element, and the null added below completes the innermost, so the bytes are well-formed
    // CBOR and it is their depth that must be refused.
    std::vector<uint8_t> deep(100000, 0x81);  // arrays nested far past any real answer
    deep.push_back(0xF6);
    std::vector<uint8_t> twoItems = cbor({{"Username", "bob"}});
    // A second item after a complete map: the decoder has to use up the whole payload, not stop
    // after the first value.
    twoItems.push_back(0xF6);
    // The short payloads are a break code with nothing to end, no bytes at all, and a map whose
    // first key announces one letter that does not follow.
    for (const auto& payload : {bytes({0xFF}), bytes({}), twoItems, bytes({0xA1, 0x61}), deep}) {
        auto conn = device();
        conn->answerBytes(205, payload);
        EXPECT_THROW(IAM::getMe(conn), std::exception) << payload.size();
    }
}

// These two reads accept an answer just when it has status 205 and content format 60 together, and
// return a null pointer otherwise.
TEST(IamRequests, PairingInfoAndSettingsNeedCbor)
{
    struct Case {
        uint16_t status;
        int contentFormat;
        bool ok;
    };
    // The bodies are good CBOR throughout, so in the failing cases the status or the content
    // format is the sole reason for the refusal.
    const std::vector<Case> cases = {{205, 60, true}, {205, 42, false}, {205, -1, false}, {204, 60, false},
                                     {404, 60, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.contentFormat));
        auto conn = device();
        // One answer for each of the two calls below, in the order they are made.
        conn->answer(c.status, {{"ProductId", "pr-1"}, {"Modes", {"LocalOpen"}}}, c.contentFormat);
        conn->answer(c.status, {{"PasswordOpenPassword", "pw"}}, c.contentFormat);
        auto [infoResult, info] = IAM::getPairingInfo(conn);
        auto [settingsResult, settings] = IAM::getSettings(conn);
        EXPECT_EQ(infoResult.ok(), c.ok);
        EXPECT_EQ(settingsResult.ok(), c.ok);
        EXPECT_EQ(info != nullptr, c.ok);
        EXPECT_EQ(settings != nullptr, c.ok);
        // A refused format reports 205, the status that did arrive, so callers cannot tell success
        // from the code alone.
        EXPECT_EQ(infoResult.statusCode(), c.ok ? 0 : c.status);
        if (c.ok) {
            EXPECT_EQ(info->ProductId, "pr-1");
            EXPECT_EQ(settings->PasswordOpenPassword, "pw");
        } else {
            Console console;
            infoResult.printError();
            // Of the refused cases, 404 is the one that prints its code; for 204 and 205 the
            // printer stays silent.
            EXPECT_EQ(console.err(), c.status == 205 || c.status == 204
                                         ? ""
                                         : "Coap request failed with status code " + std::to_string(c.status) + "\n");
        }
        EXPECT_EQ(conn->requests[0].path, "/iam/pairing");
        EXPECT_EQ(conn->requests[1].path, "/iam/settings");
    }

    // Malformed bodies and failed waits become results here.
    auto conn = device();
    // The same kind of body that makes getMe throw ends up in a failed result here, with code 0
    // because the parser and not the device refused it.
    conn->answerBytes(205, bytes({0xFF}));
    conn->failWait(VELTO_CLIENT_EC_STOPPED);
    auto [malformed, noInfo] = IAM::getPairingInfo(conn);
    EXPECT_FALSE(malformed.ok());
    EXPECT_EQ(malformed.statusCode(), 0);
    // The text comes from the JSON library, so the test asks for some message without fixing its
    // wording.
    EXPECT_NE(malformed.message(), "");
    auto [stopped, noSettings] = IAM::getSettings(conn);
    EXPECT_EQ(stopped.message(), velto_client_error_get_message(VELTO_CLIENT_EC_STOPPED));
    EXPECT_FALSE(noInfo);
    EXPECT_FALSE(noSettings);
}

// Users and roles are listed by functions with the same signature and the same rules, so both run
// through one script.
TEST(IamRequests, Lists)
{
    using List = std::function<std::pair<IAM::IAMResult, std::set<std::string>>(IAM::Conn)>;
    const std::vector<std::pair<List, std::string>> lists = {{&IAM::listUsers, "/iam/users"},
                                                             {&IAM::listRoles, "/iam/roles"}};
    for (const auto& [list, path] : lists) {
        SCOPED_TRACE(path);
        auto conn = device();
        // The set drops the second "b" and sorts by byte value, which puts the capital "B" before
        // "a".
        conn->answer(205, {"b", "a", "b", "B"});
        conn->answer(205, json::array());
        // A map is accepted as a collection: its values are listed and its keys k1 and k2 are
        // ignored.
        conn->answer(205, {{"k1", "x"}, {"k2", "y"}});
        // Carries a readable body on purpose, so the empty set below shows that the body of a
        // refused answer is not used.
        conn->answer(403, {"a"});
        auto [sorted, names] = list(conn);
        EXPECT_TRUE(sorted.ok());
        EXPECT_EQ(names, (std::set<std::string>{"B", "a", "b"}));
        auto [empty, none] = list(conn);
        EXPECT_TRUE(empty.ok());
        EXPECT_TRUE(none.empty());
        EXPECT_EQ(list(conn).second, (std::set<std::string>{"x", "y"}));
        auto [denied, hidden] = list(conn);
        EXPECT_FALSE(denied.ok());
        EXPECT_EQ(denied.statusCode(), 403);
        EXPECT_TRUE(hidden.empty());
        EXPECT_EQ(conn->requests[0].path, path);

        // The four earlier answers are used up by now, so this one serves the next call. One
        // element of another type makes the whole list throw; the texts before it are not
        // returned.
        conn->answer(205, {"a", 1});
        EXPECT_THROW(list(conn), nlohmann::json::type_error);
        // Announces two texts but ends after the first, "a", so the parser fails partway through
        // the array.
        conn->answerBytes(205, bytes({0x82, 0x61, 'a'}));
        EXPECT_THROW(list(conn), nlohmann::json::parse_error);
        // In contrast to a bad body, a failed wait does not throw here but gives a failed result
        // with an empty set.
        conn->failWait(VELTO_CLIENT_EC_CLOSED);
        auto [lost, nothing] = list(conn);
        EXPECT_FALSE(lost.ok());
        EXPECT_TRUE(nothing.empty());
    }
}

// Five answers are queued up front and used by five calls in the same order, so moving a call
// changes which case it tests.
TEST(IamRequests, CreateUser)
{
    auto conn = device();
    conn->answer(201, {{"Username", "x"}, {"Sct", "s"}});
    conn->answerEmpty(201);
    // A map without Username: the creation counts as successful because of the 2.01, but the user
    // pointer is null. Callers must check it even when the result is ok.
    conn->answer(201, {{"Name", "x"}});
    conn->answerEmpty(409);
    conn->failWait(VELTO_CLIENT_EC_CLOSED);

    auto [created, user] = IAM::createUser(conn, "x");
    EXPECT_TRUE(created.ok());
    ASSERT_TRUE(user);
    EXPECT_EQ(user->Sct, "s");
    EXPECT_EQ(conn->requests[0].method, "POST");
    EXPECT_EQ(conn->requests[0].path, "/iam/users");
    EXPECT_EQ(conn->requests[0].contentFormat, 60);
    // The map {"Username": "x"} byte by byte: 0xA1 opens a map of one pair, 0x68 a text of 8
    // bytes, and 0x61 a text of one. The hex escape ends before the x, which is not a hex digit.
    EXPECT_EQ(conn->requests[0].body, withText(withText(bytes({0xA1, 0x68}), "Username"), "\x61x"));

    EXPECT_THROW(IAM::createUser(conn, "x"), nlohmann::json::parse_error);  // 2.01 with no body
    auto [noUserOk, noUser] = IAM::createUser(conn, "x");
    EXPECT_TRUE(noUserOk.ok());
    EXPECT_FALSE(noUser);
    auto [conflict, none] = IAM::createUser(conn, "x");
    EXPECT_EQ(conflict.statusCode(), 409);
    // A failed wait leaves createUser as the library's exception, while the list and write
    // requests turn it into a result.
    EXPECT_THROW(IAM::createUser(conn, "x"), velto::client::VeltoException);
}

// Functions that put a username into the path check it first and return a failed result, so an
// unsuitable name is not sent in any form.
TEST(IamRequests, UsernamesThatWouldChangeThePathAreRefused)
{
    // Separators such as / ? and # would change the path, and so could an encoded one: "a%2Fb" may
    // be decoded to "a/b" on the other side. Capitals, spaces and the empty name are refused too.
    for (std::string name : {"a/b", "../admin", "x?y", "a#b", "a%2Fb", "Bob", "a b", ""}) {
        SCOPED_TRACE(name);
        // No answers are scripted, since none of the three calls may get as far as sending.
        auto conn = device();
        auto [get, user] = IAM::getUser(conn, name);
        auto role = IAM::setUserRole(conn, name, "Admin");
        auto password = IAM::setUserPassword(conn, name, "pw");
        for (const auto& result : {get, role, password}) {
            EXPECT_FALSE(result.ok());
            EXPECT_NE(result.message().find("Invalid username"), std::string::npos);
        }
        EXPECT_FALSE(user);
        EXPECT_TRUE(conn->requests.empty());
    }
    // Small letters, digits, hyphen, dot and underscore are accepted and appear in the path
    // unchanged.
    auto conn = device();
    conn->answer(205, {{"Username", "a-b.c_9"}});
    EXPECT_TRUE(IAM::getUser(conn, "a-b.c_9").first.ok());
    EXPECT_EQ(conn->requests[0].path, "/iam/users/a-b.c_9");
}
