// The IAM records, their JSON files, the policy evaluation and the rate
// limits, without a running device.

#include <modules/iam/vm_iam.h>
#include <modules/iam/vm_iam_change_limit.h>
#include <modules/iam/vm_iam_internal.h>
#include <modules/iam/vm_iam_serializer.h>
#include <modules/iam/vm_iam_token_bucket.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Collects what a vu_logger prints, one entry per call, so that tests can search it. The logger is
// given the address of this object as its user data, so a Log must stay where it was built: a
// copy's logger would still write into the first one.
struct Log {
    std::vector<std::string> lines;
    vu_logger logger{};
    Log() { vu_log_init(&logger, &Log::print, this); }
    static void print(void* userData, int, const char*, const char*, int, const char* fmt, va_list args)
    {
        // A message longer than 1023 characters is cut here, since vsnprintf keeps the last byte
        // for the terminator. A test that looks for text beyond that would not find it.
        char text[1024];
        vsnprintf(text, sizeof(text), fmt, args);
        static_cast<Log*>(userData)->lines.emplace_back(text);
    }
    // Joins the lines with a newline after each, so one find covers the whole log, but a search
    // text cannot match across two messages.
    std::string all() const
    {
        std::string s;
        for (auto& l : lines) {
            s += l + "\n";
        }
        return s;
    }
};

std::string dumpState(vm_iam_state* state)
{
    char* json = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string. If the dump leaves json null, the text is empty and the caller's comparison fails
    // instead of crashing.
    EXPECT_TRUE(vm_iam_serializer_state_dump_json(state, &json));
    std::string text = json != nullptr ? json : "";
    vm_iam_free(json);
    return text;
}

TEST(IamRecords, UsernameRule)
{
    for (const char* good : {"a", "123", "a-b.c_d9"}) {
        vm_iam_user* user = vm_iam_state_create_user(good);
        EXPECT_NE(user, nullptr) << good;
        // The user was not added to a state, so the test still owns it.
        vm_iam_user_free(user);
    }
    // One row for each way to fail: no characters at all, an upper-case letter, a space and a
    // slash. A refused name gives no user, so there is nothing to free.
    for (const char* bad : {"", "Admin", "a b", "a/b"}) {
        EXPECT_EQ(vm_iam_state_create_user(bad), nullptr) << bad;
    }
}

// The single setter works on the first fingerprint of a user that may hold several: a value
// overwrites it, null removes it, and the later entries stay as they are.
TEST(IamRecords, SingleFingerprintSetterAndCopies)
{
    vm_iam_user* user = vm_iam_state_create_user("u");
    EXPECT_FALSE(vm_iam_user_set_fingerprint(user, nullptr)) << "nothing to remove";
    EXPECT_TRUE(vm_iam_user_add_fingerprint(user, "first", "laptop"));
    EXPECT_TRUE(vm_iam_user_add_fingerprint(user, "second", nullptr));
    EXPECT_TRUE(vm_iam_user_set_fingerprint(user, "replaced"));
    // The node after the sentinel is the head of the list, so this reads the entry added first. It
    // relies on the list not being empty.
    vm_iam_user_fingerprint* first = (vm_iam_user_fingerprint*)user->fingerprints.sentinel.next->item;
    EXPECT_STREQ(first->fingerprint, "replaced");
    EXPECT_STREQ(first->name, "laptop") << "the name stays";
    // Removes the entry that `first` points to, so `first` must not be read from here on.
    EXPECT_TRUE(vm_iam_user_set_fingerprint(user, nullptr));
    EXPECT_FALSE(vm_iam_user_has_fingerprint(user, "replaced"));
    EXPECT_TRUE(vm_iam_user_has_fingerprint(user, "second"));

    vm_iam_state* state = vm_iam_state_new();
    vm_iam_state_set_friendly_name(state, "name");
    // The state takes the user over: it is released with the state below and must not be freed on
    // its own.
    vm_iam_state_add_user(state, user);
    vm_iam_state* copy = vm_iam_state_copy(state);
    // Equal JSON stands for equal contents, so this covers the fields that the serializer writes.
    // Both states are freed afterwards, which works only if they share no user.
    EXPECT_EQ(dumpState(copy), dumpState(state));
    vm_iam_state_free(copy);
    vm_iam_state_free(state);
}

