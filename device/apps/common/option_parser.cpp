/*
 * Parses the command line in two passes over argv. The first counts how many results could be
 * needed, so the second can fill a single allocation without growing it. During the second pass
 * operands are moved to the front of argv while options go into the result array, which ends with
 * id 0. The lookup functions then walk that array; its arguments point into the original argument
 * strings, which must outlive it.
 */
#include "option_parser.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const struct option_entry* find_short(const struct option_entry* table, char c)
{
    // c must not be 0, since strchr would then match the terminator of the first option string.
    // Callers ensure this by stopping at the end of the argument.
    for (const struct option_entry* e = table; e->id != 0; e++) {
        if (e->shortOptions != NULL && strchr(e->shortOptions, c) != NULL) {
            return e;
        }
    }
    return NULL;
}

// Callers print their message first. As this never returns, the code after a call can rely on the
// checked condition.
[[noreturn]] void fail(struct option_result* result)
{
    free(result);
    exit(1);
}

bool is_option(const char* arg)
{
    // A lone "-" is an operand and may also be an option's value. "-5" counts as an option, so a
    // negative value must be attached, as in "--name=-5".
    return arg[0] == '-' && arg[1] != 0;
}

// Gives an upper bound, which must never be below what option_parse stores. Separate values need
// no special care, as they do not look like options and are skipped.
size_t count_slots(int argc, char** argv, const struct option_entry* table)
{
    size_t slots = 0;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (!is_option(arg)) {
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            break;
        }
        if (arg[1] == '-') {
            slots++;
            continue;
        }
        const struct option_entry* first = find_short(table, arg[1]);
        if (first != NULL && (first->flags & OPTION_FLAG_ARGUMENT)) {
            slots++;
        } else {
            // In a group such as "-vp80" the value of p is counted like option letters, so 8 or 0
            // may add unused slots if they are in the table.
            for (const char* c = arg + 1; *c != 0; c++) {
                if (find_short(table, *c) != NULL) {
                    slots++;
                }
            }
        }
    }
    return slots;
}

} // namespace

