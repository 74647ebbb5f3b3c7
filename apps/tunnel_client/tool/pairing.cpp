/*
 * Reaches a device in one of three ways and then hands the connection to pairWithDevice: by a
 * local scan and a menu, by a host given directly, or by product and device id with a server
 * token. In each way the private key and the options or addresses are set before connecting, and a
 * failed step ends the attempt with false. The scan runs a second thread whose only task is to end
 * it after the given time.
 */
#include "pairing.h"

#include "client_files.h"
#include "iam_commands.h"
#include "terminal_text.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <set>
#include <thread>

using velto::client::VeltoException;

namespace {

constexpr uint16_t kDirectPort = 5592;

std::string errorMessage(int code)
{
    return velto_client_error_get_message(code);
}

// Connects; on failure says why on standard error and gives false.
bool connectOrReport(velto::client::Connection& connection)
{
    try {
        connection.connect()->waitForResult();
        return true;
    } catch (VeltoException& e) {
        // This code only says that no channel came up, so the local and remote channels are each
        // asked for their own reason.
        if (e.getErrorCode() == VELTO_CLIENT_EC_NO_CHANNELS) {
            std::cerr << "Not Connected." << std::endl
                      << " The Local status is: " << errorMessage(connection.getLocalChannelErrorCode()) << std::endl
                      << " The Remote status is: " << errorMessage(connection.getRemoteChannelErrorCode())
                      << std::endl;
        } else {
            std::cerr << "Connect failed " << e.what() << std::endl;
        }
        return false;
    }
}

// Gives null when the key cannot be set from the file, so callers must test the pointer before
// they configure or connect.
std::shared_ptr<velto::client::Connection> connectionWithKey(std::shared_ptr<velto::client::Context> context)
{
    auto connection = context->createConnection();
    if (!setPrivateKeyFromFile(context, *connection)) {
        return nullptr;
    }
    return connection;
}

std::string friendlyName(const std::string& txtItems)
{
    // A device whose TXT record is broken is still listed, without a name.
    auto txt = nlohmann::json::parse(txtItems, nullptr, false);
    // With exceptions turned off, a failed parse gives a discarded value. That is not an object,
    // so broken text falls through to the empty name.
    if (txt.is_object()) {
        auto fn = txt.find("fn");
        if (fn != txt.end() && fn->is_string()) {
            return fn->get<std::string>();
        }
    }
    return {};
}

} // namespace

// Collects results until the stopper thread stops the resolver. The call blocks for at least the
// given time, even if the resolver fails earlier, because it waits for that thread.
std::vector<LocalDevice> scanLocalDevices(std::shared_ptr<velto::client::Context> context, int milliseconds,
                                          const std::string& subtype)
{
    auto resolver = context->createMdnsResolver(subtype);
    // The thread captures its own copies of the resolver handle and the duration, so it does not
    // depend on references to this function's variables.
    std::thread stopper([resolver, milliseconds] {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        resolver->stop();
    });
    // Entries that compare equal are kept once, so repeated announcements do not fill the menu,
    // and the returned list is sorted.
    std::set<LocalDevice> devices;
    try {
        // The loop has no exit of its own; it is left only through an exception.
        for (;;) {
            auto result = resolver->getResult()->waitForResult();
            devices.insert({result->getProductId(), result->getDeviceId(), friendlyName(result->getTxtItems())});
        }
    } catch (std::exception&) {
        // The stop ends the wait with an error: the scan is over.
    }
    // The join must come before the return: destroying a std::thread that is still joinable
    // terminates the program.
    stopper.join();
    return {devices.begin(), devices.end()};
}

