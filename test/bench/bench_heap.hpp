#pragma once
// Counts the heap allocations of chosen threads of any process, ours or a
// reference's, without preloading anything into it: one uprobe on the entry
// of each allocating function of the C library that the processes map
// (malloc, calloc, realloc, aligned_alloc, posix_memalign, memalign), opened
// through perf_event_open as a counting event on each thread and inherited
// by the threads it starts later. operator new ends in malloc, so C++
// allocations are counted too; a realloc of a null pointer counts twice (it
// calls malloc), a realloc that moves once. A probe costs each hit a trap,
// so a benchmark counts allocations in runs of their own, never in the ones
// it times.

#include <elf.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace velto_bench {

struct HeapProbes {
    bool available = false;
    std::string why;      // when not available
    std::string library;  // the C library's path
    int pmuType = -1;
    std::vector<std::pair<std::string, uint64_t>> functions;  // name, file offset of its entry
};

namespace heap_detail {

// The file offset of a dynamic symbol's code in an ELF64 shared object.
inline uint64_t symbolOffset(const uint8_t* image, size_t size, const char* name)
{
    if (size < sizeof(Elf64_Ehdr) || std::memcmp(image, ELFMAG, SELFMAG) != 0 || image[EI_CLASS] != ELFCLASS64) {
        return 0;
    }
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image);
    if (header->e_shoff + static_cast<uint64_t>(header->e_shnum) * sizeof(Elf64_Shdr) > size) {
        return 0;
    }
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image + header->e_shoff);
    const auto* programs = reinterpret_cast<const Elf64_Phdr*>(image + header->e_phoff);
    for (int i = 0; i < header->e_shnum; i++) {
        if (sections[i].sh_type != SHT_DYNSYM || sections[i].sh_link >= header->e_shnum) {
            continue;
        }
        const Elf64_Shdr& strings = sections[sections[i].sh_link];
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image + sections[i].sh_offset);
        const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        for (size_t s = 0; s < count; s++) {
            if (ELF64_ST_TYPE(symbols[s].st_info) != STT_FUNC || symbols[s].st_value == 0 ||
                symbols[s].st_name >= strings.sh_size) {
                continue;
            }
            const char* symbol = reinterpret_cast<const char*>(image + strings.sh_offset + symbols[s].st_name);
            if (std::strcmp(symbol, name) != 0) {
                continue;
            }
            const uint64_t address = symbols[s].st_value;
            for (int p = 0; p < header->e_phnum; p++) {
                if (programs[p].p_type == PT_LOAD && address >= programs[p].p_vaddr &&
                    address < programs[p].p_vaddr + programs[p].p_filesz) {
                    return address - programs[p].p_vaddr + programs[p].p_offset;
                }
            }
        }
    }
    return 0;
}

// The C library this process maps; the programs a benchmark starts map the same one.
inline std::string mappedCLibrary()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t slash = line.find('/');
        if (slash != std::string::npos && line.find("/libc.so.6", slash) != std::string::npos) {
            return line.substr(slash);
        }
    }
    return "";
}

}  // namespace heap_detail

inline const HeapProbes& heapProbes()
{
    static const HeapProbes probes = [] {
        HeapProbes p;
        std::ifstream typeFile("/sys/bus/event_source/devices/uprobe/type");
        if (!(typeFile >> p.pmuType)) {
            p.why = "no uprobe event source in this kernel";
            return p;
        }
        p.library = heap_detail::mappedCLibrary();
        int fd = p.library.empty() ? -1 : open(p.library.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            p.why = "the C library cannot be read";
            if (fd >= 0) {
                close(fd);
            }
            return p;
        }
        void* image = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (image == MAP_FAILED) {
            p.why = "the C library cannot be mapped";
            return p;
        }
        for (const char* name : {"malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign"}) {
            uint64_t offset =
                heap_detail::symbolOffset(static_cast<const uint8_t*>(image), static_cast<size_t>(st.st_size), name);
            if (offset != 0) {
                p.functions.emplace_back(name, offset);
            }
        }
        munmap(image, static_cast<size_t>(st.st_size));
        if (p.functions.size() < 2) {
            p.why = "malloc and calloc not found in " + p.library;
            return p;
        }
        // One probe opened on this thread tells whether this process may.
        int probe = -1;
        {
            perf_event_attr attr{};
            attr.size = sizeof(attr);
            attr.type = static_cast<uint32_t>(p.pmuType);
            attr.config1 = reinterpret_cast<uint64_t>(p.library.c_str());
            attr.config2 = p.functions.front().second;
            attr.exclude_hv = 1;
            probe = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
        }
        if (probe < 0) {
            p.why = std::string("uprobes cannot be opened here: ") + std::strerror(errno);
            return p;
        }
        close(probe);
        p.available = true;
        return p;
    }();
    return probes;
}

// The probes of one thread (and of the threads it starts from now on).
class HeapCounter {
public:
    explicit HeapCounter(pid_t tid)
    {
        const HeapProbes& p = heapProbes();
        if (!p.available) {
            return;
        }
        for (const auto& [name, offset] : p.functions) {
            perf_event_attr attr{};
            attr.size = sizeof(attr);
            attr.type = static_cast<uint32_t>(p.pmuType);
            attr.config1 = reinterpret_cast<uint64_t>(p.library.c_str());
            attr.config2 = offset;
            attr.inherit = 1;
            attr.exclude_hv = 1;
            int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
            if (fd < 0) {
                close();
                return;
            }
            fds_.push_back(fd);
        }
    }
    ~HeapCounter() { close(); }
    HeapCounter(HeapCounter&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
    HeapCounter(const HeapCounter&) = delete;
    HeapCounter& operator=(const HeapCounter&) = delete;

    // Allocations since construction; -1 when not counted.
    int64_t read() const
    {
        if (fds_.empty()) {
            return -1;
        }
        int64_t total = 0;
        for (int fd : fds_) {
            uint64_t value = 0;
            if (::read(fd, &value, sizeof(value)) != sizeof(value)) {
                return -1;
            }
            total += static_cast<int64_t>(value);
        }
        return total;
    }

private:
    void close()
    {
        for (int fd : fds_) {
            ::close(fd);
        }
        fds_.clear();
    }
    std::vector<int> fds_;
};

}  // namespace velto_bench
