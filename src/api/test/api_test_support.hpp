#pragma once
// A client context for tests, with every log record it emits kept.

#include <api/api_context.hpp>
#include <velto_client.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace velto::testing {

struct LoggedRecord {
    int severity;
    std::string severityString;
    std::string module;
    std::string message;
};

class LogSink {
public:
    static void callback(const VeltoClientLogMessage* m, void* userData)
    {
        auto* sink = static_cast<LogSink*>(userData);
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->records.push_back({m->severity, m->severityString, m->module, m->message});
    }
    std::vector<LoggedRecord> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
    std::vector<LoggedRecord> matching(const std::string& text)
    {
        std::vector<LoggedRecord> out;
        for (auto& r : all()) {
            if (r.message.find(text) != std::string::npos) {
                out.push_back(r);
            }
        }
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        records.clear();
    }

    std::mutex mutex;
    std::vector<LoggedRecord> records;
};

class ClientFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        client = velto_client_new();
        ASSERT_NE(client, nullptr);
        velto_client_set_log_callback(client, &LogSink::callback, &sink);
    }
    void TearDown() override
    {
        if (client != nullptr) {
            velto_client_set_log_callback(client, nullptr, nullptr);
            velto_client_free(client);
        }
    }
    api::ApiContext& ctx() { return *api::ApiContext::fromHandle(client); }
    std::shared_ptr<api::ApiContext> ctxRef() { return ctx().shared_from_this(); }

    VeltoClient* client = nullptr;
    LogSink sink;
};

} // namespace velto::testing
