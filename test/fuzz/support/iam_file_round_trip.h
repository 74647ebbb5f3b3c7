#pragma once
// One IAM file (configuration or state) as the device program loads it. A
// file that loads must save to text that loads again and saves to the same
// text, or the device would lose what it holds on its next save.

#include <fuzz_device_log.h>

#include <modules/iam/vm_iam.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velto_fuzz {

template <typename Record>
struct IamFile {
    Record* (*create)();
    void (*destroy)(Record*);
    bool (*load)(Record*, const char*, vu_logger*);
    bool (*dump)(Record*, char**);
};

template <typename Record>
void loadAndSaveTwice(const IamFile<Record>& file, const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    Record* record = file.create();
    if (record == nullptr) {
        return;
    }
    if (file.load(record, text.c_str(), deviceLogger())) {
        char* saved = nullptr;
        if (!file.dump(record, &saved)) {
            abort();
        }
        Record* again = file.create();
        char* resaved = nullptr;
        if (!file.load(again, saved, deviceLogger()) || !file.dump(again, &resaved) || strcmp(saved, resaved) != 0) {
            abort();
        }
        vm_iam_free(saved);
        vm_iam_free(resaved);
        file.destroy(again);
    }
    file.destroy(record);
}

} // namespace velto_fuzz
