#include "device_fixture.h"

#include <api/velto_device_internal.h>
#include <core/vc_udp_dispatch.h>

namespace velto_test {

// The public API sets the ports but tells none back; a test that lets the
// device pick them reads what its sockets were bound to.
DevicePorts boundPorts(VeltoDevice* device)
{
    DevicePorts ports;
    velto_device_lock(device);
    ports.local = vc_udp_dispatch_get_local_port(&device->core.localUdp);
    ports.p2p = vc_udp_dispatch_get_local_port(&device->core.udp);
    velto_device_unlock(device);
    return ports;
}

}  // namespace velto_test
