// Many paired clients changing the IAM state as fast as their allowance lets
// them, over real connections to a device that writes a real state file:
// the writes are paced for the whole device, and the changes waiting for
// them must keep no other client from being served.

#include "iam_fixture.hpp"

#include <map>
#include <thread>

namespace velto::integration {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr int kGuests = 300;
constexpr int kRounds = 3;
constexpr size_t kConnectBatch = 32;

double msSince(steady_clock::time_point start)
{
    return duration<double, std::milli>(steady_clock::now() - start).count();
}

// Each guest changes its display name as often as its allowance lets it:
// its burst in the first second, then once a second, the guests spread over
// each second, for `rounds` seconds; the answers are gathered afterwards.
struct Flood {
    IamClients& clients;
    const std::vector<IamClients::Client>& guests;
    std::vector<IamClients::Pending> pending;
    std::thread thread;

    void start(steady_clock::time_point begin, int rounds)
    {
        thread = std::thread([this, begin, rounds] {
            const auto spacing = duration_cast<steady_clock::duration>(1s) / guests.size();
            for (int round = 0; round < rounds; round++) {
                for (size_t i = 0; i < guests.size(); i++) {
                    std::this_thread::sleep_until(begin + round * 1s + i * spacing);
                    std::string path = "/iam/users/guest" + std::to_string(i) + "/display-name";
                    for (int n = 0; n < (round == 0 ? VM_IAM_CHANGE_BURST : 1); n++) {
                        std::string name = "round " + std::to_string(round) + "." + std::to_string(n);
                        pending.push_back(clients.start(guests[i], "PUT", path, Json(name)));
                    }
                }
            }
        });
    }
    std::map<int, int> finish()
    {
        thread.join();
        std::map<int, int> codes;  // 0: no answer
        auto deadline = steady_clock::now() + 20s;
        for (const auto& p : pending) {
            auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            codes[clients.finish(p, std::max<int64_t>(left, 1)).code]++;
        }
        return codes;
    }
};

TEST(IamFlood, AnAdministratorAndAReaderAreServedWhileManyGuestsChangeTheirState)
{
    StateFile file;  // outlives the device
    std::mutex writesMutex;
    std::vector<double> writeMs;
    IamDevice device;
    IamClients clients;
    IamClients::Key adminKey = clients.newKey();
    IamClients::Key readerKey = clients.newKey();
    std::vector<IamClients::Key> guestKeys;
    vm_iam_state* state = vm_iam_state_new();
    vm_iam_state_add_user(state, makeUser("admin", "Administrator", adminKey.fingerprint));
    vm_iam_state_add_user(state, makeUser("reader", "Standard", readerKey.fingerprint));
    for (int i = 0; i < kGuests; i++) {
        guestKeys.push_back(clients.newKey());
        std::string name = "guest" + std::to_string(i);
        vm_iam_state_add_user(state, makeUser(name.c_str(), "Guest", guestKeys.back().fingerprint));
    }
    device.save = [&](vm_iam_state* s) {
        auto start = steady_clock::now();
        bool saved = file.write(s);
        std::lock_guard<std::mutex> lock(writesMutex);
        writeMs.push_back(msSince(start));
        return saved;
    };
    ASSERT_TRUE(device.start(state));

    auto connecting = steady_clock::now();
    auto admin = clients.connect(adminKey, device.localPort);
    auto reader = clients.connect(readerKey, device.localPort);
    // In batches below the device's bound on handshakes in progress, which
    // would otherwise give the oldest handshakes' places to newer ones.
    std::vector<IamClients::Client> guests;
    for (size_t first = 0; first < guestKeys.size(); first += kConnectBatch) {
        size_t end = std::min(guestKeys.size(), first + kConnectBatch);
        std::vector<IamClients::Key> batch(guestKeys.begin() + first, guestKeys.begin() + end);
        for (auto& guest : clients.connectAll(batch, device.localPort)) {
            guests.push_back(std::move(guest));
        }
    }
    std::printf("%d guests connected in %.0f ms\n", kGuests, msSince(connecting));
    ASSERT_FALSE(::testing::Test::HasFailure());

    // The flood runs a round longer than the measures, so each measure sees it.
    Flood flood{clients, guests, {}, {}};
    auto begin = steady_clock::now() + 100ms;
    flood.start(begin, kRounds + 1);
    std::vector<double> adminMs;
    std::vector<double> readerMs;
    for (int round = 0; round < kRounds; round++) {
        std::this_thread::sleep_until(begin + round * 1s + 1s / 2);
        auto asked = steady_clock::now();
        Reply me = clients.request(reader, "GET", "/iam/me");
        readerMs.push_back(msSince(asked));
        EXPECT_EQ(me.code, 205) << "round " << round;
        asked = steady_clock::now();
        Reply changed =
            clients.request(admin, "PUT", "/iam/users/admin/display-name", Json("admin " + std::to_string(round)));
        adminMs.push_back(msSince(asked));
        EXPECT_EQ(changed.code, 204) << "round " << round;
    }
    std::map<int, int> codes = flood.finish();

    double longestWrite = 0;
    {
        std::lock_guard<std::mutex> lock(writesMutex);
        for (double ms : writeMs) {
            longestWrite = std::max(longestWrite, ms);
        }
        std::printf("%zu writes of about %zu bytes, the longest %.1f ms; guests' answers:", writeMs.size(),
                    file.bytes.load() / std::max<size_t>(file.writes.load(), 1), longestWrite);
    }
    for (const auto& [code, count] : codes) {
        std::printf(" %d x%d", code, count);
    }
    std::printf("\n");
    // A change waits for the write in flight or for the next turn of the
    // pace, whichever is later, then for its own write; plus the network.
    // On a machine busy with other tests its request may reach the module
    // just after that turn has taken its copy: one turn more. A change kept
    // out of the server's tables would wait for its retransmission instead,
    // two seconds at the least.
    const double turn = std::max<double>(VM_IAM_SAVE_INTERVAL_MS, longestWrite);
    const double adminLimit = 2 * turn + longestWrite + 100;
    // The reader's GET never waits for a write; it needs only to be served
    // before the retransmission (two seconds) that a request kept out of the
    // server's tables would wait for. A loaded machine delays it by hundreds
    // of milliseconds at times, so the bound is half of that retransmission.
    const double readerLimit = 1000;
    for (int round = 0; round < kRounds; round++) {
        std::printf("round %d: reader's GET %.1f ms, administrator's change %.1f ms\n", round, readerMs[round],
                    adminMs[round]);
        EXPECT_LE(readerMs[round], readerLimit) << "round " << round;
        EXPECT_LE(adminMs[round], adminLimit) << "round " << round;
    }
    // The guests' own answers are not measured: beyond what the device may
    // hold open a change is refused for now (5.03), and a burst the device
    // reached late leaves the next second's change refused (4.29).
    EXPECT_GT(codes[204], 0);
}

} // namespace
} // namespace velto::integration
