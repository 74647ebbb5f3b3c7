// The interactive IAM commands, driven through standard input against a
// scripted connection.
#include "fake_connection.hpp"

#include "iam_commands.h"

#include <gtest/gtest.h>

#include <map>

using nlohmann::json;
using namespace iam_test;

namespace {

// Cases take a fresh connection so that neither leftover answers nor recorded requests carry over
// from the one before.
std::shared_ptr<FakeConnection> device() { return std::make_shared<FakeConnection>(); }

// 10 digits, 26 capitals and 26 small letters make 62 characters, the number the uniformity test
// below counts on.
const std::string kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Returns the rest of the line after the first occurrence of the label. The label has to include
// its padding: "Username:" followed by eight spaces skips the earlier prompt "Username: " and
// finds the line of the summary. A missing label gives a marker that names it, so the failed
// comparison explains itself.
std::string lineAfter(const std::string& text, const std::string& label)
{
    auto start = text.find(label);
    if (start == std::string::npos) {
        return "<missing " + label + ">";
    }
    start += label.size();
    // Without a closing newline, find gives npos and the count becomes huge, which substr cuts
    // down to the end of the text.
    return text.substr(start, text.find('\n', start) - start);
}

} // namespace

// Covers the reading of a menu number word by word: a bad word is reported on standard output and
// the prompt repeats, while q or the end of input gives -1.
TEST(IamPrompts, PromptNumber)
{
    struct Case {
        std::string input;
        // The range includes low and excludes end, so 0 and 3 are announced as "between 0 and 2".
        int low;
        int end;
        int chosen;
        std::string out;
        std::string err;
    };
    // In "3 1" the 3 equals the excluded end, so it is refused, the prompt appears again and 1 is
    // taken. Quitting with q prints no message, but running out of input does, although both
    // return -1. The last case has an empty range, which returns -1 without showing a prompt even
    // though input is waiting.
    const std::vector<Case> cases = {
        {"0", 0, 3, 0, "> ", ""},
        {"2\n", 0, 3, 2, "> ", ""},
        {"3 1", 0, 3, 1, "> 3 is not a number between 0 and 2\n> ", ""},
        {"q 1", 0, 3, -1, "> ", ""},
        {"", 0, 3, -1, "> ", "No choice made, quitting.\n"},
        // A word that is not a number chooses nothing and asks again.
        {"abc", 0, 3, -1, "> abc is not a number between 0 and 2\n> ", "No choice made, quitting.\n"},
        {"abc 1", 0, 3, 1, "> abc is not a number between 0 and 2\n> ", ""},
        {"1x -1 +1 0", 0, 3, 0,
         "> 1x is not a number between 0 and 2\n> -1 is not a number between 0 and 2\n"
         "> +1 is not a number between 0 and 2\n> ",
         ""},
        {"99999999999 2", 0, 3, 2, "> 99999999999 is not a number between 0 and 2\n> ", ""},
        {"1 2", 2, 5, 2, "> 1 is not a number between 2 and 4\n> ", ""},
        {"0", 0, 0, -1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        // Constructed inside the loop so that the capture starts empty and the input starts at its
        // first word for each case.
        Console console(c.input);
        EXPECT_EQ(IAM::promptNumber("> ", c.low, c.end), c.chosen);
        EXPECT_EQ(console.out(), c.out);
        EXPECT_EQ(console.err(), c.err);
    }
}

// Input other than y or n is skipped without a new prompt: "x z y" passes over x and z and answers
// yes, with the question printed once. The end of input counts as no.
TEST(IamPrompts, YesNo)
{
    const std::vector<std::pair<std::string, bool>> cases = {{"y", true},  {"n", false},   {" \n y", true},
                                                             {"x z y", true}, {"x n", false}, {"", false},
                                                             {"x", false}};
    for (const auto& [input, answer] : cases) {
        SCOPED_TRACE("input: " + input);
        Console console(input);
        EXPECT_EQ(IAM::yesNo("Go?"), answer);
        EXPECT_EQ(console.out(), "Go? [y/n]: ");
    }
}

// The number typed refers to the sorted menu, not to the order the device sent: admin is 0, guest
// 1 and owner 2. The escape character in a name from the device must reach the terminal as the
// visible text \e.
TEST(IamPrompts, PickShowsTheSortedMenu)
{
    auto conn = device();
    conn->answer(205, {"owner", "guest", "admin\x1b"});
    Console console("1");
    auto [result, role] = IAM::pickRole(conn, "Pick one");
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(role, "guest");
    EXPECT_EQ(console.out(), "Pick one\n[q] Quit\n[0] admin\\e\n[1] guest\n[2] owner\nChoose a role: ");
    EXPECT_EQ(conn->requests[0].path, "/iam/roles");
}

// The two pickers agree on quitting but differ on an empty list, which is a success with an empty
// name for roles and a failure for users. The blocks end the life of one console before the next
// one takes over the streams.
TEST(IamPrompts, PickFailures)
{
    {
        auto conn = device();
        conn->answer(205, {"guest"});
        Console console("q");
        auto [result, role] = IAM::pickRole(conn, "h");
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.message(), "Invalid role choice");
        EXPECT_EQ(role, "");
    }
    {
        auto conn = device();
        conn->answer(205, {"bob"});
        // Running out of input leads to the same kind of result as q: a message and an empty name.
        Console console("");
        auto [result, user] = IAM::pickUser(conn, "h");
        EXPECT_EQ(result.message(), "Invalid user choice");
        EXPECT_EQ(user, "");
    }
    {
        // No roles: an empty choice that counts as made.
        auto conn = device();
        // Spelled as json::array() because empty braces would not make an empty array.
        conn->answer(205, json::array());
        Console console("");
        auto [result, role] = IAM::pickRole(conn, "h");
        EXPECT_TRUE(result.ok());
        EXPECT_EQ(role, "");
        EXPECT_EQ(console.err(), "No roles available\n");
        EXPECT_EQ(console.out(), "");
    }
    {
        // No users: fails without showing a prompt.
        auto conn = device();
        conn->answer(205, json::array());
        // The 0 is there to be read, so the missing prompt shows that the empty list ends the call
        // before any input is asked for.
        Console console("0");
        auto [result, user] = IAM::pickUser(conn, "h");
        EXPECT_EQ(result.message(), "Invalid user choice");
        EXPECT_EQ(console.out().find("Choose a user"), std::string::npos);
    }
    {
        auto conn = device();
        // The status of the failed list request is handed on to the caller, and no menu is
        // printed.
        conn->answerEmpty(403);
        Console console("0");
        auto [result, user] = IAM::pickUser(conn, "h");
        EXPECT_EQ(result.statusCode(), 403);
        EXPECT_EQ(console.out(), "");
    }
}

