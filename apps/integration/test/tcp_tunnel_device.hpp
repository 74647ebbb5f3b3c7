#pragma once
// The device half of TCP tunnels, for tests only. The device runtime serves
// the tunnel resources but has no service that joins a stream to a TCP
// connection; DeviceTcpService is that piece for the test tree: it adds one
// service to the runtime's TCP tunnel module, so that the runtime's connect
// resource answers with its stream port, and joins every stream a client
// opens on that port to a new TCP connection to a server on 127.0.0.1. An
// orderly end crosses as an orderly end and a reset or abort as an abort, in
// both directions.

#include <test_support/authorization_responder.h>
#include <test_support/device_fixture.h>

#include <velto_device.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct vc_stream;
struct vm_tcp_tunnel_service;

namespace velto::integration {

class DeviceTcpService {
public:
    static constexpr uint32_t kDefaultStreamPort = 0x7E570001;

    DeviceTcpService(VeltoDevice* device, std::string id, uint16_t serverPort,
                     uint32_t streamPort = kDefaultStreamPort);
    ~DeviceTcpService();
    DeviceTcpService(const DeviceTcpService&) = delete;
    DeviceTcpService& operator=(const DeviceTcpService&) = delete;

    // Streams handed to this service so far.
    int accepted() const { return accepted_.load(); }
    // Joins that have not ended yet.
    int active();
    // Aborts every stream of the service, as a device would on a failure.
    void abortAll();
    // CPU time that the threads of the joins that have ended spent, so that a
    // benchmark can tell what this test-only service costs from what the
    // device runtime does.
    double finishedJoinsCpuSeconds() const { return static_cast<double>(joinCpuNs_.load()) / 1e9; }

    // From the runtime's stream listener, with the device lock held.
    void handOver(vc_stream* stream);

private:
    struct Join;

    void run(Join& join);
    void streamToTcp(Join& join);
    void tcpToStream(Join& join);

    VeltoDevice* device_;
    uint16_t serverPort_;
    vm_tcp_tunnel_service* service_ = nullptr;
    std::mutex mutex_;
    std::list<std::unique_ptr<Join>> joins_;
    std::atomic<int> accepted_{0};
    std::atomic<int64_t> joinCpuNs_{0};
};

using velto_test::AuthorizationResponder;

} // namespace velto::integration
