/* The public header compiles as C and its functions link from C. */
#include <velto_device.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    VeltoDeviceError ec = VELTO_DEVICE_ADDRESS_IN_USE;
    const char* name = velto_device_error_get_string(ec);
    if (strcmp(name, "VELTO_DEVICE_ADDRESS_IN_USE") != 0) {
        fprintf(stderr, "unexpected name %s\n", name);
        return 1;
    }
    VeltoDevice* device = velto_device_new();
    if (device == NULL) {
        return 1;
    }
    velto_device_free(device);
    return 0;
}
