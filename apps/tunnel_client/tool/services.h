// Listing the device's tunnel services and printing device information.
#pragma once

#include "iam_requests.h"
#include "wrapper/velto_client_objects.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A CBOR answer of the services resources: exactly one item, else it throws.
nlohmann::json decodeServiceAnswer(const std::vector<uint8_t>& payload);
std::string servicesPath(bool udp);
bool listServices(std::shared_ptr<velto::client::Connection> connection, bool udp);
void getService(std::shared_ptr<velto::client::Connection> connection, const std::string& id, bool udp);
void printService(const nlohmann::json& service);
void printDeviceInfo(const IAM::PairingInfo& info);
