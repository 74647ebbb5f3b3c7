// The first request of password authentication as the device reads it (a
// CBOR map with "Username" and the client's "T"), before the device knows who
// is asking. What it keeps must stay within its limits.

#include <core/vc_pwd_auth.h>
#include <platform/vp_allocator.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> body(data, data + size);
    vc_pwd_auth_request request;
    memset(&request, 0, sizeof(request));
    if (vc_pwd_auth_parse_step1(&request, body.data(), body.size())) {
        if (request.username == nullptr || request.T == nullptr ||
            strnlen(request.username, VC_PWD_AUTH_MAX_USERNAME_LENGTH + 1) > VC_PWD_AUTH_MAX_USERNAME_LENGTH ||
            request.TLength > VC_PWD_AUTH_MAX_T_LENGTH) {
            abort();
        }
    }
    vp_free(request.username);
    vp_free(request.T);
    return 0;
}
