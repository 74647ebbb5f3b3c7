// The menus and questions of the IAM commands, read word by word from
// standard input.
#include "iam_commands.h"

#include "terminal_text.h"

#include <charconv>
#include <iostream>
#include <vector>

namespace IAM {

namespace {

// The word as a number when it is nothing but digits after optional blanks.
bool parseNumber(const std::string& word, int& value)
{
    // A word of blanks only has no start position and is refused before it is dereferenced below.
    size_t start = word.find_first_not_of(" \t");
    if (start == std::string::npos) {
        return false;
    }
    const char* first = word.data() + start;
    const char* last = word.data() + word.size();
    // std::from_chars accepts a leading minus sign, so the first character is checked here: "-1"
    // is refused instead of being read as a number.
    if (*first < '0' || *first > '9') {
        return false;
    }
    auto [end, error] = std::from_chars(first, last, value);
    // Both conditions matter: "3x" parses as 3 but stops before the end, and a value too large for
    // int sets the error.
    return error == std::errc() && end == last;
}

// Passes a failed listing on unchanged; otherwise prints the names in the set's sorted order and
// maps the typed index back to a name. With {"admin", "guest"}, typing 1 gives "guest". Quitting
// gives a failed result carrying the failure text.
std::pair<IAMResult, std::string> pick(const std::pair<IAMResult, std::set<std::string>>& listed,
                                       const std::string& heading, const std::string& prompt,
                                       const std::string& failure)
{
    const auto& [result, names] = listed;
    if (!result.ok()) {
        return {result, ""};
    }
    std::vector<std::string> entries(names.begin(), names.end());
    std::cout << heading << std::endl;
    std::cout << "[q] Quit" << std::endl;
    for (size_t i = 0; i < entries.size(); i++) {
        std::cout << "[" << i << "] " << printable(entries[i]) << std::endl;
    }
    // For an empty list the range is 0 to 0, so promptNumber returns -1 without asking and the
    // caller gets the failure text.
    int choice = promptNumber(prompt, 0, static_cast<int>(entries.size()));
    if (choice < 0) {
        return {IAMResult::fromMessage(failure), ""};
    }
    return {IAMResult::success(), entries[static_cast<size_t>(choice)]};
}

} // namespace

int promptNumber(const std::string& prompt, int low, int end)
{
    // No number can satisfy an empty range, so asking would only repeat the question until the
    // user quits.
    if (low == end) {
        return -1;
    }
    for (;;) {
        std::cout << prompt << std::flush;
        std::string word;
        if (!(std::cin >> word)) {
            std::cerr << "No choice made, quitting." << std::endl;
            return -1;
        }
        if (word == "q") {
            return -1;
        }
        int value = 0;
        if (parseNumber(word, value) && value >= low && value < end) {
            return value;
        }
        // The end is exclusive, so with low 0 and end 3 the user is told "between 0 and 2" and
        // asked again.
        std::cout << word << " is not a number between " << low << " and " << (end - 1) << std::endl;
    }
}

bool yesNo(const std::string& question)
{
    std::cout << question << " [y/n]: " << std::flush;
    char answer = 0;
    // Other characters are skipped until a y or n arrives. The stream check ends the loop at end
    // of input, which then counts as no.
    do {
        std::cin >> answer;
    } while (std::cin.good() && answer != 'y' && answer != 'n');
    return answer == 'y';
}

// When the device has no roles the result is ok but the name is empty, so a caller has to look at
// both before using the role.
std::pair<IAMResult, std::string> pickRole(Conn connection, const std::string& heading)
{
    auto listed = listRoles(connection);
    if (listed.first.ok() && listed.second.empty()) {
        std::cerr << "No roles available" << std::endl;
        return {IAMResult::success(), ""};
    }
    return pick(listed, heading, "Choose a role: ", "Invalid role choice");
}

std::pair<IAMResult, std::string> pickUser(Conn connection, const std::string& heading)
{
    return pick(listUsers(connection), heading, "Choose a user: ", "Invalid user choice");
}

} // namespace IAM
