#pragma once
// The sockets a process holds and the ports they are bound to, read from
// /proc: for ports the system picked and nothing reports.

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velto::integration {

// The inodes of the process's sockets by descriptor, from <procDir>/fd
// ("/proc/self", "/proc/<pid>").
inline std::map<int, std::string> socketInodes(const std::string& procDir)
{
    std::map<int, std::string> inodes;
    if (DIR* fds = opendir((procDir + "/fd").c_str())) {
        while (dirent* entry = readdir(fds)) {
            char target[64] = {0};
            const ssize_t n = readlink((procDir + "/fd/" + entry->d_name).c_str(), target, sizeof(target) - 1);
            const std::string text(target, n > 0 ? static_cast<size_t>(n) : 0);
            if (text.rfind("socket:[", 0) == 0 && text.back() == ']') {
                inodes[std::atoi(entry->d_name)] = text.substr(8, text.size() - 9);
            }
        }
        closedir(fds);
    }
    return inodes;
}

// A row of a kernel socket table (<procDir>/net/tcp, udp, udp6): the local
// address as the table writes it (hex address, colon, hex port), its port,
// the state in hex, and the socket's inode.
struct SocketRow {
    std::string local;
    uint16_t port = 0;
    std::string state;
    std::string inode;
};

inline std::vector<SocketRow> socketTable(const std::string& path)
{
    std::vector<SocketRow> rows;
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // sl local rem st tx:rx tr:when retransmits uid timeout inode ...
        std::istringstream fields(line);
        std::string slot, remote, queues, timer, retransmits, uid, timeout;
        SocketRow row;
        fields >> slot >> row.local >> remote >> row.state >> queues >> timer >> retransmits >> uid >> timeout >>
            row.inode;
        const size_t colon = row.local.rfind(':');
        if (colon == std::string::npos) {
            continue;
        }
        row.port = static_cast<uint16_t>(std::stoul(row.local.substr(colon + 1), nullptr, 16));
        rows.push_back(row);
    }
    return rows;
}

} // namespace velto::integration
