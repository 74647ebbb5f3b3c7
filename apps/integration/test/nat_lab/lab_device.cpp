// The NAT lab's device, run in the namespace behind the device's NAT: the real
// device runtime through its C API, attaching to the lab's attach service
// (which names the lab's STUN server), letting every client in, and serving
// "echo", a TCP tunnel service whose TCP server echoes what it gets.
//
//   lab_device DIR SERVER_ADDRESS SERVER_PORT [no-endpoints]
//
// With "no-endpoints" the device knows no local address, so that (with no
// STUN server named by the attach service) it lists no endpoints at all. Reads the attach service's authority from DIR/attach_ca.pem, writes
// DIR/device.ready once attached, and runs until its standard input ends.

#include "lab_support.hpp"

#include <tcp_tunnel_support.hpp>

#include <api/velto_device_internal.h>
#include <test_support/authorization_responder.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Resolves once the device has attached.
class AttachedEvent : private velto_test::ListenerLoop {
public:
    explicit AttachedEvent(VeltoDevice* device) : ListenerLoop(device)
    {
        velto_device_device_events_init_listener(device, listener_);
        arm();
    }
    ~AttachedEvent() { stop(); }
    bool wait(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return attached_; });
    }

private:
    void arm()
    {
        velto_device_listener_device_event(listener_, future_, &event_);
        velto_device_future_set_callback(future_, &AttachedEvent::done, this);
    }
    static void done(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
    {
        auto* self = static_cast<AttachedEvent*>(userData);
        if (self->ended(ec)) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->attached_ = self->attached_ || self->event_ == VELTO_DEVICE_EVENT_ATTACHED;
            self->cv_.notify_all();
        }
        self->arm();
    }
    VeltoDeviceEvent event_ = -1;
    bool attached_ = false;
};

size_t noLocalIps(struct vp_local_ip*, struct vp_ip_address*, size_t) { return 0; }
const struct vp_local_ip_functions noLocalIpFunctions = {&noLocalIps};

} // namespace

int main(int argc, char** argv)
{
    const bool noEndpoints = argc == 5 && std::string(argv[4]) == "no-endpoints";
    if (argc != 4 && !noEndpoints) {
        std::fprintf(stderr, "usage: lab_device DIR SERVER_ADDRESS SERVER_PORT [no-endpoints]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string root = velto::lab::readText(dir + "/attach_ca.pem");

    velto_test::TestDevice device;
    velto_device_set_server_url(device.device, argv[2]);
    velto_device_set_server_port(device.device, static_cast<uint16_t>(std::atoi(argv[3])));
    velto_device_lock(device.device);
    device.device->pl.dtlsCli.vptr->set_root_certs(&device.device->pl.dtlsCli, root.c_str());
    if (noEndpoints) {
        device.device->pl.localIp.vptr = &noLocalIpFunctions;
    }
    velto_device_unlock(device.device);

    AttachedEvent attached(device.device);
    if (device.start() != VELTO_DEVICE_OK) {
        std::fprintf(stderr, "the device did not start\n");
        return 1;
    }
    velto_test::AuthorizationResponder authorization(device.device, velto_test::AuthorizationResponder::ALLOW);
    velto::integration::TcpServer echoServer{&velto::integration::TcpServer::echo};
    velto::integration::DeviceTcpService service(device.device, "echo", echoServer.port());

    if (!attached.wait(std::chrono::seconds(20))) {
        std::fprintf(stderr, "the device did not attach\n");
        return 1;
    }
    velto::lab::writeText(dir + "/device.ready", "attached\n");
    std::printf("device attached\n");
    std::fflush(stdout);
    velto::lab::waitForEndOfInput(std::chrono::minutes(5));
    return 0;
}
