/*
 * Tests the local device scan, and the pairing built on it, with fakes in place of real mDNS. A
 * test fills Context::found, the scan asks the context for a Resolver that copies that list, and
 * each future from the resolver pulls the next entry through next(). Once the list is empty, the
 * waiting call blocks until stop() and then ends in an exception. The subtype and connection count
 * kept in Context show what was searched for and whether pairing went on to connect.
 */
#include "fake_connection.h"
#include "iam_commands.h"
#include "pairing.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

struct Found {
    std::string productId;
    std::string deviceId;
    std::string txt;
};

class Result : public velto::client::MdnsResult {
public:
    explicit Result(Found found) : found_(std::move(found)) {}
    std::string getDeviceId() override { return found_.deviceId; }
    std::string getProductId() override { return found_.productId; }
    std::string getServiceInstanceName() override { return found_.deviceId; }
    std::string getTxtItems() override { return found_.txt; }
    int getAction() override { return 0; }

private:
    Found found_;
};

// Hands out its results, then blocks until stopped, like a quiet network.
class Resolver : public velto::client::MdnsResolver,
                 public std::enable_shared_from_this<Resolver> {
public:
    explicit Resolver(std::vector<Found> found) : pending_(found.begin(), found.end()) {}

    class Next : public velto::client::FutureMdnsResult {
    public:
        explicit Next(std::shared_ptr<Resolver> owner) : owner_(std::move(owner)) {}
        using Future::callback;
        // Does nothing, so a scan that relied on callbacks would never see a result; entries come
        // out through the two calls below.
        void callback(std::shared_ptr<velto::client::FutureCallback>) override {}
        std::shared_ptr<velto::client::MdnsResult> waitForResult() override { return owner_->next(); }
        std::shared_ptr<velto::client::MdnsResult> getResult() override { return owner_->next(); }

    private:
        // Keeps the resolver alive while a future still exists, even if the caller has dropped its
        // own pointer.
        std::shared_ptr<Resolver> owner_;
    };

    std::shared_ptr<velto::client::FutureMdnsResult> getResult() override
    {
        // shared_from_this needs a shared_ptr that already owns the resolver, which make_shared in
        // createMdnsResolver provides.
        return std::make_shared<Next>(shared_from_this());
    }
    void stop() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a waiter cannot miss it between testing the flag and going
        // to sleep. Entries still pending are handed out even after a stop.
        stopped_ = true;
        changed_.notify_all();
    }
    std::shared_ptr<velto::client::MdnsResult> next()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (pending_.empty()) {
            // Waiting releases the mutex so that stop() can get in, and it returns at once if the
            // stop came first. The ten seconds keep a scan that never stops from hanging the test
            // run; the exception follows either way.
            changed_.wait_for(lock, std::chrono::seconds(10), [this] { return stopped_; });
            throw velto::client::VeltoException(VELTO_CLIENT_EC_STOPPED);
        }
        auto found = pending_.front();
        pending_.pop_front();
        return std::make_shared<Result>(found);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Found> pending_;
    bool stopped_ = false;
};

class Context : public velto::client::Context {
public:
    std::vector<Found> found;
    std::string subtype;
    int connections = 0;
    std::shared_ptr<velto::client::Connection> createConnection() override
    {
        connections++;
        return std::make_shared<fake::Connection>();
    }
    std::shared_ptr<velto::client::MdnsResolver> createMdnsResolver(const std::string& type) override
    {
        subtype = type;
        return std::make_shared<Resolver>(found);
    }
    void setLogger(std::shared_ptr<velto::client::Logger>) override {}
    void setLogLevel(const std::string&) override {}
    std::string createPrivateKey() override { return "key"; }
};

