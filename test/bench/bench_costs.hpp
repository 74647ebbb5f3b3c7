#pragma once
// What a side of a benchmark spends while it runs: CPU time, system calls,
// voluntary context switches and, when asked, heap allocations
// (bench_heap.hpp) of a chosen set of threads of a process.
//
// CPU time and system calls are counted by the kernel per thread, through
// perf events opened on each thread (the software task clock and the
// raw_syscalls:sys_enter tracepoint), inherited by the threads that those
// threads start later. Voluntary switches (a thread going to sleep, i.e. the
// hand-offs of the code; preemptions count the machine's load instead) come
// from /proc/<pid>/task/<tid>/status. Without perf events (no permission, no
// tracefs) CPU time falls back to /proc/<pid>/task/<tid>/schedstat and
// system calls are not counted.

#include "bench_heap.hpp"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace velto_bench {

struct Costs {
    double cpuSeconds = 0;
    int64_t syscalls = -1;  // -1: not counted
    int64_t voluntarySwitches = 0;
    int64_t heapAllocations = -1;  // -1: not counted

    Costs& operator+=(const Costs& other)
    {
        cpuSeconds += other.cpuSeconds;
        syscalls = syscalls < 0 || other.syscalls < 0 ? -1 : syscalls + other.syscalls;
        voluntarySwitches += other.voluntarySwitches;
        heapAllocations =
            heapAllocations < 0 || other.heapAllocations < 0 ? -1 : heapAllocations + other.heapAllocations;
        return *this;
    }
    Costs operator-(const Costs& earlier) const
    {
        Costs d;
        d.cpuSeconds = cpuSeconds - earlier.cpuSeconds;
        d.syscalls = syscalls < 0 || earlier.syscalls < 0 ? -1 : syscalls - earlier.syscalls;
        d.voluntarySwitches = voluntarySwitches - earlier.voluntarySwitches;
        d.heapAllocations =
            heapAllocations < 0 || earlier.heapAllocations < 0 ? -1 : heapAllocations - earlier.heapAllocations;
        return d;
    }
};

// A thread's id and its name (comm, at most 15 characters).
struct ThreadInfo {
    pid_t tid;
    std::string name;
};
using ThreadFilter = std::function<bool(pid_t pid, const ThreadInfo&)>;

inline bool anyThread(pid_t, const ThreadInfo&)
{
    return true;
}

inline std::vector<ThreadInfo> threadsOf(pid_t pid)
{
    std::vector<ThreadInfo> threads;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(base.c_str());
    if (tasks == nullptr) {
        return threads;
    }
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        ThreadInfo t{static_cast<pid_t>(std::atoi(entry->d_name)), ""};
        std::ifstream(base + "/" + entry->d_name + "/comm") >> t.name;
        threads.push_back(t);
    }
    closedir(tasks);
    return threads;
}

inline int64_t procField(const std::string& file, const std::string& key)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atoll(line.c_str() + key.size());
        }
    }
    return 0;
}

inline int64_t voluntarySwitchesOf(pid_t pid, pid_t tid)
{
    return procField("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status",
                     "voluntary_ctxt_switches:");
}

inline double schedstatSecondsOf(pid_t pid, pid_t tid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns / 1e9;
}

inline int syscallTracepointId()
{
    static const int id = [] {
        for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            std::ifstream in(path);
            int value = -1;
            if (in >> value) {
                return value;
            }
        }
        return -1;
    }();
    return id;
}

