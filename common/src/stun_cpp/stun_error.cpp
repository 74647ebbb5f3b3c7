/*
 * Supplies the message texts, listed in the order of the codes 0 to 3.
 */
#include "stun_error.hpp"

namespace velto::stun {

namespace {
constexpr const char* kMessages[] = {"ok", "failed", "no valid endpoint", "timer_failure"};
} // namespace

VELTO_DEFINE_ERROR_CATEGORY(StunError, "Stun errors", kMessages)

} // namespace velto::stun
