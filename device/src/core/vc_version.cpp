/*
 * Returns a string literal, valid for the whole run and not to be freed.
 */
#include "vc_version.h"

const char* vc_version(void)
{
    return "0.0.0-branch.master.commits.3317+bb7e2eb1";
}