// Eight announcements become seven devices, ordered by product id and not by arrival. Only the
// exact repeat is dropped: the renamed pr-2 stays beside its old entry. A missing, non-text or
// unreadable name becomes an empty one.
TEST(ScanLocalDevices, CollectsEachDistinctDeviceOnceInOrder)
{
    auto context = std::make_shared<Context>();
    context->found = {
        {"pr-2", "de-1", R"({"fn":"Garage"})"},
        {"pr-1", "de-9", R"({"fn":"Hall"})"},
        {"pr-2", "de-1", R"({"fn":"Garage"})"},        // announced again
        {"pr-2", "de-1", R"({"fn":"Garage door"})"},   // renamed during the scan
        {"pr-3", "de-3", R"({"productid":"pr-3"})"},   // no name
        {"pr-4", "de-4", R"({"fn":7})"},               // a name that is no text
        {"pr-5", "de-5", "not json"},                  // a broken record does not end the scan
        {"pr-6", "de-6", R"({"fn":"Attic"})"},
    };
    auto devices = scanLocalDevices(context, 200, "tcptunnel");
    EXPECT_EQ(context->subtype, "tcptunnel");
    std::vector<LocalDevice> expected = {
        {"pr-1", "de-9", "Hall"}, {"pr-2", "de-1", "Garage"}, {"pr-2", "de-1", "Garage door"},
        {"pr-3", "de-3", ""},     {"pr-4", "de-4", ""},       {"pr-5", "de-5", ""},
        {"pr-6", "de-6", "Attic"},
    };
    EXPECT_EQ(devices, expected);
}

TEST(ScanLocalDevices, LastsTheGivenTime)
{
    auto context = std::make_shared<Context>();
    auto start = std::chrono::steady_clock::now();
    auto devices = scanLocalDevices(context, 200, "udptunnel");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(devices.empty());
    EXPECT_GE(took, std::chrono::milliseconds(200));
    // The bound lies below the resolver's ten second limit, so a scan that does not stop the
    // resolver fails here.
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(PairLocal, NothingFoundFailsAfterTheFullScan)
{
    auto context = std::make_shared<Context>();
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    bool ok = pairLocal(context, "tcptunnel");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(ok);
    // The scan takes its real two seconds, so this test cannot run faster than that.
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Scanning for local devices for 2 seconds.\n"
              "Did not find any local devices, is the device on the same local network as the client?\n");
    EXPECT_EQ(context->connections, 0);
}

TEST(PairLocal, QuitAtTheDeviceMenuConnectsToNothing)
{
    std::istringstream input("0\n");
    auto saved = std::cin.rdbuf(input.rdbuf());
    testing::internal::CaptureStdout();
    // A typed 0 shows whether promptNumber really reads input; another result skips the test.
    // std::cin gets its buffer back before the skip, because input is local and is destroyed on
    // return.
    int probe = IAM::promptNumber("", 0, 1);
    testing::internal::GetCapturedStdout();
    std::cin.rdbuf(saved);
    if (probe != 0) {
        GTEST_SKIP() << "needs the menu module of the tool";
    }

    auto context = std::make_shared<Context>();
    context->found = {{"pr-1", "de-1", R"({"fn":"Hall\u001b[2J"})"}};
    input.clear();
    // Replaces whatever the probe left unread, so the device menu reads q first.
    input.str("q\n");
    saved = std::cin.rdbuf(input.rdbuf());
    testing::internal::CaptureStdout();
    bool ok = pairLocal(context, "udptunnel");
    std::string out = testing::internal::GetCapturedStdout();
    std::cin.rdbuf(saved);
    EXPECT_FALSE(ok);
    EXPECT_EQ(context->subtype, "udptunnel");
    EXPECT_NE(out.find("Found 1 local devices.\n"
                       "Choose a device for pairing:\n"
                       "[q]: Quit without pairing\n"
                       "[0]: ProductId: pr-1 DeviceId: de-1 Name: Hall\\e[2J\n"
                       "Choose a device: "),
              std::string::npos)
        << out;
    EXPECT_EQ(context->connections, 0);
}

} // namespace
