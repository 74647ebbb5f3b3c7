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
    struct stat st;
    return stat(path, &st) == 0 ? FILE_OPS_OK : FILE_OPS_NOT_FOUND;
}

enum file_ops_result open_for_reading(const char* path, FILE** file)
{
    *file = fopen(path, "rb");
    if (*file == NULL) {
        return errno == ENOENT ? FILE_OPS_NOT_FOUND : FILE_OPS_FAILED;
    }
    return FILE_OPS_OK;
}

enum file_ops_result posix_size(void*, const char* path, size_t* size)
{
    FILE* file = NULL;
    enum file_ops_result r = open_for_reading(path, &file);
    if (r != FILE_OPS_OK) {
        return r;
    }
    long position = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
    fclose(file);
    if (position < 0) {
        return FILE_OPS_FAILED;
    }
    *size = (size_t)position;
    return FILE_OPS_OK;
}

enum file_ops_result posix_read(void*, const char* path, void* buffer, size_t bufferSize, size_t* readLength)
{
    FILE* file = NULL;
    enum file_ops_result r = open_for_reading(path, &file);
    if (r != FILE_OPS_OK) {
        return r;
    }
    *readLength = fread(buffer, 1, bufferSize, file);
    bool failed = ferror(file) != 0;
    fclose(file);
    return failed ? FILE_OPS_FAILED : FILE_OPS_OK;
}

bool write_all(int fd, const void* data, size_t length)
{
    const char* p = (const char*)data;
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
    std::string p(path);
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : p.substr(0, slash);
}

enum file_ops_result posix_write(void*, const char* path, const void* data, size_t length)
{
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