// Device texts are printed with their control characters made visible, in names, roles, tokens and
// fingerprints alike.
TEST(IamOutput, UserAndStatusLines)
{
    // The pairs hold the fingerprint first and its name second, but print the other way round:
    // {"aa11", "phone"} gives phone:aa11. Without a name the fingerprint stands alone, as bb22
    // does.
    IAM::User user{"bob", "Admin", "sct1", {{"aa11", "phone"}, {"bb22", ""}}};
    // An unescaped "\x1b[2J" would clear the terminal. Line feed, carriage return and tab have
    // short escapes, while other control characters such as 0x07 and 0x7F are shown in hex.
    IAM::User hostile{"e\x1b[2Jvil", "r\n", "s\t", {{"f\x07", "n\x7f"}}};
    Console console;
    user.print();
    hostile.print();
    IAM::printCoapStatus("/iam/users", 404);
    IAM::printPrivilegesHint();
    EXPECT_EQ(console.out(),
              "Username: bob, Role: Admin, SCT: sct1, Fingerprints: phone:aa11 bb22\n"
              "Username: e\\e[2Jvil, Role: r\\n, SCT: s\\t, Fingerprints: n\\x7F:f\\x07\n"
              "The CoAP request to /iam/users returned response code: 404\n"
              "This is potentially due to insufficient privileges,\n"
              "check the IAM policies file if you are the owner of this device.\n");
}

