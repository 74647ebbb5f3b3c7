#pragma once
// Voluntary context switches (a thread going to sleep) of this process's
// threads, split between the client's side (the calling thread and the client
// library's own threads, which carry its names) and everything else, which in
// these programs is the device runtime. Preemptions are left out: they count
// the machine's load, not the hand-offs of the code.

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace velto_bench {

struct SwitchCounts {
    int64_t client = 0;
    int64_t device = 0;
};

inline int64_t threadSwitches(const std::string& taskDir)
{
    std::ifstream status(taskDir + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::atoll(line.c_str() + line.find(':') + 1);
        }
    }
    return 0;
}

inline SwitchCounts countSwitches()
{
    SwitchCounts counts;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return counts;
    }
    const std::string self = std::to_string(getpid());
    while (dirent* entry = readdir(tasks)) {
        std::string tid = entry->d_name;
        if (tid == "." || tid == "..") {
            continue;
        }
        std::string dir = "/proc/self/task/" + tid;
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        bool client = tid == self || name.rfind("velto_client", 0) == 0;
        (client ? counts.client : counts.device) += threadSwitches(dir);
    }
    closedir(tasks);
    return counts;
}

}  // namespace velto_bench
