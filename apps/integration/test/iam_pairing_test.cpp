// Pairing in each mode, end to end from the client library, with the
// refusals: wrong password, mode disabled, already paired, remote where the
// mode is local only.

#include "iam_fixture.hpp"

namespace velto::integration {
namespace {

// Tests prove this password by authenticating with an empty username; a nonempty username selects
// that user's own password instead.
const char* const kOpenPassword = "open-sesame-12";

// A state with every mode off, an open pairing password and role, and a
// user "admin" (Administrator) whose password is "admin-pw".
vm_iam_state* baseState()
{
    // Each test switches its own mode on before handing the state to device.start. Once the device
    // runs, tests change the state through device.iam.state and under the module lock.
    vm_iam_state* state = vm_iam_state_new();
    vm_iam_state_set_password_open_password(state, kOpenPassword);
    vm_iam_state_set_password_open_sct(state, "open-sct");
    // Users created by the open modes get this role, so alice and bob both end up as "Guest".
    vm_iam_state_set_open_pairing_role(state, "Guest");
    // The empty third argument leaves admin without a fingerprint. LocalInitial depends on that:
    // its first client can pair as admin because nobody has yet.
    vm_iam_state_add_user(state, makeUser("admin", "Administrator", "", "admin-pw"));
    // Must name the user added above, since LocalInitial expects its first client to become that
    // user.
    vm_iam_state_set_initial_pairing_username(state, "admin");
    return state;
}

Json modes(IamClients& clients, const IamClients::Client& c)
{
    Reply r = clients.request(c, "GET", "/iam/pairing");
    EXPECT_EQ(r.code, 205);
    // EXPECT_EQ does not stop the test, so a failed request returns a null value. That equals
    // neither a list with one mode nor an empty array, and the caller's comparison fails too.
    return r.code == 205 ? r.cbor()["Modes"] : Json();
}

TEST(IamPairing, PasswordOpen)
{
    IamDevice device;
    IamClients clients;
    vm_iam_state* state = baseState();
    vm_iam_state_set_password_open_pairing(state, true);
    ASSERT_TRUE(device.start(state));
    const Json alice{{"Username", "alice"}, {"FingerprintName", "phone"}};

    // A remote client sees the mode; local-only modes are never listed for it.
    auto aliceKey = clients.newKey();
    // The port decides how a client is classed: p2pPort makes it remote, localPort local. Password
    // pairing works for the remote one, while the local modes answer it 403.
    auto remote = clients.connect(aliceKey, device.p2pPort);
    EXPECT_EQ(modes(clients, remote), Json{"PasswordOpen"});

    // Without a password authentication, and after a failed one: 4.01.
    EXPECT_EQ(clients.request(remote, "POST", "/iam/pairing/password-open", alice).code, 401);
    // The failed attempt leaves the connection usable; the same client authenticates correctly
    // further down.
    EXPECT_EQ(clients.authenticate(remote, "", "wrong-password"), VELTO_CLIENT_EC_UNAUTHORIZED);
    EXPECT_EQ(clients.request(remote, "POST", "/iam/pairing/password-open", alice).code, 401);

    // The open-pairing password pairs, twice without a second user.
    ASSERT_EQ(clients.authenticate(remote, "", kOpenPassword), VELTO_CLIENT_EC_OK);
    // The capital A is refused where "alice" is accepted below. The refusal does not use up the
    // authentication, so the next requests need no new one.
    EXPECT_EQ(clients.request(remote, "POST", "/iam/pairing/password-open", Json{{"Username", "Alice"}}).text,
              "Invalid username");
    Json withPassword = alice;
    // The password is the right one and the client has already authenticated with it, so the
    // presence of the field alone causes the refusal.
    withPassword["Password"] = kOpenPassword;
    EXPECT_EQ(clients.request(remote, "POST", "/iam/pairing/password-open", withPassword).text,
              "5.1 clients are not supported for password pairing");
    EXPECT_EQ(clients.request(remote, "POST", "/iam/pairing/password-open", alice).code, 201);
    // The same key asking for the same name again gets 201 and adds nobody: the count of 2 below
    // is admin plus alice.
    EXPECT_EQ(clients.request(remote, "POST", "/iam/pairing/password-open", alice).code, 201);
    {
        // The checks read a copy of the state, not the live one, so they need no module lock. user
        // points into that copy and stays inside this block.
        IamDevice::StateCopy s = device.dump();
        EXPECT_EQ(vm_iam_state_user_count(s.state), 2u);
        vm_iam_user* user = s.user("alice");
        ASSERT_NE(user, nullptr);
        EXPECT_STREQ(user->role, "Guest");
        EXPECT_TRUE(vm_iam_user_has_fingerprint(user, aliceKey.fingerprint.c_str()));
        // The request named no sct, so the pairing itself gave the user one.
        EXPECT_NE(user->sct, nullptr);
    }
    Reply me = clients.request(remote, "GET", "/iam/me");
    ASSERT_EQ(me.code, 205);
    EXPECT_EQ(me.cbor()["Fingerprints"][0]["Name"], "phone");
    // Paired under one name, the client cannot take another.
    EXPECT_EQ(clients.request(remote, "POST", "/iam/pairing/password-open", Json{{"Username", "alice2"}}).code, 409);

    // Another client cannot take a name in use.
    auto other = clients.connect(clients.newKey(), device.localPort);
    // With the password accepted and a fresh key, the name already held by alice is what is left
    // to cause the conflict.
    ASSERT_EQ(clients.authenticate(other, "", kOpenPassword), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(clients.request(other, "POST", "/iam/pairing/password-open", alice).text, "Conflict");

    // A user's own password does not stand for the open-pairing password.
    auto impostor = clients.connect(clients.newKey(), device.localPort);
    // Authentication must succeed here, so that the 401 below comes from the pairing request and
    // not from a failed login.
    ASSERT_EQ(clients.authenticate(impostor, "admin", "admin-pw"), VELTO_CLIENT_EC_OK);
    Reply refused = clients.request(impostor, "POST", "/iam/pairing/password-open", Json{{"Username", "mallory"}});
    EXPECT_EQ(refused.code, 401);
    EXPECT_EQ(device.dump().user("mallory"), nullptr);

    // Switched off by an administrator: 4.04, and no longer listed.
    auto adminKey = clients.newKey();
    {
        // The device is already serving requests, so a direct change to its state needs the module
        // lock. The fingerprint makes adminKey an administrator without going through a pairing.
        vm_iam_lock(&device.iam);
        vm_iam_user_add_fingerprint(vm_iam_state_find_user_by_username(device.iam.state, "admin"),
                                    adminKey.fingerprint.c_str(), nullptr);
        vm_iam_unlock(&device.iam);
    }
    auto admin = clients.connect(adminKey, device.localPort);
    EXPECT_EQ(clients.request(admin, "PUT", "/iam/settings/password-open-pairing", Json(false)).code, 204);
    // other is still authenticated and "bob" is free, which leaves the switched-off mode as the
    // reason for the refusal.
    EXPECT_EQ(clients.request(other, "POST", "/iam/pairing/password-open", Json{{"Username", "bob"}}).text,
              "Not Found");
    EXPECT_EQ(modes(clients, other), Json::array());
}

TEST(IamPairing, LocalOpen)
{
    IamDevice device;
    IamClients clients;
    vm_iam_state* state = baseState();
    vm_iam_state_set_local_open_pairing(state, true);
    ASSERT_TRUE(device.start(state));

    auto remote = clients.connect(clients.newKey(), device.p2pPort);
    EXPECT_EQ(modes(clients, remote), Json::array());
    // 403 means the mode is on but closed to this connection; a mode that is off answers 404, as
    // at the end of this test.
    EXPECT_EQ(clients.request(remote, "POST", "/iam/pairing/local-open", Json{{"Username", "bob"}}).code, 403);

    auto bobKey = clients.newKey();
    auto local = clients.connect(bobKey, device.localPort);
    EXPECT_EQ(modes(clients, local), Json{"LocalOpen"});
    Json info = clients.request(local, "GET", "/iam/pairing").cbor();
    EXPECT_EQ(info["ProductId"], "pr-iam");
    EXPECT_EQ(info["DeviceId"], "de-iam");
    EXPECT_EQ(info["VeltoVersion"], velto_device_version());
    EXPECT_FALSE(info.contains("FriendlyName")) << "not set in this state";
    // A value of the wrong type and a null are told apart: 7 is invalid data, while null counts as
    // no username at all.
    EXPECT_EQ(clients.request(local, "POST", "/iam/pairing/local-open", Json{{"Username", 7}}).text,
              "Invalid CBOR data for Username");
    EXPECT_EQ(clients.request(local, "POST", "/iam/pairing/local-open", Json{{"Username", nullptr}}).text,
              "Username missing");
    EXPECT_EQ(clients.request(local, "POST", "/iam/pairing/local-open", Json{{"Username", "bob"}}).code, 201);
    EXPECT_EQ(clients.request(local, "GET", "/iam/me").cbor()["Role"], "Guest");
    auto second = clients.connect(clients.newKey(), device.localPort);
    EXPECT_EQ(clients.request(second, "POST", "/iam/pairing/local-open", Json{{"Username", "bob"}}).code, 409);
    // The refused requests and the reads before this point add nothing to the count; bob's 201 is
    // the one change.
    EXPECT_EQ(device.stateChanges.load(), 1) << "only the pairing changed the state";

    // Without an open pairing role nobody can be created.
    vm_iam_lock(&device.iam);
    // "carl" is unused and second is still unpaired, so the missing role is what turns the request
    // into a server error.
    vm_iam_state_set_open_pairing_role(device.iam.state, nullptr);
    vm_iam_unlock(&device.iam);
    EXPECT_EQ(clients.request(second, "POST", "/iam/pairing/local-open", Json{{"Username", "carl"}}).text,
              "Server error");
    // Mode off.
    vm_iam_lock(&device.iam);
    // The role is still unset, yet the same request now gets 404 instead of a server error: the
    // mode is checked before the role.
    vm_iam_state_set_local_open_pairing(device.iam.state, false);
    vm_iam_unlock(&device.iam);
    EXPECT_EQ(clients.request(second, "POST", "/iam/pairing/local-open", Json{{"Username", "carl"}}).code, 404);
}

TEST(IamPairing, PasswordInvite)
{
    IamDevice device;
    IamClients clients;
    vm_iam_state* state = baseState();
    vm_iam_state_set_password_invite_pairing(state, true);
    vm_iam_state_add_user(state, makeUser("invited", "Standard", "", "invite-pw"));
    ASSERT_TRUE(device.start(state));

    auto key = clients.newKey();
    auto client = clients.connect(key, device.p2pPort);
    EXPECT_EQ(modes(clients, client), Json{"PasswordInvite"});
    EXPECT_EQ(clients.request(client, "POST", "/iam/pairing/password-invite").code, 401);
    // Each attempt has one half right, first the username and then the password, and both get the
    // same error.
    EXPECT_EQ(clients.authenticate(client, "invited", "not-the-password"), VELTO_CLIENT_EC_UNAUTHORIZED);
    EXPECT_EQ(clients.authenticate(client, "nobody", "invite-pw"), VELTO_CLIENT_EC_UNAUTHORIZED);
    ASSERT_EQ(clients.authenticate(client, "invited", "invite-pw"), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(clients.request(client, "POST", "/iam/pairing/password-invite", Json{{"FingerprintName", "pc"}}).code,
              201);
    {
        IamDevice::StateCopy s = device.dump();
        vm_iam_user* user = s.user("invited");
        EXPECT_TRUE(vm_iam_user_has_fingerprint(user, key.fingerprint.c_str()));
        EXPECT_EQ(user->password, nullptr) << "an invitation password serves one pairing";
    }
    // Pairing again from the same client is fine; the password is gone.
    EXPECT_EQ(clients.request(client, "POST", "/iam/pairing/password-invite").code, 201);
    auto second = clients.connect(clients.newKey(), device.localPort);
    EXPECT_EQ(clients.authenticate(second, "invited", "invite-pw"), VELTO_CLIENT_EC_UNAUTHORIZED);

    // A client paired as one user cannot take another user's invitation.
    ASSERT_EQ(clients.authenticate(client, "admin", "admin-pw"), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(clients.request(client, "POST", "/iam/pairing/password-invite").code, 409);

    // The open-pairing password is nobody's invitation: the client has not
    // authenticated as a user.
    vm_iam_lock(&device.iam);
    // With the open mode on, the empty-username authentication succeeds and the 401 comes from the
    // invite request itself.
    vm_iam_state_set_password_open_pairing(device.iam.state, true);
    vm_iam_unlock(&device.iam);
    auto opener = clients.connect(clients.newKey(), device.p2pPort);
    ASSERT_EQ(clients.authenticate(opener, "", kOpenPassword), VELTO_CLIENT_EC_OK);
    Reply open = clients.request(opener, "POST", "/iam/pairing/password-invite", Json{{"FingerprintName", "pc"}});
    EXPECT_EQ(open.code, 401);
    EXPECT_EQ(open.text, "Access Denied");

    vm_iam_lock(&device.iam);
    vm_iam_state_set_password_invite_pairing(device.iam.state, false);
    vm_iam_unlock(&device.iam);
    // This request got 409 before the mode went off, so the mode check comes ahead of the conflict
    // check.
    EXPECT_EQ(clients.request(client, "POST", "/iam/pairing/password-invite").text, "Not Found");
}

TEST(IamPairing, LocalInitial)
{
    IamDevice device;
    IamClients clients;
    vm_iam_state* state = baseState();
    vm_iam_state_set_local_initial_pairing(state, true);
    ASSERT_TRUE(device.start(state));

    auto remote = clients.connect(clients.newKey(), device.p2pPort);
    EXPECT_EQ(modes(clients, remote), Json::array());
    // admin is still unpaired here, so the remote connection alone explains the 403.
    EXPECT_EQ(clients.request(remote, "POST", "/iam/pairing/local-initial").code, 403);

    auto key = clients.newKey();
    auto first = clients.connect(key, device.localPort);
    EXPECT_EQ(modes(clients, first), Json{"LocalInitial"});
    // Without payload and Content-Format: an unnamed fingerprint.
    EXPECT_EQ(clients.request(first, "POST", "/iam/pairing/local-initial").code, 201);
    Reply me = clients.request(first, "GET", "/iam/me");
    ASSERT_EQ(me.code, 205);
    EXPECT_EQ(me.cbor()["Username"], "admin");
    EXPECT_EQ(me.cbor()["Role"], "Administrator") << "the initial user keeps its role";
    EXPECT_FALSE(me.cbor()["Fingerprints"][0].contains("Name"));

    auto second = clients.connect(clients.newKey(), device.localPort);
    // The mode is still on in the state, but it is no longer listed once the initial user has been
    // paired.
    EXPECT_EQ(modes(clients, second), Json::array());
    EXPECT_EQ(clients.request(second, "POST", "/iam/pairing/local-initial").text, "Already paired");

    vm_iam_lock(&device.iam);
    vm_iam_state_set_local_initial_pairing(device.iam.state, false);
    vm_iam_unlock(&device.iam);
    // Admin is still paired, yet the answer is 404 and not "Already paired": here too the mode is
    // checked first.
    EXPECT_EQ(clients.request(second, "POST", "/iam/pairing/local-initial").code, 404);
}

} // namespace
} // namespace velto::integration
