// Request bodies of the device's IAM resources, through the decoders the
// handlers use: a text, a text under each key the handlers look up, a
// boolean and a set of texts.

#include <modules/iam/coap_handler/vm_iam_coap_handler.h>
#include <modules/iam/vm_iam.h>
#include <modules/iam/vm_iam_configuration.h>
#include <util/vu_string.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

void checkText(enum vm_iam_cbor_text_result result, char* text)
{
    if (result == VM_IAM_CBOR_TEXT) {
        if (text == nullptr || strlen(text) >= 1024) {
            abort();
        }
        vm_iam_free(text);
    } else if (text != nullptr) {
        abort();  // a failed decode handed out memory
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vm_iam_cbor_value value{data, size};
    char* text = nullptr;
    enum vm_iam_cbor_text_result result = vm_iam_cbor_decode_text(&value, &text);
    checkText(result, text);
    for (const char* key : {"Username", "Password", "FingerprintName", "ProjectId", "Token"}) {
        text = nullptr;
        result = vm_iam_cbor_decode_kv_text(&value, key, &text);
        checkText(result, text);
    }
    bool flag = false;
    (void)vm_iam_cbor_decode_bool(&value, &flag);
    vu_string_set set;
    vu_string_set_init(&set, vm_iam_get_allocator());
    (void)vm_iam_cbor_decode_string_set(&value, &set);
    vu_string_set_deinit(&set);
    return 0;
}