struct option_result* option_parse(int* argc, char** argv, const struct option_entry* table)
{
    const char* program = argv[0];
    size_t slots = count_slots(*argc, argv, table);
    // One slot more than counted holds the end marker, so even a command line without options
    // gives a valid, empty result.
    struct option_result* result = (struct option_result*)calloc(slots + 1, sizeof(struct option_result));
    if (result == NULL) {
        fprintf(stderr, "%s: %s\n", program, strerror(errno));
        exit(1);
    }
    size_t used = 0;
    int operands = 1;
    // Compares ids rather than spellings, so a short and a long form of one option count as a
    // repeat.
    auto occurs = [&](int id) {
        for (size_t k = 0; k < used; k++) {
            if (result[k].id == id) {
                return true;
            }
        }
        return false;
    };
    bool onlyOperands = false;
    for (int i = 1; i < *argc; i++) {
        char* arg = argv[i];
        if (onlyOperands || !is_option(arg)) {
            // At most one operand is stored per argument read, so the write position never
            // overtakes i and no unread argument is lost.
            argv[operands++] = arg;
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            onlyOperands = true;
            continue;
        }
        if (arg[1] == '-') {
            const char* name = arg + 2;
            const char* equals = strchr(name, '=');
            // For "--port=80" the name is "port=80" and the length is 4, which keeps the value out
            // of comparisons and messages.
            int nameLength = equals != NULL ? (int)(equals - name) : (int)strlen(name);
            const struct option_entry* selected = NULL;
            const struct option_entry* prefix = NULL;
            for (const struct option_entry* e = table; e->id != 0 && selected == NULL; e++) {
                for (const char* const* l = e->longOptions; l != NULL && *l != NULL; l++) {
                    // An exact name ends the search and wins over an abbreviation remembered
                    // earlier. A name that is merely a prefix is remembered, and a second such
                    // match ends the process.
                    if ((int)strlen(*l) == nameLength && strncmp(*l, name, nameLength) == 0) {
                        selected = e;
                        break;
                    }
                    if (strncmp(*l, name, nameLength) == 0) {
                        if (prefix != NULL) {
                            fprintf(stderr, "%s: --%.*s: abbreviated option is ambiguous\n", program, nameLength,
                                    name);
                            fail(result);
                        }
                        prefix = e;
                    }
                }
            }
            if (selected == NULL) {
                selected = prefix;
            }
            if (selected == NULL) {
                fprintf(stderr, "%s: --%.*s: unknown option\n", program, nameLength, name);
                fail(result);
            }
            if (!(selected->flags & OPTION_FLAG_REPEAT) && occurs(selected->id)) {
                fprintf(stderr, "%s: --%.*s: option may not be repeated (in any long or short form)\n", program,
                        nameLength, name);
                fail(result);
            }
            const char* value = NULL;
            // An attached value may be empty: "--name=" gives "", not an error. A separate value
            // is consumed by the ++i, so it does not also become an operand.
            if (selected->flags & OPTION_FLAG_ARGUMENT) {
                if (equals != NULL) {
                    value = equals + 1;
                } else if (i + 1 < *argc && !is_option(argv[i + 1])) {
                    value = argv[++i];
                } else {
                    fprintf(stderr, "%s: --%s: option requires an option argument\n", program, name);
                    fail(result);
                }
            } else if (equals != NULL) {
                fprintf(stderr, "%s: --%.*s: option may not take an option argument\n", program, nameLength, name);
                fail(result);
            }
            result[used++] = {selected->id, value};
            continue;
        }
        // With v a plain flag and p taking an argument, "-vp80" records v with NULL, then p with
        // "80". The break stops the rest of the value from being read as options.
        for (const char* c = arg + 1; *c != 0; c++) {
            const struct option_entry* e = find_short(table, *c);
            if (e == NULL) {
                fprintf(stderr, "%s: -%c: unknown option\n", program, *c);
                fail(result);
            }
            if (!(e->flags & OPTION_FLAG_REPEAT) && occurs(e->id)) {
                fprintf(stderr, "%s: -%c: option may not be repeated (in any long or short form)\n", program, *c);
                fail(result);
            }
            if (!(e->flags & OPTION_FLAG_ARGUMENT)) {
                result[used++] = {e->id, NULL};
                continue;
            }
            const char* value = NULL;
            if (c[1] != 0) {
                value = c + 1;
            } else if (i + 1 < *argc && !is_option(argv[i + 1])) {
                value = argv[++i];
            } else {
                fprintf(stderr, "%s: -%c: option requires an option argument\n", program, *c);
                fail(result);
            }
            result[used++] = {e->id, value};
            break;
        }
    }
    result[used].id = 0;
    // There are at most argc - 1 operands, so this index is at most argc, the place of argv's own
    // closing NULL.
    argv[operands] = NULL;
    *argc = operands;
    return result;
}

int option_count(const struct option_result* result, int id)
{
    int n = 0;
    for (const struct option_result* r = result; r->id != 0; r++) {
        if (r->id == id) {
            n++;
        }
    }
    return n;
}

int option_first_argument(const struct option_result* result, int id, const char** argument)
{
    // Returns the number of occurrences but takes the argument from the first one only. If the
    // option is absent, *argument is untouched, so the caller can preset a default.
    int n = 0;
    for (const struct option_result* r = result; r->id != 0; r++) {
        if (r->id == id) {
            if (n == 0 && r->argument != NULL) {
                *argument = r->argument;
            }
            n++;
        }
    }
    return n;
}

const char* option_argument(const struct option_result* result, int id, int n)
{
    for (const struct option_result* r = result; r->id != 0; r++) {
        // n counts from 0 and drops only on a matching id: with n = 1 the first match lowers it to
        // 0 and the second is returned. NULL means either too few occurrences or an option without
        // an argument.
        if (r->id == id && n-- == 0) {
            return r->argument;
        }
    }
    return NULL;
}
