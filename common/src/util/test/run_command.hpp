/*
 * Starts a command through popen, gathers its whole output and turns its end into an exit code, on
 * which the program probe also rests. Alongside it, a scope-bound directory gives a test a place
 * for files.
 */
#pragma once
// Runs a shell command for tests that compare with independent tools.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace velto::testing {

struct CommandResult {
    int status = -1;
    std::string output;
};

inline CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer{};
    std::size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), n);
    }
    int status = pclose(pipe);
    // Only a normal exit has a code; a child killed by a signal gives -1, the same as a pipe that
    // never opened.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline bool haveProgram(const std::string& name)
{
    return runCommand("command -v " + name + " >/dev/null").status == 0;
}

// A fresh directory under the system temp folder, removed by the destructor.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "velto-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern then holds the real path.
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir()
    {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ec);
        }
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace velto::testing
