/*
 * Takes an open connection through pairing to a stored bookmark. pairWithDevice first asks the
 * device which user belongs to the connection: a known user goes to handleAlreadyPaired, otherwise
 * a pairing mode is picked and the function for that mode runs. Both paths lead to finishPairing,
 * except when a bookmark for the device already exists. finishPairing fetches the device and user
 * data, and saveBookmarkAfterPairing adds the bookmark and writes the state. A false result from
 * one step stops the flow before the next.
 */
#include "pairing.h"

#include "home_dir.h"
#include "iam_commands.h"
#include "iam_requests.h"
#include "terminal_text.h"

#include <iostream>

bool pairWithDevice(std::shared_ptr<velto::client::Connection> connection, const std::string& username,
                    const std::string& password, const std::string& directCandidate)
{
    // Only the user is tested here, not the result, so a failed lookup counts as "not paired yet"
    // and the flow goes on to request the pairing information.
    auto [meResult, me] = IAM::getMe(connection);
    if (me) {
        return handleAlreadyPaired(connection, directCandidate);
    }

    auto [infoResult, info] = IAM::getPairingInfo(connection);
    if (!infoResult.ok() || !info) {
        std::cerr << "Cannot Get CoAP /iam/pairing" << std::endl;
        return false;
    }
    std::vector<IAM::PairingMode> modes(info->Modes.begin(), info->Modes.end());
    if (modes.empty()) {
        std::cerr << "No supported pairing modes" << std::endl;
        return false;
    }
    // A single mode is used without asking; front() relies on the empty check above.
    IAM::PairingMode mode = modes.front();
    if (modes.size() > 1) {
        std::cout << "Several pairing modes exists choose one of the following." << std::endl;
        for (size_t i = 0; i < modes.size(); i++) {
            std::cout << "[" << i << "]: " << IAM::pairingModeName(modes[i]) << std::endl;
        }
        int choice = IAM::promptNumber("Choose a pairing mode: ", 0, static_cast<int>(modes.size()));
        // A negative number means no choice was made. It has to leave here, since the cast below
        // would turn it into a huge index.
        if (choice < 0) {
            return false;
        }
        mode = modes[static_cast<size_t>(choice)];
    }

    bool paired = false;
    switch (mode) {
    case IAM::LocalInitial: paired = pairLocalInitial(connection); break;
    case IAM::LocalOpen: paired = pairLocalOpen(connection); break;
    case IAM::PasswordOpen: paired = promptPasswordOpen(connection, password); break;
    case IAM::PasswordInvite: paired = promptPasswordInvite(connection, username, password); break;
    default: std::cerr << "No supported pairing modes" << std::endl; return false;
    }
    if (!paired) {
        return false;
    }
    return finishPairing(connection, directCandidate);
}

bool handleAlreadyPaired(std::shared_ptr<velto::client::Connection> connection, const std::string& directCandidate)
{
    // The fingerprint is the key because finishPairing stores the same value in each bookmark it
    // builds.
    auto bookmark = findBookmark(connection->getDeviceFingerprint());
    if (bookmark) {
        std::cout << "The client is alredy paired with the device the pairing has the bookmark " << bookmark->index
                  << std::endl;
        return true;
    }
    std::cout << "The client is already paired with the device. However the client does not have the state saved, "
                 "recreating the client state"
              << std::endl;
    return finishPairing(connection, directCandidate);
}

bool finishPairing(std::shared_ptr<velto::client::Connection> connection, const std::string& directCandidate)
{
    auto [infoResult, info] = IAM::getPairingInfo(connection);
    if (!infoResult.ok() || !info) {
        std::cerr << "CoAP GET /iam/pairing failed, pairing failed" << std::endl;
        return false;
    }
    Bookmark bookmark;
    bookmark.deviceId = info->DeviceId;
    bookmark.productId = info->ProductId;
    bookmark.deviceFingerprint = connection->getDeviceFingerprint();
    bookmark.directCandidate = directCandidate;

    // The user must exist by now. Without it there is no sct to store, so nothing is added to the
    // bookmarks.
    auto [meResult, me] = IAM::getMe(connection);
    if (!meResult.ok() || !me) {
        std::cerr << "Pairing failed" << std::endl;
        meResult.printError();
        return false;
    }
    bookmark.sct = me->Sct;
    return saveBookmarkAfterPairing(bookmark);
}

bool saveBookmarkAfterPairing(Bookmark& bookmark)
{
    addBookmark(bookmark);
    std::cout << "The device " << printable(describeBookmark(bookmark)) << " has been set into the bookmarks as index "
              << bookmark.index << std::endl;
    // The device has accepted the client before this write, so after a failure here a new attempt
    // can go through handleAlreadyPaired and rebuild the bookmark.
    if (!saveState()) {
        std::cerr << "Failed to write state to " << stateFilePath() << std::endl;
        return false;
    }
    return true;
}
