#include "file_io.h"

#include "atomic_write.h"

#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <vector>

bool fileExists(const std::string& path)
{
    std::ifstream in(path);
    return in.good();
}

bool readFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in.is_open()) {
        std::cout << "Could not open input stream for file " << path << std::endl;
        return false;
    }
    std::streamoff size = in.tellg();
    // A directory opens like a file but its "size" is meaningless.
    struct stat st {};
    if (size < 0 || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::cout << "Could not read input stream for file " << path << std::endl;
        return false;
    }
    std::vector<char> buffer(static_cast<size_t>(size), '\0');
    in.seekg(0);
    in.read(buffer.data(), size);
    if (in.fail() && !in.eof()) {
        std::cout << "Could not read input stream for file " << path << std::endl;
        return false;
    }
    text.assign(buffer.begin(), buffer.end());
    return true;
}

bool writeFileAtomically(const std::string& text, const std::string& path)
{
    return writeFileAtomically(text, path, kSharedFileMode);
}
