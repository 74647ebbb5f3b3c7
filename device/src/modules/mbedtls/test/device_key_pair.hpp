#pragma once
// A fresh device key and its self-signed certificate, freed with the record.

#include <modules/mbedtls/vm_mbedtls_keys.h>
#include <platform/vp_allocator.h>

#include <gtest/gtest.h>

namespace velto_test {

struct DeviceKeyPair {
    char* key = nullptr;
    char* cert = nullptr;
    DeviceKeyPair()
    {
        EXPECT_EQ(vm_mbedtls_create_private_key(&key), VC_EC_OK);
        EXPECT_EQ(vm_mbedtls_create_certificate(key, &cert), VC_EC_OK);
    }
    ~DeviceKeyPair()
    {
        vp_free(key);
        vp_free(cert);
    }
    DeviceKeyPair(const DeviceKeyPair&) = delete;
    DeviceKeyPair& operator=(const DeviceKeyPair&) = delete;
};

} // namespace velto_test
