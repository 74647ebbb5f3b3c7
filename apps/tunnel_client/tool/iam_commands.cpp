// The IAM management commands: each returns true on success and reports its
// failures itself.
#include "iam_commands.h"

#include "iam_coap.h"
#include "iam_username.h"
#include "terminal_text.h"

#include <iostream>
#include <stdexcept>
#include <vector>

namespace IAM {

// Status 205 (Content) prints the list, 403 (Forbidden) prints a hint about privileges, and other
// codes are printed as they are. A failed request, a payload that does not decode and a wrong type
// inside it all throw and end in the one catch below.
bool usersCommand(Conn connection)
{
    const std::string path = "/iam/users";
    try {
        auto coap = executeCoap(connection, "GET", path);
        uint16_t status = coap->getResponseStatusCode();
        if (status == 205) {
            std::cout << "Listing all users on the device ..." << std::endl;
            auto users = decodeCborAnswer(coap->getResponsePayload());
            // The check has to be explicit: the loop below would also accept an object and walk
            // its values, and would take null for an empty list.
            if (!users.is_array()) {
                throw std::runtime_error("The user list is not an array");
            }
            // Every name is read before any is printed, so a bad list prints no half line.
            std::vector<std::string> names;
            // get throws for an entry that is not a string, which leaves the function before the
            // first name is printed.
            for (const auto& user : users) {
                names.push_back(user.get<std::string>());
            }
            // Shown numbers start at 1 while the index starts at 0, so names[0] appears as [1].
            for (size_t i = 0; i < names.size(); i++) {
                std::cout << "[" << i + 1 << "] Username: " << printable(names[i]) << std::endl;
            }
            return true;
        }
        if (status == 403) {
            std::cout << "The request to list users (" << path << ")" << " was denied." << std::endl;
            printPrivilegesHint();
            return false;
        }
        printCoapStatus(path, status);
        return false;
    } catch (...) {
        std::cerr << "Cannot get IAM user list" << std::endl;
        return false;
    }
}

// The result is tested before the roles are used, so an empty list from a successful request
// prints nothing and still counts as success.
bool rolesCommand(Conn connection)
{
    auto [result, roles] = listRoles(connection);
    if (!result.ok()) {
        result.printError();
        return false;
    }
    int n = 1;
    for (const auto& role : roles) {
        std::cout << "[" << n++ << "]: " << printable(role) << std::endl;
    }
    return true;
}

namespace {

// Shared end of the commands that show one user. The pair is taken by reference because its
// unique_ptr cannot be copied; the temporary passed by the callers lives until this call returns.
// A null user is refused even when the result is ok, since it is dereferenced below.
bool printUser(const std::pair<IAMResult, std::unique_ptr<User>>& read)
{
    const auto& [result, user] = read;
    if (!result.ok() || !user) {
        result.printError();
        return false;
    }
    user->print();
    return true;
}

} // namespace

bool getMeCommand(Conn connection) { return printUser(getMe(connection)); }

// The choice is made first and its failure is reported here; failures of the read that follows are
// reported by printUser.
bool getUserCommand(Conn connection)
{
    auto [picked, username] = pickUser(connection, "Pick a user");
    if (!picked.ok()) {
        picked.printError();
        return false;
    }
    return printUser(getUser(connection, username));
}

// User, role and confirmation are all collected before setUserRole sends the change, so stopping
// at a prompt leaves the device's roles as they were.
bool setRoleCommand(Conn connection)
{
    auto [pickedUser, username] = pickUser(connection, "Choose a user to assign a role");
    if (!pickedUser.ok()) {
        pickedUser.printError();
        return false;
    }
    // printable is applied only to text meant for the terminal. The request further down gets the
    // unaltered names, because an altered one would no longer match the name the device uses.
    auto [pickedRole, role] = pickRole(connection, "Choose a role to assign to the user " + printable(username));
    if (!pickedRole.ok()) {
        pickedRole.printError();
        return false;
    }
    if (!yesNo("Assign the role \"" + printable(role) + "\" to the user \"" + printable(username) + "\"? ")) {
        // Declining is a normal way to end the command, not a failure, hence true.
        std::cout << "Action cancelled." << std::endl;
        return true;
    }
    auto result = setUserRole(connection, username, role);
    if (!result.ok()) {
        result.printError();
        return false;
    }
    std::cout << "Success. Assigned the role: " << printable(role) << " to the user with the id: " << printable(username)
              << std::endl;
    return true;
}

// Picks a user, checks the name, asks for confirmation and only then sends the DELETE. Unlike the
// other changes here it builds its request itself through executeCoap, so it also has to interpret
// the status and catch the exceptions.
bool deleteUser(Conn connection)
{
    auto [picked, username] = pickUser(connection, "Pick a user to delete");
    if (!picked.ok()) {
        picked.printError();
        return false;
    }
    // The name is appended to the request path as it stands: "bob" gives /iam/users/bob, while a
    // name with a slash would give a longer path. It therefore has to pass the check first, even
    // though it was picked and not typed. The prompt below relies on the same check when it prints
    // the name without printable.
    if (!isValidUsername(username)) {
        std::cerr << invalidUsernameMessage(username) << std::endl;
        return false;
    }
    if (!yesNo("Delete the user \"" + username + "\"? ")) {
        std::cout << "Action cancelled." << std::endl;
        return true;
    }
    try {
        auto coap = executeCoap(connection, "DELETE", "/iam/users/" + username);
        uint16_t status = coap->getResponseStatusCode();
        // 202 is CoAP's Deleted. Any other status is wrapped in a failed IAMResult so that it is
        // reported like the failures of the other commands.
        if (status == 202) {
            std::cout << "Success." << std::endl;
            return true;
        }
        IAMResult(false, status, "").printError();
        return false;
    } catch (...) {
        std::cerr << "An unknown error occurred." << std::endl;
        return false;
    }
}

// Creates the user, assigns the role, sets the password, reads the user back and fetches the
// pairing details, in that order: role and password need an existing user, and the summary needs
// all of it. The first failing step is reported and ends the command.
bool createUserCommand(Conn connection)
{
    std::string password = randomPassword(12);
    std::cout << "Choose a username for the new user." << std::endl << "Username: " << std::flush;
    std::string username;
    // Reads a single word and skips the whitespace before it. At the end of input the string stays
    // empty and goes through the same check as a typed name.
    std::cin >> username;
    if (!isValidUsername(username)) {
        std::cerr << invalidUsernameMessage(username) << std::endl;
        return false;
    }

    // The role is chosen before the user is created, so a pick that fails leaves no user without a
    // role on the device.
    auto [picked, role] = pickRole(connection, "Pick a role for the user");
    if (!picked.ok()) {
        picked.printError();
        return false;
    }
    // Only the outcome matters at this point; the user object is read later, once the role has
    // been assigned.
    auto created = createUser(connection, username).first;
    if (!created.ok()) {
        std::cerr << "Could not create the user " << username << std::endl;
        created.printError();
        return false;
    }
    auto assigned = setUserRole(connection, username, role);
    if (!assigned.ok()) {
        std::cerr << "Could not assign the role " << printable(role) << " to the user " << username << std::endl;
        assigned.printError();
        return false;
    }
    auto passwordSet = setUserPassword(connection, username, password);
    if (!passwordSet.ok()) {
        std::cerr << "Could not set password" << std::endl;
        passwordSet.printError();
        return false;
    }
    // Reading the user back makes the summary show the role and token as the device now holds
    // them, not as they were requested.
    auto [retrieved, user] = getUser(connection, username);
    if (!retrieved.ok() || !user) {
        std::cerr << "Could not retrieve the newly created user" << std::endl;
        retrieved.printError();
        return false;
    }
    auto [infoResult, info] = getPairingInfo(connection);
    if (!infoResult.ok() || !info) {
        infoResult.printError();
        return false;
    }

    // The fields are key=value pairs joined by commas, for example p=P1,d=D1,u=bob,pwd=X,sct=T.
    // The password comes from the local variable, as it was generated here and is not read back.
    std::string pairingString = "p=" + info->ProductId + ",d=" + info->DeviceId + ",u=" + user->Username +
                                ",pwd=" + password + ",sct=" + user->Sct;
    std::cout << "Created a new user in the system" << std::endl
              << "Username:        " << printable(user->Username) << std::endl
              << "Role:            " << printable(user->Role) << std::endl
              << "SCT:             " << printable(user->Sct) << std::endl
              << "Password:        " << password << std::endl
              << "Pairing String:  " << printable(pairingString) << std::endl;
    return true;
}

// Both questions are asked before the first request, and each answer is sent as it is, so a no
// actively switches that method off. Local pairing is set first; if that fails, the password
// setting is not touched.
bool configureOpenPairingCommand(Conn connection)
{
    std::cout << "Configuring open pairing." << std::endl
              << "Open pairing allows users to register themselves in the device." << std::endl;
    bool local = yesNo("Allow Local Open Pairing");
    bool password = yesNo("Allow Password Open Pairing");

    auto localSet = setLocalOpenPairing(connection, local);
    if (!localSet.ok()) {
        localSet.print("Set local open pairing");
        return false;
    }
    auto passwordSet = setPasswordOpenPairing(connection, password);
    if (!passwordSet.ok()) {
        passwordSet.print("Set password open pairing");
        return false;
    }
    // Only the password method has details to hand out, so without it the command is done.
    if (!password) {
        return true;
    }
    auto [infoResult, info] = getPairingInfo(connection);
    if (!infoResult.ok() || !info) {
        infoResult.print("Get pairing info");
        return false;
    }
    auto [settingsResult, settings] = getSettings(connection);
    if (!settingsResult.ok() || !settings) {
        return false;
    }

    // There is no u= field, in contrast to the string in createUserCommand: it belongs to no
    // existing user, because whoever pairs with it registers a new one.
    std::string pairingString = "p=" + info->ProductId + ",d=" + info->DeviceId +
                                ",pwd=" + settings->PasswordOpenPassword + ",sct=" + settings->PasswordOpenSct;
    std::cout << "To pair with the device using the password open pairing method use the following information "
              << std::endl
              << "# Product Id:                          " << printable(info->ProductId) << std::endl
              << "# Device Id:                           " << printable(info->DeviceId) << std::endl
              << "# Password Open Password:              " << printable(settings->PasswordOpenPassword) << std::endl
              << "# Password Open Server Connect Token:  " << printable(settings->PasswordOpenSct) << std::endl
              << "# Password Open Pairing String:        " << printable(pairingString) << std::endl;
    return true;
}

} // namespace IAM
