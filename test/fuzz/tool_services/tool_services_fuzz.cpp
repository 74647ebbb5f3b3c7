// A device's answers to the tunnel client tool's service requests, read the
// way the tool reads them: one CBOR item (a list of service ids, or a
// service's map printed as a line), every fault an exception the tool
// reports. Answers may be as large as a CoAP response (1 MiB), so deep
// nesting must be refused rather than recursed into.

#include <services.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> payload(data, data + size);
    try {
        nlohmann::json answer = decodeServiceAnswer(payload);
        if (answer.is_array()) {
            for (const auto& element : answer) {
                (void)element.get<std::string>();
            }
        } else {
            printService(answer);
        }
    } catch (const std::exception&) {
        // The tool reports it and goes on.
    }
    return 0;
}
