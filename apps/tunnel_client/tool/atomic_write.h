// Replacing a file so that a crash or a full disk never leaves it half
// written, with the permissions it is created with.
#pragma once

#include <string>
#include <sys/types.h>

// Readable by others; the user's umask still applies.
inline constexpr mode_t kSharedFileMode = 0666;
// Only the owner may read it (keys, connect tokens).
inline constexpr mode_t kPrivateFileMode = 0600;

// Writes path.tmp created with `mode`, flushes it to disk and renames it over
// path; path is never removed first. On failure path is untouched and the
// reason is on standard output.
bool writeFileAtomically(const std::string& text, const std::string& path, mode_t mode);
