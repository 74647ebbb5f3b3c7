/*
 * Checks with tables how a pairing string is split at commas and turned into a map of keys and
 * values.
 */
#include "pairing.h"

#include <gtest/gtest.h>

namespace {

using Fields = std::vector<std::string>;
using Items = std::map<std::string, std::string>;

// A separator at the end adds no field, so "a," gives one field and "," gives one empty field.
TEST(SplitString, Table)
{
    struct Case {
        std::string text;
        Fields fields;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"a,", {"a"}},
        {",", {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitString(c.text, ','), c.fields) << "'" << c.text << "'";
    }
}

// The last value of a repeated key wins, and keys without a value are dropped. A second equals
// sign ends the value.
TEST(ParsePairingString, Table)
{
    struct Case {
        std::string text;
        Items items;
    } cases[] = {
        {"p=pr-1,d=de-1,u=alice,pwd=secret,sct=tok",
         {{"p", "pr-1"}, {"d", "de-1"}, {"u", "alice"}, {"pwd", "secret"}, {"sct", "tok"}}},
        {"p=first,p=second", {{"p", "second"}}},
        {"p=,d=de-1", {{"d", "de-1"}}},
        {"p,d=de-1", {{"d", "de-1"}}},
        {"pwd=a=b", {{"pwd", "a"}}},
        {" p=x", {{" p", "x"}}},
        {"P=x,extra=1", {{"P", "x"}, {"extra", "1"}}},
        {"", {}},
        {",,", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsePairingString(c.text), c.items) << "'" << c.text << "'";
    }
}

} // namespace
