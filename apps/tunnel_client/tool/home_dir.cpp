// PLACEHOLDER
#include "home_dir.h"
std::string defaultHomeDir() { return "."; }
bool makeHomeDirectories(const std::string&) { return false; }
void setFilePaths(const std::string&) {}
std::string configFilePath() { return {}; }
std::string stateFilePath() { return {}; }
std::string keyFilePath() { return {}; }
