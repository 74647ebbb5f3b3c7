/*
 * Works out where the device programs keep their files and builds paths below it. A given folder
 * wins; otherwise the environment picks a base, and velto/rimo is appended one level at a time.
 * Every returned path is a fresh heap string that the caller frees.
 */
#include "home_dir.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

char* home_dir_join(const char* folder, const char* name)
{
    // The 2 extra bytes are the slash and the terminating NUL: "a" and "b" need 4 bytes for "a/b".
    size_t size = strlen(folder) + strlen(name) + 2;
    char* path = (char*)malloc(size);
    if (path != NULL) {
        snprintf(path, size, "%s/%s", folder, name);
    }
    return path;
}

// The per-user folder the velto folder goes into; makeBase when it may not
// exist yet (the APPDATA folder always does).
static char* base_folder(bool* makeBase)
{
    const char* appData = getenv("APPDATA");
    if (appData != NULL) {
        *makeBase = false;
        return strdup(appData);
    }
    *makeBase = true;
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg != NULL && xdg[0] == '/') {
        return strdup(xdg);
    }
    const char* home = getenv("HOME");
    if (home != NULL && home[0] != '\0') {
        return home_dir_join(home, ".config");
    }
    return NULL;
}

char* home_dir_path(struct file_ops* ops, const char* given)
{
    if (given != NULL) {
        return strdup(given);
    }
    bool makeBase = false;
    char* base = base_folder(&makeBase);
    if (base == NULL) {
        return NULL;
    }
    // mkdir makes a single level, so the base has to be made before velto inside it.
    if (makeBase) {
        ops->mkdir(ops->userData, base);
    }
    char* velto = home_dir_join(base, "velto");
    free(base);
    if (velto == NULL) {
        return NULL;
    }
    ops->mkdir(ops->userData, velto);
    char* dir = home_dir_join(velto, "rimo");
    free(velto);
    return dir;
}