// A module record that is only good for the checks that need no device.
struct Module {
    // Zeroed and not passed through vm_iam_init, so it has no mutex, device or state. Functions
    // that lock the module cannot be run on it.
    vm_iam iam{};
    Log log;
    Module()
    {
        // Points into this same object, so a Module must not be copied or moved either.
        iam.logger = &log.logger;
        // These limits repeat the ones vm_iam_init sets. When one changes there, change it here
        // too, or the boundary rows below test a limit the module no longer has.
        iam.maxUsernameLength = 64;
        iam.maxDisplayNameLength = 64;
        iam.minPasswordLength = 4;
        iam.maxPasswordLength = 64;
        iam.maxFcmTokenLength = 1024;
        iam.maxFcmProjectIdLength = 256;
        iam.maxOauthSubjectLength = 64;
        iam.maxSctLength = 64;
        iam.maxUsers = SIZE_MAX;
        iam.maxFriendlyNameLength = 64;
        // Validation looks the users' categories up in this set, so it has to be initialized even
        // though it stays empty.
        vu_string_set_init(&iam.notificationCategories, vm_iam_get_allocator());
    }
    ~Module() { vu_string_set_deinit(&iam.notificationCategories); }
};

// Rows sit on both sides of a limit, which shows that the limits are inclusive: 64 bytes of
// username pass and 65 fail, 4 bytes of password pass and 3 fail. A fingerprint of 63 characters
// fails where 64 pass.
TEST(IamRecords, StateValidationLimits)
{
    struct Case {
        const char* what;
        std::string username;
        const char* password;
        // Empty means that the user gets no fingerprint, not an empty one.
        std::string fingerprint;
        const char* category;
        bool valid;
    };
    const Case cases[] = {
        {"64-byte username", std::string(64, 'u'), nullptr, "", nullptr, true},
        {"65-byte username", std::string(65, 'u'), nullptr, "", nullptr, false},
        {"3-byte password", "u", "abc", "", nullptr, false},
        {"4-byte password", "u", "abcd", "", nullptr, true},
        {"65-byte password", "u", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "", nullptr, false},
        {"63-char fingerprint", "u", nullptr, std::string(63, 'f'), nullptr, false},
        {"64-char fingerprint", "u", nullptr, std::string(64, 'f'), nullptr, true},
        {"a notification category", "u", nullptr, "", "alerts", false},
    };
    for (const Case& c : cases) {
        // A fresh module for each row keeps the log checks below from seeing the lines of an
        // earlier row.
        Module m;
        vm_iam_state* state = vm_iam_state_new();
        vm_iam_user* user = vm_iam_state_create_user(c.username.c_str());
        // Runs for rows without a password too. The null must leave a user that validates, as the
        // 64-byte username row expects.
        vm_iam_state_user_set_password(user, c.password);
        if (!c.fingerprint.empty()) {
            vm_iam_user_add_fingerprint(user, c.fingerprint.c_str(), nullptr);
        }
        if (c.category != nullptr) {
            // Module registers no categories, so whatever name is used here is unknown to it and
            // the state is refused.
            vu_string_set_add(&user->notificationCategories, c.category);
        }
        vm_iam_state_add_user(state, user);
        EXPECT_EQ(vm_iam_validate_state(&m.iam, state), c.valid) << c.what;
        if (c.fingerprint.size() == 63) {
            EXPECT_NE(m.log.all().find("fingerprint: invalid"), std::string::npos);
        }
        if (c.category != nullptr) {
            EXPECT_TRUE(m.log.lines.empty()) << "categories fail without a log line";
        }
        vm_iam_state_free(state);
    }
    Module m;
    vm_iam_state* state = vm_iam_state_new();
    // The password for open pairing belongs to the state and not to a user, yet the same minimum
    // of 4 applies. The second call replaces the first value, so one state shows both outcomes.
    vm_iam_state_set_password_open_password(state, "abc");
    EXPECT_FALSE(vm_iam_validate_state(&m.iam, state));
    vm_iam_state_set_password_open_password(state, "abcd");
    EXPECT_TRUE(vm_iam_validate_state(&m.iam, state));
    vm_iam_state_free(state);
}

