/*
 * Carries out the file operations with POSIX calls and puts them into the caller's record of
 * function pointers. Sizing and reading share one opener, which hands over a descriptor only for a
 * regular file. Writing fills a temporary neighbour first and renames it over the target as the
 * last step that can change the result. Nothing is kept between calls, so the operations ignore
 * userData.
 */
#include "file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

enum file_ops_result posix_mkdir(void*, const char* path)
{
    mkdir(path, 0700);
    return FILE_OPS_OK;
}

enum file_ops_result posix_exists(void*, const char* path)
{
    // stat follows links and accepts any type, so a directory or FIFO counts as existing here
    // although size and read refuse it.
    struct stat st;
    return stat(path, &st) == 0 ? FILE_OPS_OK : FILE_OPS_NOT_FOUND;
}

// Opens a regular file for reading. O_NONBLOCK makes the open of a FIFO
// return at once; the type is then taken from the opened file itself, so no
// other file can be swapped in between the check and the read.
enum file_ops_result open_regular(const char* path, int* fd, size_t* size)
{
    // On FILE_OPS_OK the caller owns the descriptor and must close it; on every other result it is
    // already closed and the outputs are untouched.
    int f = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) {
        return errno == ENOENT ? FILE_OPS_NOT_FOUND : FILE_OPS_FAILED;
    }
    struct stat st;
    if (fstat(f, &st) != 0) {
        close(f);
        return FILE_OPS_FAILED;
    }
    if (!S_ISREG(st.st_mode)) {
        close(f);
        return FILE_OPS_NOT_REGULAR;
    }
    *fd = f;
    *size = (size_t)st.st_size;
    return FILE_OPS_OK;
}

enum file_ops_result posix_size(void*, const char* path, size_t* size)
{
    int fd = -1;
    enum file_ops_result r = open_regular(path, &fd, size);
    if (r == FILE_OPS_OK) {
        close(fd);
    }
    return r;
}

enum file_ops_result posix_read(void*, const char* path, void* buffer, size_t bufferSize, size_t* readLength)
{
    int fd = -1;
    size_t size = 0;
    enum file_ops_result r = open_regular(path, &fd, &size);
    if (r != FILE_OPS_OK) {
        return r;
    }
    char* p = (char*)buffer;
    size_t done = 0;
    // read may deliver less than asked, so the loop goes on until the buffer is full or the file
    // ends. The bytes are not NUL-terminated, and readLength is set only on success.
    while (done < bufferSize) {
        ssize_t n = read(fd, p + done, bufferSize - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            return FILE_OPS_FAILED;
        }
        if (n == 0) {
            break;
        }
        done += (size_t)n;
    }
    close(fd);
    *readLength = done;
    return FILE_OPS_OK;
}

bool write_all(int fd, const void* data, size_t length)
{
    const char* p = (const char*)data;
    // A partial write moves the pointer on and the rest is tried again. Length 0 succeeds without
    // a write, which gives an empty file.
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= (size_t)n;
    }
    return true;
}

std::string folder_of(const char* path)
{
    // "a/b.json" gives "a", "b.json" gives "." and "/b.json" gives "/", so the result can always
    // be opened as a folder.
    std::string p(path);
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : p.substr(0, slash);
}

enum file_ops_result posix_write(void*, const char* path, const void* data, size_t length)
{
    // The temporary file must be in the target's folder because rename cannot cross file systems.
    // mkstemp replaces the X characters in place, hence the writable data().
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        return FILE_OPS_FAILED;
    }
    enum file_ops_result result = FILE_OPS_OK;
    if (fchmod(fd, 0600) != 0) {
        result = FILE_OPS_FAILED;
    } else if (!write_all(fd, data, length)) {
        result = FILE_OPS_SHORT_WRITE;
    } else if (fsync(fd) != 0) {
        result = FILE_OPS_FAILED;
    }
    // The descriptor is closed on every path, but a close error must not hide an earlier, more
    // exact result such as FILE_OPS_SHORT_WRITE.
    if (close(fd) != 0 && result == FILE_OPS_OK) {
        result = FILE_OPS_FAILED;
    }
    if (result == FILE_OPS_OK && rename(temporary.c_str(), path) != 0) {
        result = FILE_OPS_FAILED;
    }
    if (result != FILE_OPS_OK) {
        unlink(temporary.c_str());
        return result;
    }
    // The rename itself is durable once the folder is flushed.
    int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY);
    // By now the new file is in place, so a folder that cannot be opened or flushed does not turn
    // the write into a failure.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return FILE_OPS_OK;
}

} // namespace

void file_ops_init_posix(struct file_ops* ops)
{
    ops->userData = NULL;
    ops->mkdir = &posix_mkdir;
    ops->exists = &posix_exists;
    ops->size = &posix_size;
    ops->read = &posix_read;
    ops->write = &posix_write;
}
