#pragma once
// Console questions of the first-run initialisation. Every prompt gives
// false when standard input ends before an acceptable answer, so that an
// initialisation never loops on a closed input or takes a default for it.

#include <stdbool.h>
#include <stddef.h>

enum prompt_result {
    PROMPT_FIT = 0,
    PROMPT_TOO_LONG = 1,  // or a NUL character was read
    PROMPT_END_OF_INPUT = 2,
};

enum prompt_result prompt_line(const char* format, char* buffer, size_t size, ...)
    __attribute__((format(printf, 1, 4)));
bool prompt_nonempty(const char* text, char* buffer, size_t size);
bool prompt_number(const char* text, int maximum, int* value);
bool prompt_number_default(const char* text, int maximum, int defaultValue, int* value);
bool prompt_yes_no(const char* text, bool* answer);
bool prompt_yes_no_default(const char* text, bool defaultValue, bool* answer);

// Printed once when an answer is missing because the input ended.
void prompt_report_end_of_input(void);