vm_iam_configuration* loadConfig(const std::string& json, Log& log, bool* ok)
{
    // The configuration is returned even when loading fails, with the outcome in `ok`, so the
    // caller has to free it in both cases.
    vm_iam_configuration* conf = vm_iam_configuration_new();
    *ok = vm_iam_serializer_configuration_load_json(conf, json.c_str(), &log.logger);
    return conf;
}

// Loading and logging are checked separately, because they do not go together: the lower-case
// effect fails without a line, while an unpaired role given as a number logs a line and still
// loads.
TEST(IamFiles, ConfigurationDocuments)
{
    struct Case {
        const char* what;
        std::string json;
        bool loads;
        const char* logLine;  // expected in the log, or nullptr for none
    };
    // A raw string, so the quotes need no escapes. The ${...} part is plain text here and has to
    // survive loading and dumping unresolved.
    const std::string policy =
        R"({"Id":"P","Statements":[{"Effect":"Allow","Actions":["A:B"],"Conditions":[{"StringEquals":{"IAM:Username":["${Connection:Username}"]}}]}]})";
    const Case cases[] = {
        {"lower-case version", R"({"version":1,"Policies":[],"Roles":[],"Config":{}})", true, nullptr},
        {"effect in lower case", R"({"Version":1,"Policies":[{"Id":"P","Statements":[{"Effect":"allow","Actions":[]}]}],"Roles":[],"Config":{}})",
         false, nullptr},
        {"unpaired role as a number", R"({"Version":1,"Policies":[],"Roles":[],"Config":{"UnpairedRole":3}})", true,
         "Config.UnpairedRole has the wrong format."},
        {"version 2", R"({"Version":2,"Policies":[],"Roles":[],"Config":{}})", false,
         "Unsupported iam config version. Version 2 is not supported"},
        {"no config", R"({"Version":1,"Policies":[],"Roles":[]})", false, "Missing config"},
        {"not an object", "[]", false, "Invalid IAM root format"},
        {"a condition", R"({"Version":1,"Policies":[)" + policy + R"(],"Roles":[{"Id":"R","Policies":["P",3]}],"Config":{"UnpairedRole":"R"}})",
         true, nullptr},
    };
    for (const Case& c : cases) {
        Log log;
        bool ok = false;
        vm_iam_configuration* conf = loadConfig(c.json, log, &ok);
        EXPECT_EQ(ok, c.loads) << c.what;
        if (c.logLine != nullptr) {
            EXPECT_NE(log.all().find(c.logLine), std::string::npos) << c.what << ": " << log.all();
        } else {
            // A null logLine demands an empty log; it does not mean that the log is left
            // unchecked.
            EXPECT_TRUE(log.lines.empty()) << c.what << ": " << log.all();
        }
        if (ok) {
            // Written back unformatted, the document reads the same again.
            char* json = nullptr;
            // ASSERT, because json becomes a std::string a few lines down and that must not be
            // built from null.
            ASSERT_TRUE(vm_iam_serializer_configuration_dump_json(conf, &json));
            Log again;
            bool reloaded = false;
            vm_iam_configuration* second = loadConfig(json, again, &reloaded);
            EXPECT_TRUE(reloaded) << json;
            char* json2 = nullptr;
            vm_iam_serializer_configuration_dump_json(second, &json2);
            // Compares the first dump with the second and not with the input, whose spelling the
            // dump need not repeat, as with the lower-case version key.
            EXPECT_STREQ(json, json2);
            vm_iam_free(json);
            vm_iam_free(json2);
            vm_iam_configuration_free(second);
        }
        vm_iam_configuration_free(conf);
    }
}