TEST(IamPassword, FromTheAlphabetAndUniform)
{
    // Length 0 must give an empty password; find_first_not_of then also returns npos, so the same
    // checks hold.
    for (size_t length : {0, 1, 12, 100}) {
        auto password = IAM::randomPassword(length);
        EXPECT_EQ(password.size(), length);
        EXPECT_EQ(password.find_first_not_of(kAlphabet), std::string::npos) << password;
    }
    // Two uniform draws of 12 from 62 characters coincide about once in 3e21 runs, so equal
    // passwords point to a repeated generator state.
    EXPECT_NE(IAM::randomPassword(12), IAM::randomPassword(12));

    // A plain "byte % 62" would give the first eight characters a quarter more
    // than the others; 10000 draws each keeps the noise far below that.
    std::map<char, int> counts;
    // 620000 characters make 10000 of each expected. Since 256 is 4 * 62 + 8, a plain remainder
    // would give the first eight about 12100 and the others about 9700. The standard deviation is
    // about 100, so limits 1000 away catch the first without random failures.
    for (char c : IAM::randomPassword(62 * 10000)) {
        counts[c]++;
    }
    // A character that was not drawn has no entry in the map and would escape the loop below, so
    // the number of entries is checked first.
    ASSERT_EQ(counts.size(), 62u);
    for (const auto& [c, n] : counts) {
        EXPECT_GT(n, 9000) << c;
        EXPECT_LT(n, 11000) << c;
    }
}

