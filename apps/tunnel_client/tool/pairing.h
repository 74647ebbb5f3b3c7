// Pairing the client with a device and storing the bookmark.
#pragma once

#include "bookmarks.h"
#include "wrapper/velto_client_objects.hpp"

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using LocalDevice = std::tuple<std::string, std::string, std::string>;  // product id, device id, friendly name

// runCommand passes "udptunnel" as the subtype when --experimental-udp is given and "tcptunnel"
// otherwise.
bool pairLocal(std::shared_ptr<velto::client::Context> context, const std::string& subtype);
// Keys missing from the string reach connectForPairing as empty strings, not as errors.
bool pairString(std::shared_ptr<velto::client::Context> context, const std::string& pairingString);
bool pairDirect(std::shared_ptr<velto::client::Context> context, const std::string& host);

std::vector<LocalDevice> scanLocalDevices(std::shared_ptr<velto::client::Context> context, int milliseconds,
                                          const std::string& subtype);
// For "p=a,d=b" the map holds p with a and d with b. An item without '=' is skipped, and a key
// given twice keeps its later value.
std::map<std::string, std::string> parsePairingString(const std::string& text);
// Empty text gives no fields. "a,,b" gives three with an empty one in the middle, while "a," gives
// just one.
std::vector<std::string> splitString(const std::string& text, char delimiter);

bool connectForPairing(std::shared_ptr<velto::client::Context> context, const std::string& productId,
                       const std::string& deviceId, const std::string& username, const std::string& password,
                       const std::string& sct);
// The direct candidate plays no part in the pairing itself; it is only stored in the new bookmark.
bool pairWithDevice(std::shared_ptr<velto::client::Connection> connection, const std::string& username,
                    const std::string& password, const std::string& directCandidate);
bool handleAlreadyPaired(std::shared_ptr<velto::client::Connection> connection, const std::string& directCandidate);
bool pairLocalInitial(std::shared_ptr<velto::client::Connection> connection);
bool pairLocalOpen(std::shared_ptr<velto::client::Connection> connection);
// The strings are taken by value because empty ones are filled in from prompts.
bool promptPasswordInvite(std::shared_ptr<velto::client::Connection> connection, std::string username,
                          std::string password);
bool pairPasswordInvite(std::shared_ptr<velto::client::Connection> connection, const std::string& username,
                        const std::string& password);
bool promptPasswordOpen(std::shared_ptr<velto::client::Connection> connection, std::string password);
bool pairPasswordOpen(std::shared_ptr<velto::client::Connection> connection, const std::string& username,
                      const std::string& password);
// Needs a connection whose user the device already knows, because the bookmark's sct is read from
// that user.
bool finishPairing(std::shared_ptr<velto::client::Connection> connection, const std::string& directCandidate);
bool saveBookmarkAfterPairing(Bookmark& bookmark);