TEST(IamFiles, StateDocuments)
{
    Log log;
    vm_iam_state* empty = vm_iam_state_new();
    // The flags are written out even when false, and Users even when empty, while unset texts such
    // as the friendly name are left out.
    EXPECT_EQ(dumpState(empty),
              R"({"Version":2,"LocalOpenPairing":false,"PasswordOpenPairing":false,"PasswordInvitePairing":false,"LocalInitialPairing":false,"Users":[]})");
    vm_iam_state_free(empty);

    vm_iam_state* v1 = vm_iam_state_new();
    // An old document is read and then written as version 2. Alice has both the single Fingerprint
    // and the list: the single one, ab, is kept and cd is not. Bob is dropped for his upper-case
    // letter without failing the load.
    ASSERT_TRUE(vm_iam_serializer_state_load_json(
        v1,
        R"({"Version":1,"LocalOpenPairing":"true","Users":[{"Username":"alice","Fingerprint":"ab","Fingerprints":[{"Fingerprint":"cd"}]},{"Username":"Bob"}]})",
        &log.logger));
    EXPECT_FALSE(v1->localOpenPairing) << "a string is not a bool";
    EXPECT_EQ(dumpState(v1),
              R"({"Version":2,"LocalOpenPairing":false,"PasswordOpenPairing":false,"PasswordInvitePairing":false,"LocalInitialPairing":false,"Users":[{"Username":"alice","Fingerprints":[{"Fingerprint":"ab"}]}]})");
    vm_iam_state_free(v1);

    vm_iam_state* v3 = vm_iam_state_new();
    EXPECT_FALSE(vm_iam_serializer_state_load_json(v3, R"({"Version":3})", &log.logger));
    // The log still holds what the version 1 document printed, so this searches for the message
    // instead of counting lines.
    EXPECT_NE(log.all().find("Unsupported IAM state version: 3"), std::string::npos);
    vm_iam_state_free(v3);
}