// A refusal by the device is explained on standard output, while an answer that cannot be decoded
// or a lost connection is reported on standard error.
TEST(IamCommands, Users)
{
    struct Case {
        const char* name;
        // Queues the answers on the connection before the command runs.
        std::function<void(FakeConnection&)> script;
        bool ok;
        std::string out;
        std::string err;
    };
    // Users are numbered from 1 in the order the device sent them, so bob comes before al\eice.
    // The heading is printed once the status is known to be good and before the body is decoded,
    // which is why the malformed case still shows it. Its bytes 0x82 0x61 announce two texts and
    // end inside the first. Status 403 gets the hint about privileges, 404 just its code.
    const std::vector<Case> cases = {
        {"listed", [](FakeConnection& c) { c.answer(205, {"bob", "al\x1b" "ice"}); }, true,
         "Listing all users on the device ...\n[1] Username: bob\n[2] Username: al\\eice\n", ""},
        {"denied", [](FakeConnection& c) { c.answerEmpty(403); }, false,
         "The request to list users (/iam/users) was denied.\n"
         "This is potentially due to insufficient privileges,\n"
         "check the IAM policies file if you are the owner of this device.\n",
         ""},
        {"other status", [](FakeConnection& c) { c.answerEmpty(404); }, false,
         "The CoAP request to /iam/users returned response code: 404\n", ""},
        {"malformed", [](FakeConnection& c) { c.answerBytes(205, {0x82, 0x61}); }, false,
         "Listing all users on the device ...\n", "Cannot get IAM user list\n"},
        {"not texts", [](FakeConnection& c) { c.answer(205, {1}); }, false, "Listing all users on the device ...\n",
         "Cannot get IAM user list\n"},
        {"lost", [](FakeConnection& c) { c.failWait(VELTO_CLIENT_EC_CLOSED); }, false, "",
         "Cannot get IAM user list\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = device();
        c.script(*conn);
        Console console;
        EXPECT_EQ(IAM::usersCommand(conn), c.ok);
        EXPECT_EQ(console.out(), c.out);
        EXPECT_EQ(console.err(), c.err);
        // at() throws when nothing was sent, so a command that makes no request fails the test
        // instead of reading past the end.
        EXPECT_EQ(conn->requests.at(0).method, "GET");
        EXPECT_EQ(conn->requests.at(0).path, "/iam/users");
    }
}

// Four answers for four commands, one each in the order of the calls. Both output strings collect
// across the calls, so they are compared once at the end.
TEST(IamCommands, RolesAndMe)
{
    auto conn = device();
    conn->answer(205, {"Guest", "Admin"});
    conn->answerEmpty(403);
    conn->answer(205, {{"Username", "bob"}, {"Role", "Admin"}, {"Sct", "s"}});
    conn->answerEmpty(404);
    Console console;
    EXPECT_TRUE(IAM::rolesCommand(conn));
    EXPECT_FALSE(IAM::rolesCommand(conn));
    EXPECT_TRUE(IAM::getMeCommand(conn));
    EXPECT_FALSE(IAM::getMeCommand(conn));
    // Unlike the user list, roles are sorted, so Admin precedes Guest although the device sent it
    // second. A user without fingerprints leaves the label with nothing after it.
    EXPECT_EQ(console.out(), "[1]: Admin\n[2]: Guest\nUsername: bob, Role: Admin, SCT: s, Fingerprints:\n");
    EXPECT_EQ(console.err(), "Coap request failed with status code 403\nCoap request failed with status code 404\n");
}

// Picking a user takes two requests: the list for the menu, then the user that was chosen.
TEST(IamCommands, GetUser)
{
    auto conn = device();
    conn->answer(205, {"bob", "carl"});
    conn->answer(205, {{"Username", "carl"}, {"Role", "Guest"}});
    // Menu numbers start at 0, so 1 is carl, whose name then becomes the last part of the second
    // path.
    Console console("1");
    EXPECT_TRUE(IAM::getUserCommand(conn));
    EXPECT_EQ(conn->requests.at(1).path, "/iam/users/carl");
    EXPECT_NE(console.out().find("Username: carl, Role: Guest"), std::string::npos);

    auto none = device();
    none->answer(205, json::array());
    // Takes the streams over from the console above, which is still alive, and gives them back to
    // it first when the test ends.
    Console quiet("");
    EXPECT_FALSE(IAM::getUserCommand(none));
    // When the choice fails there is no CoAP answer to report, so the status code in the message
    // is 0.
    EXPECT_EQ(quiet.err(), "Invalid user choice\nCoap request failed with status code 0\n");
}

// The command lists the users, lists the roles, asks for confirmation and then writes the role.
// Its answers are queued in that order.
TEST(IamCommands, SetRole)
{
    {
        auto conn = device();
        conn->answer(205, {"bob"}).answer(205, {"Admin", "Guest"}).answerEmpty(204);
        // The words are used up in turn: 0 picks bob, 1 picks Guest from the sorted roles, and y
        // confirms.
        Console console("0 1 y");
        EXPECT_TRUE(IAM::setRoleCommand(conn));
        // Stops the test here if the write is missing, because the lines below index the third
        // request.
        ASSERT_EQ(conn->requests.size(), 3u);
        EXPECT_EQ(conn->requests[2].path, "/iam/users/bob/role");
        EXPECT_EQ(conn->requests[2].body, cbor("Guest"));
        EXPECT_NE(console.out().find("Choose a role to assign to the user bob\n"), std::string::npos);
        EXPECT_NE(console.out().find("Assign the role \"Guest\" to the user \"bob\"?  [y/n]: "), std::string::npos);
        EXPECT_NE(console.out().find("Success. Assigned the role: Guest to the user with the id: bob\n"),
                  std::string::npos);
    }
    {
        // No roles: the empty role is offered, and declining is no failure.
        auto conn = device();
        conn->answer(205, {"bob"}).answer(205, json::array());
        // With no roles there is no menu to answer, so the n is read by the confirmation and not
        // by a role prompt.
        Console console("0 n");
        EXPECT_TRUE(IAM::setRoleCommand(conn));
        // Two requests are the two lists, which shows that declining sends no write.
        EXPECT_EQ(conn->requests.size(), 2u);
        EXPECT_EQ(console.err(), "No roles available\n");
        EXPECT_NE(console.out().find("Assign the role \"\" to the user \"bob\"? "), std::string::npos);
        EXPECT_NE(console.out().find("Action cancelled.\n"), std::string::npos);
    }
    {
        auto conn = device();
        conn->answer(205, {"bob"}).answer(205, {"Admin"}).answerEmpty(403);
        Console console("0 0 y");
        EXPECT_FALSE(IAM::setRoleCommand(conn));
        EXPECT_EQ(console.err(), "Coap request failed with status code 403\n");
    }
}

// A deletion counts as done with 2.02 alone. Declining is a success without a request, and
// quitting the menu is a failure without one.
TEST(IamCommands, DeleteUser)
{
    struct Case {
        const char* name;
        std::string input;
        // The answer to the DELETE; without a value, the command must stop before sending it.
        std::optional<uint16_t> status;
        bool ok;
        // The end of the standard output. Where it is the bare question, nothing was printed there
        // after the user confirmed.
        std::string outTail;
        std::string err;
    };
    // Status 204 returns false yet prints nothing, since the error printer stays silent for 2.xx
    // codes. For 404 the code is reported.
    const std::vector<Case> cases = {
        {"declined", "0 n", std::nullopt, true, "Action cancelled.\n", ""},
        {"accepted", "0 y", 202, true, "Success.\n", ""},
        {"another 2.xx", "0 y", 204, false, "[y/n]: ", ""},
        {"refused", "0 y", 404, false, "[y/n]: ", "Coap request failed with status code 404\n"},
        {"quit", "q", std::nullopt, false, "Choose a user: ", "Invalid user choice\nCoap request failed with status code 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = device();
        conn->answer(205, {"bob"});
        if (c.status) {
            conn->answerEmpty(*c.status);
        }
        Console console(c.input);
        EXPECT_EQ(IAM::deleteUser(conn), c.ok);
        // The user list is always the first request, so the DELETE, where there is one, makes it
        // two.
        EXPECT_EQ(conn->requests.size(), c.status ? 2u : 1u);
        if (c.status) {
            EXPECT_EQ(conn->requests[1].method, "DELETE");
            EXPECT_EQ(conn->requests[1].path, "/iam/users/bob");
        }
        EXPECT_TRUE(console.out().ends_with(c.outTail)) << console.out();
        EXPECT_EQ(console.err(), c.err);
    }

    // A wait that fails during the deletion is turned into a message and false; the exception must
    // not leave the command.
    auto lost = device();
    lost->answer(205, {"bob"}).failWait(VELTO_CLIENT_EC_CLOSED);
    Console console("0 y");
    EXPECT_FALSE(IAM::deleteUser(lost));
    EXPECT_EQ(console.err(), "An unknown error occurred.\n");
}

// The name comes from the device's own list and the user confirms it, yet it must not be put into
// a path: "/iam/users/../settings" would point outside the users.
TEST(IamCommands, DeleteUserRefusesANameThatLeavesTheUsersPath)
{
    auto conn = device();
    conn->answer(205, {"../settings"});
    Console console("0 y");
    EXPECT_FALSE(IAM::deleteUser(conn));
    // The one request is the list, so the refusal comes before the DELETE is sent.
    EXPECT_EQ(conn->requests.size(), 1u);
    EXPECT_NE(console.err().find("Invalid username"), std::string::npos);
}

// Shares the script of the six requests that creating a user takes, so a test can let it succeed
// up to a chosen step.
class CreateUser : public ::testing::Test {
protected:
    std::shared_ptr<FakeConnection> conn = device();

    // Queues the good answers for the first steps requests: role list, creation, role, password,
    // the new user read back, and pairing information. A larger number stops at the end of the
    // script.
    void scriptUntil(size_t steps)
    {
        // The lambdas reach conn through the fixture, so they fill whichever connection it holds
        // at the time of the call.
        std::vector<std::function<void()>> script = {
            [&] { conn->answer(205, {"Admin", "Guest"}); },
            [&] { conn->answer(201, {{"Username", "newbie"}}); },
            [&] { conn->answerEmpty(204); },
            [&] { conn->answerEmpty(204); },
            [&] { conn->answer(205, {{"Username", "newbie"}, {"Role", "Guest"}, {"Sct", "sct1"}}); },
            [&] { conn->answer(205, {{"ProductId", "pr-1"}, {"DeviceId", "de-1"}}); },
        };
        for (size_t i = 0; i < steps && i < script.size(); i++) {
            script[i]();
        }
    }
};

TEST_F(CreateUser, PrintsThePairingString)
{
    scriptUntil(6);
    // The username is read before the role menu, in which 1 stands for Guest.
    Console console("newbie 1");
    ASSERT_TRUE(IAM::createUserCommand(conn));

    // The order matters: role and password are written to a path that exists once the user has
    // been created, and the user is read back after both.
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"GET", "/iam/roles"},        {"POST", "/iam/users"},          {"PUT", "/iam/users/newbie/role"},
        {"PUT", "/iam/users/newbie/password"}, {"GET", "/iam/users/newbie"}, {"GET", "/iam/pairing"}};
    ASSERT_EQ(conn->requests.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(conn->requests[i].method, sent[i].first);
        EXPECT_EQ(conn->requests[i].path, sent[i].second);
    }
    EXPECT_EQ(conn->requests[1].body, cbor({{"Username", "newbie"}}));
    EXPECT_EQ(conn->requests[2].body, cbor("Guest"));

    // The password is random, so the test takes it from the body that was sent and then expects
    // the same text in the summary and in the pairing string.
    auto password = json::from_cbor(conn->requests[3].body).get<std::string>();
    EXPECT_EQ(password.size(), 12u);
    EXPECT_EQ(password.find_first_not_of(kAlphabet), std::string::npos);

    auto out = console.out();
    // The two prompts run together because typed input, with its newline, is not part of the
    // captured output.
    EXPECT_NE(out.find("Choose a username for the new user.\nUsername: Pick a role for the user\n"), std::string::npos);
    EXPECT_NE(out.find("Created a new user in the system\n"), std::string::npos);
    EXPECT_EQ(lineAfter(out, "Username:        "), "newbie");
    EXPECT_EQ(lineAfter(out, "Role:            "), "Guest");
    EXPECT_EQ(lineAfter(out, "SCT:             "), "sct1");
    EXPECT_EQ(lineAfter(out, "Password:        "), password);
    EXPECT_EQ(lineAfter(out, "Pairing String:  "), "p=pr-1,d=de-1,u=newbie,pwd=" + password + ",sct=sct1");
    EXPECT_EQ(console.err(), "");
}

