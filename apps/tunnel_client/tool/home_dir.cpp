#include "home_dir.h"

#include <cstdlib>
#include <sys/stat.h>

namespace {

const char* const kAppDataVariable = "APPDATA";
const char* const kVendorFolder = "velto";
const char* const kProductFolder = "/rimo";
const char* const kConfigFileName = "config/tcp_tunnel_client_config.json";
const char* const kStateFileName = "state/tcp_tunnel_client_state.json";
const char* const kKeyFileName = "keys/client.key";

std::string gConfigFilePath;
std::string gStateFilePath;
std::string gKeyFilePath;

std::string environmentVariable(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// The per-user application-data folder: APPDATA where the platform has it,
// otherwise the desktop convention of Linux (XDG_CONFIG_HOME, ~/.config).
// Empty when none of them is known.
std::string applicationDataFolder()
{
    std::string appData = environmentVariable(kAppDataVariable);
    if (!appData.empty()) {
        return appData;
    }
    std::string xdg = environmentVariable("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') {
        return xdg;
    }
    std::string home = environmentVariable("HOME");
    if (!home.empty()) {
        return home + "/.config";
    }
    return {};
}

// One level only; an existing directory or a missing parent is not an error
// the caller can do anything about, the file writes report it later.
void makeDirectory(const std::string& path, mode_t mode)
{
    ::mkdir(path.c_str(), mode);
}

} // namespace

std::string defaultHomeDir()
{
    std::string base = applicationDataFolder();
    if (base.empty()) {
        return ".";
    }
    return base + "/" + kVendorFolder + kProductFolder;
}

bool makeHomeDirectories(const std::string& home)
{
    std::string dir = home;
    if (dir.empty()) {
        std::string base = applicationDataFolder();
        if (base.empty()) {
            return false;
        }
        makeDirectory(base, 0700);
        makeDirectory(base + "/" + kVendorFolder, 0755);
        dir = base + "/" + kVendorFolder + kProductFolder;
    }
    makeDirectory(dir, 0755);
    makeDirectory(dir + "/config", 0755);
    makeDirectory(dir + "/state", 0700);
    makeDirectory(dir + "/keys", 0700);
    return true;
}

void setFilePaths(const std::string& home)
{
    std::string dir = home.empty() ? std::string(".") : home;
    for (char& c : dir) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (dir.back() != '/') {
        dir += '/';
    }
    gConfigFilePath = dir + kConfigFileName;
    gStateFilePath = dir + kStateFileName;
    gKeyFilePath = dir + kKeyFileName;
}

std::string configFilePath() { return gConfigFilePath; }
std::string stateFilePath() { return gStateFilePath; }
std::string keyFilePath() { return gKeyFilePath; }
