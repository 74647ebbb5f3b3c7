#include "atomic_write.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace {

bool writeAll(int fd, const std::string& text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Makes the rename itself durable; not every file system allows it, and the
// new text is already safe in the file, so a failure here is not reported.
void syncDirectoryOf(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool writeFileAtomically(const std::string& text, const std::string& path, mode_t mode)
{
    std::string tmp = path + ".tmp";
    std::remove(tmp.c_str());

    // O_EXCL: the file is ours from its creation, so it never exists with
    // wider permissions than `mode`, and a link planted at tmp is not followed.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        std::cout << "Could not open file stream to " << tmp << std::endl;
        return false;
    }
    bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    if (::close(fd) != 0) {
        written = false;
    }
    if (!written) {
        std::remove(tmp.c_str());
        std::cout << "Could not open file stream to " << tmp << std::endl;
        return false;
    }

    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::cout << "Could not replace file " << path << " with " << tmp << std::endl;
        return false;
    }
    syncDirectoryOf(path);
    return true;
}
