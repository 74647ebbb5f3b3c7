/*
 * Maps CoAP library statuses, unlisted ones to VC_EC_UNKNOWN, and tests decimal response codes:
 * 205 counts as success, 300 and 404 do not.
 */
#include "vc_coap_status.h"

vc_error vc_coap_status_to_error(velto_coap_error status)
{
    switch (status) {
        case VELTO_COAP_ERROR_OK: return VC_EC_OK;
        case VELTO_COAP_ERROR_OUT_OF_MEMORY: return VC_EC_OUT_OF_MEMORY;
        case VELTO_COAP_ERROR_NO_CONNECTION: return VC_EC_ABORTED;
        case VELTO_COAP_ERROR_INVALID_PARAMETER: return VC_EC_INVALID_ARGUMENT;
        default: return VC_EC_UNKNOWN;
    }
}

bool vc_coap_code_is_success(uint16_t code)
{
    return code >= 200 && code < 300;
}
