#pragma once
// The published test vectors of test/vectors: files of "[NAME]" blocks of
// "key = value" lines, '#' lines being comments.

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace velto_test {

inline std::string vectorsDir()
{
    if (const char* dir = std::getenv("VELTO_VECTORS_DIR")) {
        return dir;
    }
    if (const char* src = std::getenv("VELTO_SOURCE_DIR")) {
        return std::string(src) + "/test/vectors";
    }
    // A test program run by hand from the project's root.
    return "test/vectors";
}

// Empty when the file cannot be read.
inline std::map<std::string, std::map<std::string, std::string>> readVectorFile(const std::string& path)
{
    std::map<std::string, std::map<std::string, std::string>> blocks;
    std::ifstream in(path);
    std::string line;
    std::string current;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            current = line.substr(1, line.size() - 2);
            continue;
        }
        auto eq = line.find(" = ");
        if (!current.empty() && eq != std::string::npos) {
            blocks[current][line.substr(0, eq)] = line.substr(eq + 3);
        }
    }
    return blocks;
}

} // namespace velto_test
