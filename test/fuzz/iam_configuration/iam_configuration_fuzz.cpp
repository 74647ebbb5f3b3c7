// IAM configuration files (policies, roles, the default roles of pairing).

#include <iam_file_round_trip.h>

#include <modules/iam/vm_iam_configuration.h>
#include <modules/iam/vm_iam_serializer.h>

// Passes each input, empty ones included, unchanged to the shared load-and-save routine, along
// with the four functions that create, free, load and dump a configuration as JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const velto_fuzz::IamFile<vm_iam_configuration> file = {
        &vm_iam_configuration_new, &vm_iam_configuration_free, &vm_iam_serializer_configuration_load_json,
        &vm_iam_serializer_configuration_dump_json};
    velto_fuzz::loadAndSaveTwice(file, data, size);
    return 0;
}
