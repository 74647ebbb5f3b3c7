#pragma once
// The root certificates HTTPS requests trust, built into the library: one PEM
// text per certificate, in a fixed order. The system's own store is not used.
// The list is generated at build time from the distribution's CA data.

#include <string>
#include <vector>

namespace velto {

extern const std::vector<std::string> rootCaCertificates;

} // namespace velto
