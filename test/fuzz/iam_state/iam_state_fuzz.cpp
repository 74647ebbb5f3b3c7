// IAM state files (users with their passwords and fingerprints, pairing settings).

#include <iam_file_round_trip.h>

#include <modules/iam/vm_iam_serializer.h>
#include <modules/iam/vm_iam_state.h>

// Puts the input through the same shared routine as the configuration target, here bound to the
// state type's functions.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Holds only function pointers, so one static table serves every input without carrying state
    // between runs.
    static const velto_fuzz::IamFile<vm_iam_state> file = {&vm_iam_state_new, &vm_iam_state_free,
                                                           &vm_iam_serializer_state_load_json,
                                                           &vm_iam_serializer_state_dump_json};
    velto_fuzz::loadAndSaveTwice(file, data, size);
    return 0;
}
