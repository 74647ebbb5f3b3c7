// PLACEHOLDER
#include "file_io.h"
bool fileExists(const std::string&) { return false; }
bool readFile(const std::string&, std::string&) { return false; }
bool writeFileAtomically(const std::string&, const std::string&) { return false; }
