// Keeping a file that the tool cannot understand, instead of overwriting it
// with a fresh one: it is renamed to "<path>.corrupt-<UTC time>" so the user
// can repair or recover it.
#pragma once

#include <optional>
#include <string>

// The new name, or none when the file could not be renamed. An earlier aside
// file is never replaced (a counter is added instead).
std::optional<std::string> moveFileAside(const std::string& path);