// Scans for 2000 milliseconds, lets the user choose by index and connects to that device. False
// covers an empty scan, quitting, a missing key and a failed connection, as well as a failed
// pairing.
bool pairLocal(std::shared_ptr<velto::client::Context> context, const std::string& subtype)
{
    std::cout << "Scanning for local devices for 2 seconds." << std::endl;
    auto devices = scanLocalDevices(context, 2000, subtype);
    if (devices.empty()) {
        std::cout << "Did not find any local devices, is the device on the same local network as the client?"
                  << std::endl;
        return false;
    }
    std::cout << "Found " << devices.size() << " local devices." << std::endl
              << "Choose a device for pairing:" << std::endl
              << "[q]: Quit without pairing" << std::endl;
    for (size_t i = 0; i < devices.size(); i++) {
        const auto& [productId, deviceId, name] = devices[i];
        std::cout << "[" << i << "]: ProductId: " << printable(productId) << " DeviceId: " << printable(deviceId)
                  << " Name: " << printable(name) << std::endl;
    }
    // The end is exclusive: with 3 devices, 0 to 2 are accepted, which keeps the index below in
    // range. Quitting gives -1.
    int choice = IAM::promptNumber("Choose a device: ", 0, static_cast<int>(devices.size()));
    if (choice < 0) {
        return false;
    }
    const auto& [productId, deviceId, name] = devices[static_cast<size_t>(choice)];

    auto connection = connectionWithKey(context);
    if (!connection) {
        return false;
    }
    connection->setProductId(productId);
    connection->setDeviceId(deviceId);
    // The device was found on the local network, so the remote way is turned off for this
    // connection.
    connection->setOptions(nlohmann::json({{"Remote", false}}).dump());
    if (!connectOrReport(*connection)) {
        return false;
    }
    std::cout << "Connected to the device. ProductId: " << printable(productId) << " DeviceId: "
              << printable(deviceId) << std::endl;
    // A local pairing has no username, password or direct host to pass on.
    return pairWithDevice(connection, "", "", "");
}

bool pairDirect(std::shared_ptr<velto::client::Context> context, const std::string& host)
{
    auto connection = connectionWithKey(context);
    if (!connection) {
        return false;
    }
    connection->enableDirectCandidates();
    connection->addDirectCandidate(host, kDirectPort);
    // Closes the candidate list, so the host has to be added before this call.
    connection->endOfDirectCandidates();
    // With both the local and remote ways turned off, the given host is the only route left.
    connection->setOptions(nlohmann::json({{"Local", false}, {"Remote", false}}).dump());
    try {
        // Connects here instead of through connectOrReport, because the useful reason lies in the
        // direct candidates channel, which that helper does not ask.
        connection->connect()->waitForResult();
    } catch (VeltoException& e) {
        std::cerr << "Could not make a direct connection to the host: " << host << ". The error code is: ";
        if (e.getErrorCode() == VELTO_CLIENT_EC_NO_CHANNELS) {
            int code = connection->getDirectCandidatesChannelErrorCode();
            if (code != VELTO_CLIENT_EC_OK) {
                std::cerr << errorMessage(code);
            }
        } else {
            std::cerr << e.what();
        }
        std::cerr << std::endl;
        return false;
    }
    // The host goes into the bookmark, so later commands reach the device the same way.
    return pairWithDevice(connection, "", "", host);
}

bool connectForPairing(std::shared_ptr<velto::client::Context> context, const std::string& productId,
                       const std::string& deviceId, const std::string& username, const std::string& password,
                       const std::string& sct)
{
    // No value means the URL could not be read and ends the attempt; an empty one is allowed and
    // is handled below.
    auto url = readServerUrl();
    if (!url) {
        return false;
    }
    auto connection = context->createConnection();
    connection->setProductId(productId);
    connection->setDeviceId(deviceId);
    if (!setPrivateKeyFromFile(context, *connection)) {
        return false;
    }
    // An empty URL is not set, which leaves the connection's own choice of server in place.
    if (!url->empty()) {
        connection->setServerUrl(*url);
    }
    // The token is for the server, so it has to be set before the connection is started.
    connection->setServerConnectToken(sct);
    if (!connectOrReport(*connection)) {
        return false;
    }
    std::cout << "Connected to device ProductId: " << printable(productId) << " DeviceId: " << printable(deviceId)
              << std::endl;
    // The username and password given by the caller go on to the pairing step; the host is empty
    // because no direct address was used.
    return pairWithDevice(connection, username, password, "");
}
