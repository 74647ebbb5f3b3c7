/*
 * Supplies what a connection needs from disk: the server URL out of the JSON configuration and the
 * text of the private key. The readers create their file on demand through the two create
 * functions, so a first run needs no setup step. Every path is asked from home_dir at the time of
 * use, which is why setFilePaths has to run before anything here is called.
 */
#include "client_files.h"

#include "atomic_write.h"
#include "file_aside.h"
#include "file_io.h"
#include "home_dir.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace {

void reportMissingConfig(const std::string& path)
{
    std::cerr << "The client configuration file " << path << " does not exist and could not be generated. "
              << std::endl;
}

// A configuration the tool cannot parse is kept for the user and replaced
// by a fresh one, as if it had never existed.
std::optional<std::string> replaceCorruptConfig(const std::string& path)
{
    std::optional<std::string> aside = moveFileAside(path);
    if (!aside) {
        std::cerr << "The client configuration file " << path
                  << " is not valid JSON and could not be renamed aside; it is ignored." << std::endl;
        // An empty URL, not an absent one: the run goes on without a configured server, since the
        // unreadable file still occupies the path.
        return std::string();
    }
    std::cerr << "The client configuration file " << path << " is not valid JSON; it was renamed to " << *aside
              << " and a new one is used." << std::endl;
    if (!createConfigIfMissing()) {
        reportMissingConfig(path);
        return std::nullopt;
    }
    return std::string();
}

} // namespace

// The result has three cases: no value when the file cannot be made or read, an empty string when
// it names no usable server, and otherwise the URL. A freshly created file holds "{}" and so gives
// the empty string.
std::optional<std::string> readServerUrl()
{
    const std::string path = configFilePath();
    if (!fileExists(path) && !createConfigIfMissing()) {
        reportMissingConfig(path);
        return std::nullopt;
    }
    std::string text;
    if (!readFile(path, text)) {
        return std::nullopt;
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (nlohmann::json::parse_error&) {
        return replaceCorruptConfig(path);
    }
    std::string serverUrl;
    try {
        // A missing key, a document that is not an object and a value that is not a string all
        // throw here and end as the empty URL; {"ServerUrl": 5} is treated like {}.
        serverUrl = document.at("ServerUrl").get<std::string>();
    } catch (std::exception&) {
        serverUrl.clear();
    }
    return serverUrl;
}

bool loadPrivateKey(std::shared_ptr<velto::client::Context> context, std::string& key)
{
    const std::string path = keyFilePath();
    if (!fileExists(path) && !createKeyIfMissing(context)) {
        std::cerr << "The private key file " << path << " does not exist and could not be generated. "
                  << std::endl;
        return false;
    }
    return readFile(path, key);
}

bool setPrivateKeyFromFile(std::shared_ptr<velto::client::Context> context, velto::client::Connection& connection)
{
    std::string key;
    if (!loadPrivateKey(context, key)) {
        return false;
    }
    try {
        // Reading the file says nothing about its content; a malformed key first shows up here, as
        // an exception that becomes a message and false.
        connection.setPrivateKey(key);
    } catch (velto::client::VeltoException& e) {
        std::cerr << "The private key file " << keyFilePath() << " holds no private key the client can use ("
                  << e.what() << "). Move it aside to have a new key made, and pair again." << std::endl;
        return false;
    }
    return true;
}

bool createConfigIfMissing()
{
    return writeFileAtomically("{}", configFilePath(), kSharedFileMode);
}

bool createKeyIfMissing(std::shared_ptr<velto::client::Context> context)
{
    std::string pem = context->createPrivateKey();
    return writeFileAtomically(pem, keyFilePath(), kPrivateFileMode);
}