// Reading the roles is the one request made, so leaving the menu creates no user on the device.
TEST_F(CreateUser, QuitRoleMenuSendsNothing)
{
    scriptUntil(1);
    Console console("newbie q");
    EXPECT_FALSE(IAM::createUserCommand(conn));
    EXPECT_EQ(conn->requests.size(), 1u);
    EXPECT_EQ(console.err(), "Invalid role choice\nCoap request failed with status code 0\n");
}

// The name is checked before the role list is fetched, so no answers are scripted and one
// connection serves all the inputs. A capital letter is refused as well, and so is the empty name
// that comes from empty input.
TEST_F(CreateUser, RefusesAUsernameThatWouldChangeThePath)
{
    for (std::string input : {"a/b", "x?role=Admin", "Bob", ""}) {
        SCOPED_TRACE(input);
        Console console(input);
        EXPECT_FALSE(IAM::createUserCommand(conn));
        EXPECT_TRUE(conn->requests.empty());
        EXPECT_NE(console.err().find("Invalid username"), std::string::npos);
    }
}

// The answer after the good ones carries an error, and the command must stop there. With goodSteps
// 3 the roles, the creation and the role succeed, the password gets 400, and four requests are
// recorded.
TEST_F(CreateUser, EachFailingStepStops)
{
    struct Case {
        size_t goodSteps;
        uint16_t status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {1, 409, "Could not create the user newbie\nCoap request failed with status code 409\n"},
        {2, 404, "Could not assign the role Guest to the user newbie\nCoap request failed with status code 404\n"},
        {3, 400, "Could not set password\nCoap request failed with status code 400\n"},
        {4, 404, "Could not retrieve the newly created user\nCoap request failed with status code 404\n"},
        {5, 403, "Coap request failed with status code 403\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.goodSteps);
        // Replaces the fixture's connection, since requests kept from the case before would spoil
        // the count.
        conn = device();
        scriptUntil(c.goodSteps);
        conn->answerEmpty(c.status);
        Console console("newbie 1");
        EXPECT_FALSE(IAM::createUserCommand(conn));
        // No further request follows the failure, so a user created in an earlier step is not
        // deleted again.
        EXPECT_EQ(conn->requests.size(), c.goodSteps + 1);
        EXPECT_EQ(console.err(), c.err);
    }
}

// Both settings are written first. Pairing information and the settings are then read, but just
// when password open pairing was allowed.
TEST(IamCommands, ConfigureOpenPairing)
{
    {
        auto conn = device();
        conn->answerEmpty(204).answerEmpty(204);
        conn->answer(205, {{"ProductId", "pr-1"}, {"DeviceId", "de-1"}});
        conn->answer(205, {{"PasswordOpenPassword", "pw"}, {"PasswordOpenSct", "sct\x1b"}});
        // The first word answers the local question and the second the password one, so here the
        // local setting is turned off and the password setting on.
        Console console("n y");
        EXPECT_TRUE(IAM::configureOpenPairingCommand(conn));
        ASSERT_EQ(conn->requests.size(), 4u);
        EXPECT_EQ(conn->requests[0].path, "/iam/settings/local-open-pairing");
        // In CBOR a boolean is a single byte, 0xF4 for false and 0xF5 for true, and that byte is
        // the whole body.
        EXPECT_EQ(conn->requests[0].body, std::vector<uint8_t>{0xF4});
        EXPECT_EQ(conn->requests[1].path, "/iam/settings/password-open-pairing");
        EXPECT_EQ(conn->requests[1].body, std::vector<uint8_t>{0xF5});
        // This pairing string has no u= part, because it is not tied to one user. The escape
        // character in the token is made visible in both places where the token appears.
        EXPECT_EQ(console.out(),
                  "Configuring open pairing.\nOpen pairing allows users to register themselves in the device.\n"
                  "Allow Local Open Pairing [y/n]: Allow Password Open Pairing [y/n]: "
                  "To pair with the device using the password open pairing method use the following information \n"
                  "# Product Id:                          pr-1\n"
                  "# Device Id:                           de-1\n"
                  "# Password Open Password:              pw\n"
                  "# Password Open Server Connect Token:  sct\\e\n"
                  "# Password Open Pairing String:        p=pr-1,d=de-1,pwd=pw,sct=sct\\e\n");
    }
    {
        // Password open pairing off: nothing after the two settings.
        auto conn = device();
        conn->answerEmpty(204).answerEmpty(204);
        // Refusing password pairing still sends its setting as false; what is left out is the
        // reading and printing afterwards.
        Console console("y n");
        EXPECT_TRUE(IAM::configureOpenPairingCommand(conn));
        EXPECT_EQ(conn->requests.size(), 2u);
        EXPECT_EQ(conn->requests[0].body, std::vector<uint8_t>{0xF5});
        EXPECT_TRUE(console.out().ends_with("Allow Password Open Pairing [y/n]: ")) << console.out();
    }
    // The step that follows goodSteps successes is answered with 403.
    struct Failure {
        size_t goodSteps;
        std::string err;
    };
    // The steps count as 0 for the local setting, 1 for the password setting, 2 for pairing
    // information and 3 for reading the settings, whose failure returns false without a message.
    const std::vector<Failure> failures = {{0, "Set local open pairing  failed. Status Code: 403\n"},
                                           {1, "Set password open pairing  failed. Status Code: 403\n"},
                                           {2, "Get pairing info  failed. Status Code: 403\n"},
                                           {3, ""}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.goodSteps);
        auto conn = device();
        for (size_t i = 0; i < f.goodSteps; i++) {
            // The two writes succeed with an empty 2.04, while reading the pairing information
            // needs a 2.05 with a CBOR map.
            if (i < 2) {
                conn->answerEmpty(204);
            } else {
                conn->answer(205, {{"ProductId", "pr-1"}});
            }
        }
        conn->answerEmpty(403);
        // Both answers are yes because the last two steps are reached just with password pairing
        // allowed.
        Console console("y y");
        EXPECT_FALSE(IAM::configureOpenPairingCommand(conn));
        EXPECT_EQ(conn->requests.size(), f.goodSteps + 1);
        EXPECT_EQ(console.err(), f.err);
    }
}
