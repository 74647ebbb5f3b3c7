#pragma once
// The CPUs that the sides of a comparison are pinned to: one for the client
// side (our client library, or the reference's client), one for the server
// side (our device, or the reference's server), one for the harness (load
// generators, echo servers, the wire capture). The machine is shared, so by
// default the three that were idlest over a short look at /proc/stat are
// taken; VELTO_BENCH_CPUS="client,server,harness" picks them instead, and
// VELTO_BENCH_CPUS=none leaves every side free to run anywhere.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velto_bench {

struct Cpus {
    int client = -1;
    int server = -1;
    int harness = -1;

    bool pinned() const { return client >= 0; }
    std::string describe() const
    {
        if (!pinned()) {
            return "sides not pinned";
        }
        return "client side on CPU " + std::to_string(client) + ", server side on CPU " + std::to_string(server) +
               ", harness on CPU " + std::to_string(harness);
    }
};

// A CPU's time since boot in clock ticks, from its line of /proc/stat:
// waiting (idle and iowait) and everything else (user, nice, system, irq,
// softirq, steal).
struct CpuTicks {
    long long idle = 0;
    long long busy = 0;
};

inline std::map<int, CpuTicks> cpuTicks()
{
    std::map<int, CpuTicks> ticks;
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') {
            continue;
        }
        std::istringstream in(line.substr(3));
        int cpu = 0;
        long long user = 0, nice = 0, system = 0, idleTime = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        in >> cpu >> user >> nice >> system >> idleTime >> iowait >> irq >> softirq >> steal;
        ticks[cpu] = CpuTicks{idleTime + iowait, user + nice + system + irq + softirq + steal};
    }
    return ticks;
}

inline std::map<int, long long> idleTicks()
{
    std::map<int, long long> idle;
    for (const auto& [cpu, t] : cpuTicks()) {
        idle[cpu] = t.idle;
    }
    return idle;
}

inline Cpus chooseCpus()
{
    static const Cpus chosen = [] {
        Cpus cpus;
        if (const char* fixed = std::getenv("VELTO_BENCH_CPUS")) {
            if (std::string(fixed) == "none") {
                return cpus;
            }
            if (std::sscanf(fixed, "%d,%d,%d", &cpus.client, &cpus.server, &cpus.harness) == 3) {
                return cpus;
            }
            std::fprintf(stderr, "VELTO_BENCH_CPUS wants three numbers, client,server,harness, or none\n");
        }
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
            return Cpus{};
        }
        auto before = idleTicks();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto after = idleTicks();
        std::vector<std::pair<long long, int>> byIdle;
        for (const auto& [cpu, ticks] : after) {
            if (CPU_ISSET(cpu, &allowed)) {
                byIdle.emplace_back(ticks - before[cpu], cpu);
            }
        }
        if (byIdle.size() < 3) {
            return Cpus{};
        }
        std::sort(byIdle.rbegin(), byIdle.rend());
        cpus.client = byIdle[0].second;
        cpus.server = byIdle[1].second;
        cpus.harness = byIdle[2].second;
        return cpus;
    }();
    return chosen;
}

// CPUs that the chosen three leave: the idlest first (the order of
// chooseCpus' look), for sides that get more than one CPU each; empty when
// the sides are not pinned or fewer are left than asked.
inline std::vector<int> moreCpus(size_t count)
{
    const Cpus chosen = chooseCpus();
    std::vector<int> more;
    if (!chosen.pinned()) {
        return more;
    }
    if (const char* fixed = std::getenv("VELTO_BENCH_MORE_CPUS")) {
        std::istringstream in(fixed);
        std::string cpu;
        while (std::getline(in, cpu, ',') && more.size() < count) {
            more.push_back(std::atoi(cpu.c_str()));
        }
        return more.size() == count ? more : std::vector<int>{};
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        return more;
    }
    auto before = idleTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto after = idleTicks();
    std::vector<std::pair<long long, int>> byIdle;
    for (const auto& [cpu, ticks] : after) {
        if (CPU_ISSET(cpu, &allowed) && cpu != chosen.client && cpu != chosen.server && cpu != chosen.harness) {
            byIdle.emplace_back(ticks - before[cpu], cpu);
        }
    }
    std::sort(byIdle.rbegin(), byIdle.rend());
    for (size_t i = 0; i < byIdle.size() && more.size() < count; i++) {
        more.push_back(byIdle[i].second);
    }
    return more.size() == count ? more : std::vector<int>{};
}

inline std::string cpuList(const std::vector<int>& cpus)
{
    std::string text;
    for (int cpu : cpus) {
        text += (text.empty() ? "" : ",") + std::to_string(cpu);
    }
    return text;
}

// The CPUs of both sides in one setting of a comparison that runs each side
// on one CPU and again on two.
struct CpuSetting {
    std::string name;  // "one CPU per side", ...
    std::string key;   // "1cpu", ... for the names of the runs
    std::vector<int> clientCpus;
    std::vector<int> serverCpus;

    std::string describe() const
    {
        return "client side on CPU " + cpuList(clientCpus) + ", server side on CPU " + cpuList(serverCpus);
    }
};

// One CPU per side (the chosen client and server CPUs), then two per side
// when moreCpus has two to add; says so when it has not.
inline std::vector<CpuSetting> oneThenTwoCpusPerSide()
{
    const Cpus chosen = chooseCpus();
    std::vector<CpuSetting> settings = {{"one CPU per side", "1cpu", {chosen.client}, {chosen.server}}};
    std::vector<int> more = moreCpus(2);
    if (chosen.pinned() && more.size() == 2) {
        settings.push_back(
            {"two CPUs per side", "2cpu", {chosen.client, more[0]}, {chosen.server, more[1]}});
    } else {
        std::printf("two CPUs per side: not run (%s)\n",
                    chosen.pinned() ? "fewer than five CPUs to pin to" : "sides not pinned");
    }
    return settings;
}

// Pins the calling thread (and the threads it starts from now on) to a set
// of CPUs; a pid of 0 with sched_setaffinity means the caller only. An empty
// set, or one with a negative number, leaves it free.
inline void pinThisThread(const std::vector<int>& cpus)
{
    if (cpus.empty() || std::any_of(cpus.begin(), cpus.end(), [](int cpu) { return cpu < 0; })) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    sched_setaffinity(0, sizeof(set), &set);
}

inline void pinThisThread(int cpu)
{
    pinThisThread(std::vector<int>{cpu});
}

// The argument list that runs a program pinned to a set of CPUs with
// taskset, so that every thread it starts stays there too.
inline std::vector<std::string> pinnedCommand(const std::vector<int>& cpus, std::vector<std::string> argv)
{
    if (cpus.empty() || std::any_of(cpus.begin(), cpus.end(), [](int cpu) { return cpu < 0; })) {
        return argv;
    }
    argv.insert(argv.begin(), {"taskset", "-c", cpuList(cpus)});
    return argv;
}

inline std::vector<std::string> pinnedCommand(int cpu, std::vector<std::string> argv)
{
    return pinnedCommand(std::vector<int>{cpu}, std::move(argv));
}

// A shell command pinned the same way.
inline std::string pinnedShell(int cpu, const std::string& command)
{
    return cpu < 0 ? command : "taskset -c " + std::to_string(cpu) + " " + command;
}

}  // namespace velto_bench
