/*
 * Supplies the QueueError category with its message texts, listed in code order.
 */
#include "queue.hpp"

namespace velto {

namespace {
constexpr const char* kMessages[] = {"Success", "queue is full", "operation in progress"};
} // namespace

VELTO_DEFINE_ERROR_CATEGORY(QueueError, "Queue errors", kMessages)

} // namespace velto
