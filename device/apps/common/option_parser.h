#pragma once
// A small table-driven command-line parser: grouped short options, long
// options with unambiguous abbreviations, attached or separate arguments,
// repeatable options and operands among the options. Any error in the
// arguments ends the process with a message on standard error.

#define OPTION_FLAG_REPEAT 1
#define OPTION_FLAG_ARGUMENT 2

struct option_entry {
    int id;  // non-zero; 0 ends the table
    int flags;
    const char* shortOptions;
    const char* const* longOptions;  // NULL-terminated
};

struct option_result {
    int id;  // 0 ends the result
    const char* argument;
};

// Afterwards argv holds the program name, the operands in order and NULL, and
// *argc is 1 plus the number of operands. The result is freed with free().
struct option_result* option_parse(int* argc, char** argv, const struct option_entry* table);
int option_count(const struct option_result* result, int id);
int option_first_argument(const struct option_result* result, int id, const char** argument);
const char* option_argument(const struct option_result* result, int id, int n);
