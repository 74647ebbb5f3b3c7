// The option parser on well-formed command lines; its refusals end the
// process and are covered by the program's command-line test.

#include <common/option_parser.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Each name list ends with NULL. "init" and "idle-timeout" share their first letter, so an
// abbreviation needs at least two letters to pick one.
const char* const initNames[] = {"init", NULL};
const char* const idleNames[] = {"idle-timeout", NULL};
const char* const homeNames[] = {"home-dir", NULL};
const char* const helpNames[] = {"help", NULL};
const char* const flowNames[] = {"limit-flows", NULL};

// The entry with id 0 ends the table, so no real option can use that id; the parsed result ends
// the same way.
const option_entry table[] = {
    {1, 0, "h", helpNames},
    {2, OPTION_FLAG_ARGUMENT, "H", homeNames},
    {3, 0, "", initNames},
    {4, OPTION_FLAG_ARGUMENT, "", idleNames},
    {5, OPTION_FLAG_ARGUMENT | OPTION_FLAG_REPEAT, "", flowNames},
    {0, 0, NULL, NULL},
};

struct Parsed {
    std::vector<std::pair<int, std::string>> options;  // id, argument or "(none)"
    std::vector<std::string> operands;
};

// Runs the parser on a command line and copies the outcome into strings, so that Parsed depends
// neither on args nor on the result freed here.
Parsed parse(std::vector<std::string> args)
{
    // The program name goes in before any pointer is taken, since an insert can move the strings
    // and leave argv pointing at old memory.
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int argc = (int)args.size();
    option_result* result = option_parse(&argc, argv.data(), table);
    Parsed p;
    for (option_result* r = result; r->id != 0; r++) {
        p.options.emplace_back(r->id, r->argument != nullptr ? r->argument : "(none)");
    }
    // The parser lowers argc and moves the operands to the front: "a --init b" leaves argc at 3
    // with a and b after the program name.
    for (int i = 1; i < argc; i++) {
        p.operands.push_back(argv[i]);
    }
    // The shortened argv must still end with a null pointer, as the one given to main does.
    EXPECT_EQ(argv[argc], nullptr);
    free(result);
    return p;
}

TEST(OptionParser, FormsOfOptionsAndOperands)
{
    using O = std::vector<std::pair<int, std::string>>;
    using S = std::vector<std::string>;
    struct Case {
        S args;
        O options;
        S operands;
    };
    // In "-hHdir" h takes no argument, so H follows in the same word and takes the rest, "dir". A
    // lone "-" can be an argument, and after "--" even "--help" is an operand.
    const Case cases[] = {
        {{"--in"}, {{3, "(none)"}}, {}},
        {{"--idle=5"}, {{4, "5"}}, {}},
        {{"--idle-timeout", "5"}, {{4, "5"}}, {}},
        {{"-hHdir"}, {{1, "(none)"}, {2, "dir"}}, {}},
        {{"-H", "-"}, {{2, "-"}}, {}},
        {{"a", "--init", "b", "-H", "x", "c"}, {{3, "(none)"}, {2, "x"}}, {"a", "b", "c"}},
        {{"--init", "--", "--help", "-h"}, {{3, "(none)"}}, {"--help", "-h"}},
        {{"--limit-flows", "a:1", "--limit-flows=b:2"}, {{5, "a:1"}, {5, "b:2"}}, {}},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.options, c.options) << c.args[0];
        EXPECT_EQ(p.operands, c.operands) << c.args[0];
    }
}

TEST(OptionParser, Queries)
{
    // The -H between the two flow options shows that the queries count and index by id, not by
    // position in the result.
    std::vector<std::string> args = {"prog", "--limit-flows", "a:1", "-H", "h", "--limit-flows", "b:2"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int argc = (int)args.size();
    option_result* result = option_parse(&argc, argv.data(), table);
    const char* first = nullptr;
    // The return value is the number of occurrences, while the pointer receives the first
    // argument.
    EXPECT_EQ(option_first_argument(result, 5, &first), 2);
    EXPECT_STREQ(first, "a:1");
    EXPECT_STREQ(option_argument(result, 5, 1), "b:2");
    // Occurrences are numbered from 0, so index 2 is one past the last of two and gives NULL.
    EXPECT_EQ(option_argument(result, 5, 2), nullptr);
    EXPECT_EQ(option_count(result, 1), 0);
    free(result);
}

} // namespace
