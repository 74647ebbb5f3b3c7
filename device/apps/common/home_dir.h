#pragma once
// The home directory of the device programs: the folder given on the command
// line, else APPDATA's velto/rimo, else the desktop convention of Linux
// ($XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config) with
// velto/rimo, where the tunnel client keeps its files too.

#include "file_ops.h"

// A new path (free with free()), or NULL when no folder is given and none of
// APPDATA, XDG_CONFIG_HOME or HOME tells one. The folders on the way to a
// default home directory are made; the home directory itself is the caller's.
char* home_dir_path(struct file_ops* ops, const char* given);
// "folder/name" (free with free()), or NULL when out of memory: the program's
// file paths are formed this way on every platform.
char* home_dir_join(const char* folder, const char* name);
