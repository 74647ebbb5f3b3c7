/*
 * Reads the tunnel services of a device over CoAP and prints them together with general device
 * information. listServices fetches the list of service ids from the TCP or UDP path, then
 * getService requests each id below that same path and printService writes one line for it.
 * Answers are decoded only after their status and content format have been checked. Decoding and
 * field errors travel as exceptions up to listServices, which reports them.
 */
#include "services.h"

#include "iam_coap.h"
#include "terminal_text.h"

#include <iomanip>
#include <iostream>

namespace {

// CoAP codes are written here as three digits, so 205 stands for 2.05 and 404 for 4.04.
constexpr uint16_t kContent = 205;
constexpr uint16_t kForbidden = 403;
constexpr uint16_t kNotFound = 404;
constexpr int kCbor = 60;

// Blocks until the answer is there and leaves the status unchecked; callers test it before they
// use the payload.
std::shared_ptr<velto::client::Coap> get(std::shared_ptr<velto::client::Connection> connection,
                                         const std::string& path)
{
    auto coap = connection->createCoap("GET", path);
    coap->execute()->waitForResult();
    return coap;
}

// Both tests are needed: an error answer may carry plain text, which the CBOR decoder must not be
// given.
bool isCborContent(velto::client::Coap& coap)
{
    return coap.getResponseStatusCode() == kContent && coap.getResponseContentFormat() == kCbor;
}

} // namespace

// The device's answer may be 1 MiB, so its nesting is bounded before the
// recursive reader sees it.
nlohmann::json decodeServiceAnswer(const std::vector<uint8_t>& payload)
{
    return IAM::decodeCborAnswer(payload);
}

std::string servicesPath(bool udp)
{
    return udp ? "/experimental/udp-tunnels/services" : "/tcp-tunnels/services";
}

bool listServices(std::shared_ptr<velto::client::Connection> connection, bool udp)
{
    auto coap = get(connection, servicesPath(udp));
    if (!isCborContent(*coap)) {
        std::cerr << (udp ? "could not get list of UDP services" : "could not get list of services") << std::endl;
        // A device without TCP tunnels answers 4.04, or 4.03 when it has the
        // resource but its access rules grant no TCP tunnel action (as the
        // tunnel device's do).
        uint16_t status = coap->getResponseStatusCode();
        if (!udp && (status == kNotFound || status == kForbidden)) {
            std::cerr << "If this is a UDP tunnel device, list its services with --experimental-udp --services"
                      << std::endl;
        }
        return false;
    }
    nlohmann::json list = decodeServiceAnswer(coap->getResponsePayload());
    if (!list.is_array()) {
        return true;
    }
    std::cout << (udp ? "Available UDP services ..." : "Available services ...") << std::endl;
    for (const auto& element : list) {
        try {
            // An element that is not a string, or a service map with a missing field, throws here.
            // The first such failure ends the listing, with the services before it already
            // printed.
            getService(connection, element.get<std::string>(), udp);
        } catch (std::exception& e) {
            std::cerr << "Failed to get services: " << e.what() << std::endl;
            return false;
        }
    }
    return true;
}

void getService(std::shared_ptr<velto::client::Connection> connection, const std::string& id, bool udp)
{
    auto coap = get(connection, servicesPath(udp) + "/" + id);
    // Any other answer prints nothing and throws nothing, so the listing goes on with the next id.
    if (isCborContent(*coap)) {
        printService(decodeServiceAnswer(coap->getResponsePayload()));
    }
}

void printService(const nlohmann::json& service)
{
    // Read everything before printing so that a bad map prints no half line.
    std::string id = service.at("Id").get<std::string>();
    std::string type = service.at("Type").get<std::string>();
    std::string host = service.at("Host").get<std::string>();
    uint16_t port = service.at("Port").get<uint16_t>();
    // setw holds for the next output only, so it is repeated for each column: "ssh" gets seven
    // spaces after it, and longer names are not cut. The width counts the escaped text.
    std::cout << "Service: " << std::left << std::setw(10) << printable(id) << " Type: " << std::setw(10)
              << printable(type) << std::right << " Host: " << printable(host) << "  Port: " << port << std::endl;
}

void printDeviceInfo(const IAM::PairingInfo& info)
{
    std::cout << "Successfully retrieved device info:" << std::endl
              << "# Product ID   : " << printable(info.ProductId) << std::endl
              << "# Device ID    : " << printable(info.DeviceId) << std::endl
              << "# Friendly Name: " << printable(info.FriendlyName) << std::endl
              << "# Velto Version: " << printable(info.VeltoVersion) << std::endl;
    // The application name and version may be empty, and then their lines are left out.
    if (!info.AppName.empty()) {
        std::cout << "# App Name     : " << printable(info.AppName) << std::endl;
    }
    if (!info.AppVersion.empty()) {
        std::cout << "# App Version  : " << printable(info.AppVersion) << std::endl;
    }
    std::cout << "# Pairing modes:" << std::endl;
    for (auto mode : info.Modes) {
        std::cout << "# * " << IAM::pairingModeName(mode) << std::endl;
    }
}
