/*
 * Asks questions on standard output and reads the answers from standard input. Every prompt goes
 * through one line reader, which separates a fitting answer, one that is too long and the end of
 * input. The number and yes/no questions repeat until an answer is valid, and give up with false
 * only when the input ends. Their variants with and without a default share one function, where a
 * null pointer means no default.
 */
#include "prompt.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// size must be at least 1, as the terminator is always written. An empty line is a fitting answer
// and differs from the end of input, which is reported only if no character came before it; a last
// line without a newline still counts.
static enum prompt_result read_answer(char* buffer, size_t size)
{
    size_t used = 0;
    bool ended = false;
    bool tooLong = false;
    bool any = false;
    for (;;) {
        int c = getchar();
        if (c == EOF) {
            if (!any) {
                buffer[0] = 0;
                return PROMPT_END_OF_INPUT;
            }
            break;
        }
        any = true;
        if (c == '\n') {
            break;
        }
        if (c == 0) {
            tooLong = true;
            break;
        }
        // Once the answer has ended, the remaining characters are read and dropped up to the
        // newline, so they are not taken as the answer to the next question.
        if (ended) {
            continue;
        }
        // The first character outside printable ASCII ends the answer without an error, so "yes"
        // followed by a carriage return reads as "yes".
        if (c < 32 || c > 126) {
            ended = true;
        } else if (used + 1 < size) {
            buffer[used++] = (char)c;
        } else {
            tooLong = true;
            ended = true;
        }
    }
    buffer[used] = 0;
    return tooLong ? PROMPT_TOO_LONG : PROMPT_FIT;
}

// The format's arguments come after size, not directly after the format.
enum prompt_result prompt_line(const char* format, char* buffer, size_t size, ...)
{
    va_list args;
    va_start(args, size);
    vprintf(format, args);
    va_end(args);
    printf(": ");
    // The prompt has no newline, so without the flush it could stay in the buffer while the
    // program waits.
    fflush(stdout);
    return read_answer(buffer, size);
}

bool prompt_nonempty(const char* text, char* buffer, size_t size)
{
    for (;;) {
        // The text goes in as an argument, not as the format, so a percent sign in it is printed
        // as it is.
        enum prompt_result r = prompt_line("%s", buffer, size, text);
        if (r == PROMPT_END_OF_INPUT) {
            return false;
        }
        if (buffer[0] != 0) {
            return true;
        }
    }
}

static bool all_digits(const char* text)
{
    // Empty text passes, so ask_number tests for that separately. Signs and spaces fail here,
    // although strtoull would accept them.
    for (const char* c = text; *c != 0; c++) {
        if (!isdigit((unsigned char)*c)) {
            return false;
        }
    }
    return true;
}

static bool ask_number(const char* text, int maximum, const int* defaultValue, int* value)
{
    // Holds at most 15 digits, which always fit in unsigned long long, so the conversion cannot
    // overflow before the comparison with maximum. Longer input is asked for again.
    char answer[16];
    for (;;) {
        enum prompt_result r;
        if (defaultValue != NULL) {
            r = text != NULL ? prompt_line("%s (default: %i) [0-%d]", answer, sizeof(answer), text, *defaultValue,
                                           maximum)
                             : prompt_line("(default: %i) [0-%d]", answer, sizeof(answer), *defaultValue, maximum);
        } else {
            r = text != NULL ? prompt_line("%s [0-%d]", answer, sizeof(answer), text, maximum)
                             : prompt_line("[0-%d]", answer, sizeof(answer), maximum);
        }
        if (r == PROMPT_END_OF_INPUT) {
            return false;
        }
        if (r != PROMPT_FIT) {
            continue;
        }
        if (answer[0] == 0 && defaultValue != NULL) {
            *value = *defaultValue;
            return true;
        }
        if (answer[0] == 0 || !all_digits(answer)) {
            continue;
        }
        unsigned long long number = strtoull(answer, NULL, 10);
        if (number <= (unsigned long long)maximum) {
            *value = (int)number;
            return true;
        }
    }
}

bool prompt_number(const char* text, int maximum, int* value)
{
    return ask_number(text, maximum, NULL, value);
}

bool prompt_number_default(const char* text, int maximum, int defaultValue, int* value)
{
    return ask_number(text, maximum, &defaultValue, value);
}

static bool ask_yes_no(const char* text, const bool* defaultValue, bool* answer)
{
    // Just enough for "yes" and its terminator; anything longer is reported as too long and asked
    // again.
    char line[4];
    for (;;) {
        enum prompt_result r;
        if (defaultValue != NULL) {
            const char* shown = *defaultValue ? "y" : "n";
            r = text != NULL ? prompt_line("%s (default: %s) [y/n]", line, sizeof(line), text, shown)
                             : prompt_line("(default: %s) [y/n]", line, sizeof(line), shown);
        } else {
            r = text != NULL ? prompt_line("%s [y/n]", line, sizeof(line), text) : prompt_line("[y/n]", line, sizeof(line));
        }
        if (r == PROMPT_END_OF_INPUT) {
            return false;
        }
        if (r != PROMPT_FIT) {
            continue;
        }
        // Lower case is applied first, so "Y" and "YES" match below. An empty line without a
        // default matches nothing and repeats the question.
        for (char* c = line; *c != 0; c++) {
            *c = (char)tolower((unsigned char)*c);
        }
        if (line[0] == 0 && defaultValue != NULL) {
            *answer = *defaultValue;
            return true;
        }
        if (strcmp(line, "y") == 0 || strcmp(line, "yes") == 0) {
            *answer = true;
            return true;
        }
        if (strcmp(line, "n") == 0 || strcmp(line, "no") == 0) {
            *answer = false;
            return true;
        }
    }
}

bool prompt_yes_no(const char* text, bool* answer)
{
    return ask_yes_no(text, NULL, answer);
}

bool prompt_yes_no_default(const char* text, bool defaultValue, bool* answer)
{
    return ask_yes_no(text, &defaultValue, answer);
}

void prompt_report_end_of_input(void)
{
    // The leading line break leaves the prompt's line, which is still open when the input ends.
    printf("\r\nThe input ended before the question was answered.\r\n");
}
