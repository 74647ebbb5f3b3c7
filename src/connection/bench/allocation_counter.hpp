#pragma once
// Counts every call of the global operator new in the program that links it.

#include <cstdint>

namespace velto::bench {
uint64_t allocationCount();
} // namespace velto::bench
