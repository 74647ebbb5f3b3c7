// Reading and writing the tool's files.
#pragma once

#include <string>

// True when the file can be opened for reading.
bool fileExists(const std::string& path);

enum class ReadResult {
    Ok,
    NotOpened,  // missing, or not to be opened
    NotRegular,  // a directory, FIFO or device: never read, never waited on
    Failed,
};
// Reads the whole of a regular file, printing nothing.
ReadResult readRegularFile(const std::string& path, std::string& text);
// Reads the whole file; prints why on standard output when it cannot.
bool readFile(const std::string& path, std::string& text);
// Writes path.tmp, flushes it to disk and renames it over path, so path holds
// either the old or the new text at every moment.
bool writeFileAtomically(const std::string& text, const std::string& path);