// The state file holds passwords: a parse error names the byte offset and
// never echoes the text that follows it.
TEST(IamFiles, ParseErrorShowsTheOffsetNotTheText)
{
    Log log;
    vm_iam_state* state = vm_iam_state_new();
    // The comma after the password is missing, so the parser has read the password and stops just
    // before "Users". Both texts are near the error and could end up in a careless message.
    const char* broken = R"({"Version":2,"OpenPairingPassword":"hunter22secret" "Users":[]})";
    EXPECT_FALSE(vm_iam_serializer_state_load_json(state, broken, &log.logger));
    // ASSERT, because the next line indexes the first entry. One line exactly also means that no
    // second message can carry the text.
    ASSERT_EQ(log.lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(log.lines[0].rfind("JSON parse error: byte offset ", 0), 0u) << log.lines[0];
    EXPECT_EQ(log.all().find("hunter22"), std::string::npos);
    EXPECT_EQ(log.all().find("Users"), std::string::npos);
    vm_iam_state_free(state);
}

// Policy evaluation over attribute maps, through the statement and condition
// evaluators.
struct Attributes {
    vu_string_map map{};
    // The map must be initialized before the first insert and is released by the destructor. A
    // copied object would release the same map twice.
    Attributes(std::initializer_list<std::pair<const char*, const char*>> items)
    {
        vu_string_map_init(&map, vm_iam_get_allocator());
        for (auto& [k, v] : items) {
            vu_string_map_insert(&map, k, v);
        }
    }
    ~Attributes() { vu_string_map_deinit(&map); }
};

TEST(IamDecisions, ConditionOperators)
{
    struct Case {
        vm_iam_condition_operator op;
        const char* attribute;  // nullptr: the request lacks the attribute
        std::vector<const char*> values;
        vm_iam_condition_result expected;
    };
    const auto M = VM_IAM_CONDITION_RESULT_MATCH, N = VM_IAM_CONDITION_RESULT_NO_MATCH,
               E = VM_IAM_CONDITION_RESULT_ERROR;
    // One listed value that satisfies the operator is enough, so "not equals" for bob against bob
    // and alice matches through alice. Numbers are compared by value: 5 is less than 10, though it
    // sorts after it as text. An empty text counts as 0 and a leading space is skipped, but the
    // trailing x of 5x is an error. nan differs from itself, as in IEEE arithmetic.
    const Case cases[] = {
        {VM_IAM_CONDITION_OPERATOR_STRING_EQUALS, "bob", {"alice", "bob"}, M},
        {VM_IAM_CONDITION_OPERATOR_STRING_EQUALS, nullptr, {"bob"}, N},
        {VM_IAM_CONDITION_OPERATOR_STRING_NOT_EQUALS, "bob", {"bob", "alice"}, M},
        {VM_IAM_CONDITION_OPERATOR_STRING_EQUALS, "bob", {"${Me}"}, M},
        {VM_IAM_CONDITION_OPERATOR_STRING_EQUALS, "bob", {"${Missing}"}, N},
        {VM_IAM_CONDITION_OPERATOR_NUMERIC_LESS_THAN, "5", {"10"}, M},
        {VM_IAM_CONDITION_OPERATOR_NUMERIC_LESS_THAN, "5x", {"10"}, E},
        {VM_IAM_CONDITION_OPERATOR_NUMERIC_EQUALS, "", {"0"}, M},
        {VM_IAM_CONDITION_OPERATOR_NUMERIC_GREATER_THAN_EQUALS, " 7", {"7"}, M},
        {VM_IAM_CONDITION_OPERATOR_NUMERIC_NOT_EQUALS, "nan", {"nan"}, M},
        {VM_IAM_CONDITION_OPERATOR_BOOL, "true", {"true"}, M},
        {VM_IAM_CONDITION_OPERATOR_BOOL, "TRUE", {"true"}, E},
        {9, "x", {"x"}, E},
    };
    for (const Case& c : cases) {
        vm_iam_configuration* conf = vm_iam_configuration_new();
        vm_iam_policy* policy = vm_iam_configuration_policy_new("p");
        vm_iam_statement* s = vm_iam_configuration_policy_create_statement(policy, VM_IAM_EFFECT_ALLOW);
        // The condition belongs to the statement and the statement to the policy, so freeing the
        // policy below releases all three. The policy is not added to conf, which is why both are
        // freed.
        vm_iam_condition* condition = vm_iam_configuration_statement_create_condition(s, c.op, "Key");
        for (const char* v : c.values) {
            vm_iam_configuration_condition_add_value(condition, v);
        }
        // "Me" is present in either case, so ${Me} resolves to bob while ${Missing} has nothing to
        // resolve to. Both arms are temporaries that C++17 builds directly in the variable, so no
        // copy of the map is made.
        Attributes attributes = c.attribute != nullptr ? Attributes{{"Key", c.attribute}, {"Me", "bob"}}
                                                       : Attributes{{"Me", "bob"}};
        EXPECT_EQ(vm_iam_condition_evaluate(condition, &attributes.map), c.expected)
            << vm_iam_condition_operator_name(c.op) << " " << (c.attribute ? c.attribute : "(none)");
        vm_iam_policy_free(policy);
        vm_iam_configuration_free(conf);
    }
}

TEST(IamDecisions, DenyAndErrorAreFinal)
{
    struct Case {
        // The outer list holds policies in the order they are evaluated, the inner one the effects
        // of a policy's statements.
        std::vector<std::vector<vm_iam_effect>> policies;  // statements for action "A" per policy
        vm_iam_effect expected;
    };
    const Case cases[] = {
        {{}, VM_IAM_EFFECT_NO_MATCH},
        {{{VM_IAM_EFFECT_ALLOW}}, VM_IAM_EFFECT_ALLOW},
        {{{VM_IAM_EFFECT_ALLOW, VM_IAM_EFFECT_DENY}}, VM_IAM_EFFECT_DENY},
        {{{VM_IAM_EFFECT_DENY, VM_IAM_EFFECT_ALLOW}}, VM_IAM_EFFECT_DENY},
        {{{VM_IAM_EFFECT_ALLOW}, {VM_IAM_EFFECT_DENY}}, VM_IAM_EFFECT_DENY},
        {{{VM_IAM_EFFECT_DENY}, {VM_IAM_EFFECT_ALLOW}}, VM_IAM_EFFECT_DENY},
    };
    for (const Case& c : cases) {
        // Carried from one policy to the next, so it lives outside the inner loop. The row without
        // policies leaves it at this start value.
        vm_iam_effect result = VM_IAM_EFFECT_NO_MATCH;
        Attributes attributes{};
        for (const auto& statements : c.policies) {
            vm_iam_policy* policy = vm_iam_configuration_policy_new("p");
            for (vm_iam_effect e : statements) {
                vm_iam_configuration_statement_add_action(vm_iam_configuration_policy_create_statement(policy, e),
                                                          "A");
            }
            // A statement for another action never matches.
            vm_iam_configuration_statement_add_action(
                vm_iam_configuration_policy_create_statement(policy, VM_IAM_EFFECT_DENY), "Other");
            // Reads the result so far and updates it. For {ALLOW}, {DENY} it goes from no match to
            // allow to deny; for {DENY}, {ALLOW} it is deny after the first policy and the later
            // allow does not lift it.
            vm_iam_evaluate_policies(&result, policy, "A", &attributes.map);
            vm_iam_policy_free(policy);
        }
        EXPECT_EQ(result, c.expected);
    }
}

TEST(IamRates, TokenBucketGivesABurstThenOnePerInterval)
{
    // At most 3 tokens, and one more for each 100 ms.
    const vm_iam_token_rate rate = {3, 100};
    struct Step {
        uint64_t now;
        bool taken;     // a token was left
        uint64_t wait;  // after the step: ms until the next token
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // In the third case the takes at 0 empty the bucket. At 150 one token has been earned, at 100,
    // and the 50 ms since then count towards the next, due at 200: the wait is 50. In the last
    // case the next token is due at 600, so at 100 the wait is 600 - 100 = 500.
    const Case cases[] = {
        {"the burst, then nothing until the interval", {{0, true, 0}, {0, true, 0}, {0, true, 100}, {0, false, 100}, {99, false, 1}, {100, true, 100}}},
        {"tokens earned while idle, at most the burst", {{0, true, 0}, {0, true, 0}, {0, true, 100}, {1000, true, 0}, {1000, true, 0}, {1000, true, 100}, {1000, false, 100}}},
        {"part of an interval is kept", {{0, true, 0}, {0, true, 0}, {0, true, 100}, {150, true, 50}, {199, false, 1}, {200, true, 100}}},
        {"a clock that goes back earns nothing", {{500, true, 0}, {500, true, 0}, {500, true, 100}, {100, false, 500}, {600, true, 100}}},
    };
    for (const Case& c : cases) {
        vm_iam_token_bucket bucket;
        vm_iam_token_bucket_fill(&bucket, rate, 0);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& step = c.steps[i];
            // The order matters: refill first credits the time that has passed, take then spends,
            // and the wait is read last, so that it describes the bucket after the step.
            vm_iam_token_bucket_refill(&bucket, rate, step.now);
            EXPECT_EQ(vm_iam_token_bucket_take(&bucket), step.taken) << c.what << ", step " << i;
            EXPECT_EQ(vm_iam_token_bucket_wait(&bucket, rate, step.now), step.wait) << c.what << ", step " << i;
        }
    }
}

// The keys one requester is charged under, each a kind character and a text. Two requesters with a
// pair in common share that pair's allowance.
struct Requester {
    vm_iam_change_keys keys{};
    Requester(std::initializer_list<std::pair<char, std::string>> parts)
    {
        vm_iam_change_keys_init(&keys);
        for (auto& [kind, text] : parts) {
            EXPECT_TRUE(vm_iam_change_keys_add(&keys, kind, text.c_str()));
        }
    }
    ~Requester() { vm_iam_change_keys_deinit(&keys); }
};

// How many changes the requester makes at `now` when it asks `asked` times.
int changes(vm_iam_change_limit* limit, const Requester& r, uint64_t now, int asked = 100)
{
    int made = 0;
    for (int i = 0; i < asked; i++) {
        // Asking spends nothing; only the take below charges the keys. `now` stays the same
        // throughout, so nothing is earned between two rounds, and `asked` must exceed the
        // allowance for the count to show it.
        if (vm_iam_change_limit_allows(limit, &r.keys, now)) {
            vm_iam_change_limit_take(limit, &r.keys, now);
            made++;
        }
    }
    return made;
}

TEST(IamRates, ChangeLimitChargesEveryKeyOfTheRequester)
{
    vm_iam_change_limit limit;
    vm_iam_change_limit_init(&limit);
    const std::string fpA(64, 'a'), fpB(64, 'b');
    // The guests share a username, and three of the requesters share fingerprint A. The admin has
    // neither key in common with them and so must keep a full burst.
    Requester guestOnA{{'u', "guest"}, {'f', fpA}};
    Requester guestOnB{{'u', "guest"}, {'f', fpB}};
    Requester renamedOnA{{'u', "renamed"}, {'f', fpA}};
    Requester unpairedOnA{{'f', fpA}};
    Requester admin{{'u', "admin"}, {'f', std::string(64, 'c')}};

    EXPECT_EQ(changes(&limit, guestOnA, 0), VM_IAM_CHANGE_BURST);
    // The same user with another key, and the same key under another
    // username or none, find the burst used.
    EXPECT_EQ(changes(&limit, guestOnB, 0), 0);
    EXPECT_EQ(changes(&limit, renamedOnA, 0), 0);
    EXPECT_EQ(changes(&limit, unpairedOnA, 0), 0);
    EXPECT_EQ(changes(&limit, admin, 0), VM_IAM_CHANGE_BURST);
    // One more per interval; all of the burst once idle long enough.
    EXPECT_EQ(changes(&limit, guestOnB, VM_IAM_CHANGE_INTERVAL_MS - 1), 0);
    EXPECT_EQ(changes(&limit, guestOnB, VM_IAM_CHANGE_INTERVAL_MS), 1);
    // By then the guest has earned 2 since its last change, fingerprint A 3.
    EXPECT_EQ(changes(&limit, guestOnA, 3 * VM_IAM_CHANGE_INTERVAL_MS), 2);
    // The line above was held to 2 by the username, and both keys paid: fingerprint A had 3 and
    // keeps 3 - 2 = 1, which is what this finds.
    EXPECT_EQ(changes(&limit, unpairedOnA, 3 * VM_IAM_CHANGE_INTERVAL_MS), 1);
    EXPECT_EQ(changes(&limit, admin, 100 * VM_IAM_CHANGE_INTERVAL_MS), VM_IAM_CHANGE_BURST);
    vm_iam_change_limit_deinit(&limit);
}

TEST(IamRates, ChangeLimitTableIsBoundedAndKeepsTheKeysThatMatter)
{
    vm_iam_change_limit limit;
    vm_iam_change_limit_init(&limit);
    Requester flooder{{'f', "flooder"}};
    EXPECT_EQ(changes(&limit, flooder, 0), VM_IAM_CHANGE_BURST);
    // Far more requesters than places within one interval, one change
    // each: the table stays bounded, and the used-up key is the last to give
    // its place, since every newer key is full again before it.
    const uint64_t fullAgain = (uint64_t)VM_IAM_CHANGE_BURST * VM_IAM_CHANGE_INTERVAL_MS;
    // Kept after the loop, because the flooder is asked again at the time of the last newcomer.
    uint64_t now = 0;
    for (int i = 0; i < 4 * VM_IAM_CHANGE_KEYS; i++) {
        // Multiplied before dividing, so the steps are not rounded away. Even the last value stays
        // below one interval, so the flooder earns nothing during the loop.
        now = (uint64_t)i * VM_IAM_CHANGE_INTERVAL_MS / (4 * VM_IAM_CHANGE_KEYS);
        Requester one{{'f', "key" + std::to_string(i)}};
        // One change leaves a newcomer one short of full, so it is full again after a single
        // interval, while the flooder needs the whole burst of intervals.
        EXPECT_EQ(changes(&limit, one, now, 1), 1);
        ASSERT_LE(vm_iam_change_limit_size(&limit), (size_t)VM_IAM_CHANGE_KEYS);
    }
    EXPECT_EQ(vm_iam_change_limit_size(&limit), (size_t)VM_IAM_CHANGE_KEYS);
    // A key that lost its place would count as unknown and get a full burst, so 0 proves that the
    // flooder is still in the table.
    EXPECT_EQ(changes(&limit, flooder, now), 0);
    EXPECT_EQ(changes(&limit, flooder, VM_IAM_CHANGE_INTERVAL_MS), 1);
    // Keys whose buckets are full again are the same as unknown ones: they
    // give their places first, and the flooder, one change short of full,
    // keeps its own.
    Requester late{{'f', "late"}};
    EXPECT_EQ(changes(&limit, late, fullAgain), VM_IAM_CHANGE_BURST);
    // The flooder spent its last change at one interval. From there to fullAgain is one interval
    // less than the burst, hence this count; a forgotten key would be granted the full burst.
    EXPECT_EQ(changes(&limit, flooder, fullAgain), VM_IAM_CHANGE_BURST - 1);
    vm_iam_change_limit_deinit(&limit);
}

} // namespace
