/*
 * Supplies the texts of the CoAP error category, each at the table index equal to its code's
 * value.
 */
#include "coap_error.hpp"

namespace velto::coap {

namespace {
constexpr const char* kMessages[] = {
    "Ok",
    "Could not parse packet",
    "Critical option not supported",
    "Option parse error",
    "Timed out",
    "No response",
    "No Content Type",
    "Response too large",
};
} // namespace

VELTO_DEFINE_ERROR_CATEGORY(CoapError, "CoAP errors", kMessages)

} // namespace velto::coap