inline int openCounter(pid_t tid, uint32_t type, uint64_t config)
{
    perf_event_attr attr{};
    attr.size = sizeof(attr);
    attr.type = type;
    attr.config = config;
    attr.inherit = 1;
    attr.disabled = 0;
    attr.exclude_hv = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

inline int64_t readCounter(int fd)
{
    uint64_t value = 0;
    return fd >= 0 && read(fd, &value, sizeof(value)) == sizeof(value) ? static_cast<int64_t>(value) : -1;
}

// Counts from construction on, for the threads of pid that the filter picks
// at that moment (and those they start later, for CPU, system calls and heap
// allocations). Heap allocations are counted only when asked (countHeap).
class CostCounter {
public:
    explicit CostCounter(pid_t pid, ThreadFilter filter = anyThread, bool countHeap = false)
        : CostCounter(std::vector<pid_t>{pid}, filter, countHeap)
    {
    }
    // Several processes counted as one side (a server and the children it forked).
    explicit CostCounter(const std::vector<pid_t>& pids, ThreadFilter filter = anyThread, bool countHeap = false)
        : countHeap_(countHeap)
    {
        int id = syscallTracepointId();
        for (pid_t pid : pids) {
            for (const ThreadInfo& t : threadsOf(pid)) {
                if (!filter(pid, t)) {
                    continue;
                }
                Thread thread;
                thread.pid = pid;
                thread.tid = t.tid;
                thread.clock = openCounter(t.tid, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK);
                thread.syscalls = id >= 0 ? openCounter(t.tid, PERF_TYPE_TRACEPOINT, static_cast<uint64_t>(id)) : -1;
                thread.switchesBefore = voluntarySwitchesOf(pid, t.tid);
                thread.schedstatBefore = schedstatSecondsOf(pid, t.tid);
                if (countHeap) {
                    heap_.emplace_back(t.tid);
                }
                threads_.push_back(thread);
            }
        }
    }
    ~CostCounter()
    {
        for (const Thread& t : threads_) {
            for (int fd : {t.clock, t.syscalls}) {
                if (fd >= 0) {
                    close(fd);
                }
            }
        }
    }
    CostCounter(const CostCounter&) = delete;
    CostCounter& operator=(const CostCounter&) = delete;

    // Totals since construction. Threads that have ended keep their perf
    // counts; their switches are lost, which the long-lived threads of a
    // benchmark's sides never are.
    Costs read() const
    {
        Costs c;
        c.syscalls = 0;
        for (const Thread& t : threads_) {
            int64_t ns = readCounter(t.clock);
            c.cpuSeconds += ns >= 0 ? static_cast<double>(ns) / 1e9
                                    : schedstatSecondsOf(t.pid, t.tid) - t.schedstatBefore;
            int64_t calls = readCounter(t.syscalls);
            c.syscalls = calls < 0 || c.syscalls < 0 ? -1 : c.syscalls + calls;
            int64_t switches = voluntarySwitchesOf(t.pid, t.tid);
            c.voluntarySwitches += switches >= t.switchesBefore ? switches - t.switchesBefore : 0;
        }
        if (countHeap_) {
            c.heapAllocations = heap_.empty() ? -1 : 0;
            for (const HeapCounter& h : heap_) {
                int64_t n = h.read();
                c.heapAllocations = n < 0 || c.heapAllocations < 0 ? -1 : c.heapAllocations + n;
            }
        }
        return c;
    }

    size_t threadCount() const { return threads_.size(); }

private:
    struct Thread {
        pid_t pid = 0;
        pid_t tid = 0;
        int clock = -1;
        int syscalls = -1;
        int64_t switchesBefore = 0;
        double schedstatBefore = 0;
    };
    std::vector<Thread> threads_;
    bool countHeap_ = false;
    std::vector<HeapCounter> heap_;
};

// A process and every process below it, as far as they run now.
inline std::vector<pid_t> processTree(pid_t root)
{
    std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid > 0) {
                parents.emplace_back(pid, static_cast<pid_t>(procField("/proc/" + std::to_string(pid) + "/status",
                                                                       "PPid:")));
            }
        }
        closedir(proc);
    }
    std::vector<pid_t> tree{root};
    for (size_t i = 0; i < tree.size(); i++) {
        for (const auto& [pid, parent] : parents) {
            if (parent == tree[i]) {
                tree.push_back(pid);
            }
        }
    }
    return tree;
}

// How system calls are counted here and what counting one costs: getppid
// in a loop with and without a counter on this thread, five pairs of tries
// in turn (the machine is shared), the median of their differences.
struct SyscallCounting {
    bool available = false;
    double overheadNs = 0;
    std::string method;
};

inline SyscallCounting syscallCounting()
{
    static const SyscallCounting counting = [] {
        SyscallCounting result;
        auto timeCalls = [] {
            constexpr int kCalls = 100000;
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kCalls; i++) {
                syscall(SYS_getppid);
            }
            return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                   kCalls;
        };
        int id = syscallTracepointId();
        pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
        std::vector<double> differences;
        for (int i = 0; i < 5; i++) {
            double bare = timeCalls();
            int fd = id >= 0 ? openCounter(self, PERF_TYPE_TRACEPOINT, static_cast<uint64_t>(id)) : -1;
            if (fd < 0) {
                result.method = "not counted (no perf tracepoint raw_syscalls:sys_enter here)";
                return result;
            }
            double counted = timeCalls();
            close(fd);
            differences.push_back(counted - bare);
        }
        std::sort(differences.begin(), differences.end());
        result.available = true;
        result.overheadNs = std::max(0.0, differences[differences.size() / 2]);
        result.method = "perf tracepoint raw_syscalls:sys_enter per thread";
        return result;
    }();
    return counting;
}

}  // namespace velto_bench
