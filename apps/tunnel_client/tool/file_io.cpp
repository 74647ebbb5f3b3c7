/*
 * Reads whole files into strings and classifies what can go wrong. readRegularFile does the work
 * silently and returns a ReadResult, and readFile wraps it for callers that want a printed message
 * and a bool. Existence is tested by the same open call that reading uses.
 */
#include "file_io.h"

#include "atomic_write.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

// O_NONBLOCK: opening a FIFO must not wait for a writer.
static int openForReading(const std::string& path)
{
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// A directory passes this test too, because it can be opened for reading; readRegularFile is what
// turns it down.
bool fileExists(const std::string& path)
{
    int fd = openForReading(path);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

ReadResult readRegularFile(const std::string& path, std::string& text)
{
    int fd = openForReading(path);
    if (fd < 0) {
        return ReadResult::NotOpened;
    }
    // The type of the file that was opened, not of whatever the path names now.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadResult::NotRegular;
    }
    std::string content;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        // A signal arrived before any byte was read, so nothing is lost by trying again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return ReadResult::Failed;
        }
        // Only zero marks the end of the file; a short read does not. A file of 5000 bytes
        // typically arrives as 4096, 904 and then 0.
        if (n == 0) {
            break;
        }
        content.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    // The caller's string is assigned only here, so it keeps its old value on every failure.
    text = std::move(content);
    return ReadResult::Ok;
}

bool readFile(const std::string& path, std::string& text)
{
    switch (readRegularFile(path, text)) {
        case ReadResult::Ok: return true;
        case ReadResult::NotOpened: std::cout << "Could not open input stream for file " << path << std::endl; break;
        case ReadResult::NotRegular:
            std::cout << "Could not read input stream for file " << path << ": it is not a regular file" << std::endl;
            break;
        case ReadResult::Failed: std::cout << "Could not read input stream for file " << path << std::endl; break;
    }
    return false;
}

bool writeFileAtomically(const std::string& text, const std::string& path)
{
    return writeFileAtomically(text, path, kSharedFileMode);
}
