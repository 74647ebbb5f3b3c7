/*
 * Turns a bookmark into an open connection to the device it was made for. connectDevice collects
 * the server URL and the private key through client_files, configures the connection, connects,
 * compares fingerprints and only then asks the device which user the client is. A failure at one
 * of these steps prints a message and gives a null pointer, so a connection that is returned has
 * passed both checks.
 */
#include "connect_device.h"

#include "client_files.h"
#include "home_dir.h"
#include "iam_requests.h"
#include "terminal_text.h"
#include "tool_texts.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace {

// The device's local UDP port; the bookmark stores only the host.
const uint16_t kDirectCandidatePort = 5592;
const int kAttachPollMilliseconds = 1000;

// Without waitForAttach this blocks until the connect ends. With it, the future is polled and each
// poll that times out prints one dot, so a device that attaches after 3.5 seconds leaves three
// dots. The number of polls has no limit; the flushes make the dots appear at once although no
// line has ended.
void waitForConnect(std::shared_ptr<velto::client::FutureVoid> future, bool waitForAttach)
{
    if (!waitForAttach) {
        future->waitForResult();
        return;
    }
    std::cout << "Waiting for device to attach" << std::flush;
    while (!future->timedWait(kAttachPollMilliseconds)) {
        std::cout << "." << std::flush;
    }
    std::cout << std::endl;
}

void reportConnectError(std::shared_ptr<velto::client::Connection> connection,
                        const velto::client::VeltoException& e)
{
    // This code only says that no channel worked. The causes are kept per channel on the
    // connection, so both are fetched and shown; other errors explain themselves through what().
    if (e.getErrorCode() == VELTO_CLIENT_EC_NO_CHANNELS) {
        int local = connection->getLocalChannelErrorCode();
        int remote = connection->getRemoteChannelErrorCode();
        std::cerr << "Not Connected." << std::endl;
        std::cerr << " The Local status is: " << velto_client_error_get_message(local) << std::endl;
        std::cerr << " The Remote status is: " << velto_client_error_get_message(remote) << std::endl;
    } else {
        std::cerr << "Connect failed " << e.what() << std::endl;
    }
}

} // namespace

void printMissingConfigHelp(const std::string& configPath)
{
    std::cerr << "The example is missing the client configuration file (" << configPath << ")." << std::endl;
    std::cerr << "The client configuration file is a json file which can be" << std::endl;
    std::cerr << "used to change the server URL used for remote connections." << std::endl;
    std::cerr << "In normal scenarios, the file should simply contain an" << std::endl;
    std::cerr << "empty json document:{" << std::endl;
    std::cerr << "}" << std::endl;
}

std::shared_ptr<velto::client::Connection> connectDevice(std::shared_ptr<velto::client::Context> context,
                                                         Bookmark bookmark, bool waitForAttach)
{
    std::optional<std::string> url = readServerUrl();
    if (!url) {
        printMissingConfigHelp(configFilePath());
        return nullptr;
    }

    std::shared_ptr<velto::client::Connection> connection = context->createConnection();
    connection->setProductId(bookmark.productId);
    connection->setDeviceId(bookmark.deviceId);
    connection->setApplicationName(kToolAppName);
    connection->setApplicationVersion(toolVersion());
    // An empty host means the bookmark has no direct address, and the connection is left without
    // candidates. Otherwise the single candidate is the whole list, so it is closed right after
    // being added.
    if (!bookmark.directCandidate.empty()) {
        connection->enableDirectCandidates();
        connection->addDirectCandidate(bookmark.directCandidate, kDirectCandidatePort);
        connection->endOfDirectCandidates();
    }

    if (!setPrivateKeyFromFile(context, *connection)) {
        return nullptr;
    }
    // The empty string from readServerUrl means that no server is configured; the setter is then
    // skipped and the connection keeps its own default.
    if (!url->empty()) {
        connection->setServerUrl(*url);
    }
    connection->setServerConnectToken(bookmark.sct);
    // This option and the polling in waitForConnect belong together: they are the only two effects
    // of waitForAttach. The options are passed as JSON text, hence the dump().
    if (waitForAttach) {
        connection->setOptions(nlohmann::json{{"IgnoreDeviceNotAttached", true}}.dump());
    }

    std::cout << "Connecting to device: " << printable(bookmark.productId) << "." << printable(bookmark.deviceId)
              << std::endl;
    try {
        waitForConnect(connection->connect(), waitForAttach);
    } catch (velto::client::VeltoException& e) {
        reportConnectError(connection, e);
        return nullptr;
    }

    // The device must prove it is the one that was paired before anything,
    // even a request, is sent to it.
    try {
        if (connection->getDeviceFingerprint() != bookmark.deviceFingerprint) {
            // verifyDevice only prints the mismatch. The return after it is what keeps the
            // connection from being used, so the two lines must stay together.
            verifyDevice(connection, bookmark);
            return nullptr;
        }
    } catch (std::exception&) {
        std::cerr << "Missing device fingerprint in state, pair with the device again" << std::endl;
        return nullptr;
    }

    // The fingerprint proves which device answered, not that the device still knows this client.
    // Asking for the client's own user settles that, and a null user ends the attempt.
    auto [result, user] = IAM::getMe(connection);
    if (!user) {
        std::cerr << "The client is not paired with device, do the pairing again" << std::endl;
        return nullptr;
    }
    return connection;
}

// Reports a mismatch the caller has already found; it compares nothing itself. Both fingerprints
// are printed so that the user can tell which one changed.
void verifyDevice(std::shared_ptr<velto::client::Connection> connection, Bookmark bookmark)
{
    // Only what the handshake proved is shown: asking the device about
    // itself would already send it a request.
    std::cerr << "The public key of the device does not match the public key in the pairing. Repair the device "
                 "with the client."
              << std::endl;
    std::cerr << " The bookmark " << describeBookmark(bookmark) << " expects the fingerprint "
              << printable(bookmark.deviceFingerprint) << std::endl;
    std::cerr << " The device presented the fingerprint " << printable(connection->getDeviceFingerprint())
              << std::endl;
}
