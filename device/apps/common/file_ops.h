#pragma once
// File access of the device programs behind a record of operations, so that
// tests can stand in for the file system.

#include <stddef.h>

enum file_ops_result {
    FILE_OPS_OK = 0,
    FILE_OPS_NOT_FOUND = 2,
    FILE_OPS_SHORT_WRITE = 3,
    FILE_OPS_FAILED = 4,
    FILE_OPS_NOT_REGULAR = 5,  // a directory, FIFO, device or socket: never read
};

struct file_ops {
    void* userData;
    enum file_ops_result (*mkdir)(void* userData, const char* path);
    enum file_ops_result (*exists)(void* userData, const char* path);
    // size and read take only regular files.
    enum file_ops_result (*size)(void* userData, const char* path, size_t* size);
    enum file_ops_result (*read)(void* userData, const char* path, void* buffer, size_t bufferSize,
                                 size_t* readLength);
    // Replaces the whole file or leaves the old one in place.
    enum file_ops_result (*write)(void* userData, const char* path, const void* data, size_t length);
};

// The operating system's files. Folders are made private to the user (0700)
// and files readable by the user only (0600): the home directory holds the
// device key, passwords and pairing secrets. A write goes to a temporary file
// in the same folder, is flushed to disk and renamed over the old file, so a
// crash leaves either the old or the new file, never a truncated one. A path
// is opened without blocking and read only when the opened file is a regular
// file, so a FIFO or a directory in its place is refused, never waited on.
void file_ops_init_posix(struct file_ops* ops);
