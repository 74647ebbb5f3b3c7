// A device with mDNS on, for the interop test that runs it inside a network
// namespace. Prints "READY <port>", closes (sending its goodbye) when a line
// arrives on standard input, then prints "CLOSED <code>".
#include <velto_device.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

// Takes one device from setup through start to close, with standard input as the signal to shut
// down. One future serves both start and close, which works because start is waited for before
// close begins. A failed setup or start skips to the shared teardown with exit code 1, while the
// close result is only printed.
int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s product-id device-id port [subtype]\n", argv[0]);
        return 2;
    }
    VeltoDevice* device = velto_device_new();
    VeltoDeviceFuture* future = velto_device_future_new(device);
    char* key = nullptr;
    velto_device_create_private_key(device, &key);
    velto_device_set_private_key(device, key);
    velto_device_string_free(key);
    velto_device_set_product_id(device, argv[1]);
    velto_device_set_device_id(device, argv[2]);
    velto_device_set_local_port(device, static_cast<uint16_t>(std::atoi(argv[3])));
    velto_device_set_p2p_port(device, 0);
    int rc = 0;
    // Evaluation stops at the first failure, and the subtype is added only when a fifth argv entry
    // exists.
    if (velto_device_enable_mdns(device) != VELTO_DEVICE_OK ||
        (argc > 4 && velto_device_mdns_add_subtype(device, argv[4]) != VELTO_DEVICE_OK) ||
        velto_device_mdns_add_txt_item(device, "fn", "Kitchen Device") != VELTO_DEVICE_OK) {
        std::printf("SETUP FAILED\n");
        rc = 1;
    } else {
        velto_device_start(device, future);
        VeltoDeviceError ec = velto_device_future_wait(future);
        if (ec != VELTO_DEVICE_OK) {
            std::printf("START FAILED %d\n", ec);
            rc = 1;
        } else {
            std::printf("READY %s\n", argv[3]);
            // Piped output is buffered, so without this flush a reader could wait for READY while
            // the process blocks on input.
            std::fflush(stdout);
            std::string line;
            // End of input also returns here, and the line's content is ignored.
            std::getline(std::cin, line);
            velto_device_close(device, future);
            std::printf("CLOSED %d\n", velto_device_future_wait(future));
        }
    }
    std::fflush(stdout);
    velto_device_stop(device);
    velto_device_future_free(future);
    velto_device_free(device);
    return rc;
}
