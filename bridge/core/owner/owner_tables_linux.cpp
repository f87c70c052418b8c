// Linux: the kernel's socket tables in /proc/net, each socket's owner found by
// its inode among the processes' open descriptors.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/no_destructor.h"
#include "owner/owner_tables.h"

namespace vqb {

namespace {

// One table line that matched the port. An IPv4 row fills only words[0] and leaves the rest 0; the
// inode is the key that later ties the row to a process.
struct proc_row {
    uint32_t words[4] = {};  // local address as the kernel prints it: 32-bit words in memory order
    uint16_t port = 0;
    unsigned long inode = 0;
};

// Rows of /proc/net/<name> bound to `port`. A line reads
// "sl: ADDR:PORT REMOTE:PORT st tx:rx tr:when retrnsmt uid timeout inode ...".
bool read_proc_table(const char* name, int address_words, uint16_t port, std::vector<proc_row>& rows) {
    const std::string path = std::string("/proc/net/") + name;
    // The "e" closes the descriptor on exec, so a child program does not inherit it.
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return false;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (header) {
            header = false;
            continue;
        }
        char local[40];
        unsigned row_port = 0;
        unsigned long inode = 0;
        // Starred fields are parsed but not counted, so 3 means address, port and inode were all
        // read. The width 39 leaves room in `local` for the terminator.
        if (std::sscanf(line, " %*u: %39[0-9A-Fa-f]:%x %*s %*x %*s %*s %*s %*u %*u %lu", local, &row_port, &inode) != 3)
            continue;
        // Each word is 8 hex digits, so an IPv4 address must be 8 long and an IPv6 one 32.
        if (row_port != port || std::strlen(local) != static_cast<size_t>(address_words) * 8) continue;
        proc_row row;
        for (int i = 0; i < address_words; ++i) {
            char word[9];
            std::memcpy(word, local + i * 8, 8);
            word[8] = '\0';
            row.words[i] = static_cast<uint32_t>(std::strtoul(word, nullptr, 16));
        }
        row.port = static_cast<uint16_t>(row_port);
        row.inode = inode;
        rows.push_back(row);
    }
    std::fclose(file);
    return true;
}

bool is_number(const char* s) {
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Walks /proc/<pid>/fd for descriptors "socket:[inode]"; pids[i] is the owner
// of rows[i]. Inode 0 (a connection in its closing states) has no owner.
void find_socket_owners(const std::vector<proc_row>& rows, std::vector<uint32_t>& pids) {
    // Sized to match rows, so the two can be indexed together; a row whose owner is not found
    // keeps 0.
    pids.assign(rows.size(), 0);
    size_t wanted = 0;
    // Counts the rows that can still gain an owner, so the walk can stop once it reaches 0, or
    // never start.
    for (const proc_row& r : rows) wanted += r.inode != 0;
    if (wanted == 0) return;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    while (wanted > 0) {
        const dirent* process = readdir(proc);
        if (process == nullptr) break;
        if (!is_number(process->d_name)) continue;
        const std::string fd_dir = std::string("/proc/") + process->d_name + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        // The process may have exited since the listing, or its descriptors may be closed to this
        // user; its sockets then stay at pid 0.
        if (fds == nullptr) continue;
        while (const dirent* fd = readdir(fds)) {
            if (!is_number(fd->d_name)) continue;
            char target[64];
            // readlinkat adds no terminator, hence the byte held back for it below.
            const ssize_t n = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
            for (size_t i = 0; i < rows.size(); ++i) {
                // A socket shared after a fork shows up under several processes. The first one met
                // is kept, and the zero test also stops `wanted` from being decremented twice for
                // one row.
                if (rows[i].inode == inode && pids[i] == 0) {
                    pids[i] = static_cast<uint32_t>(std::strtoul(process->d_name, nullptr, 10));
                    --wanted;
                }
            }
        }
        closedir(fds);
    }
    closedir(proc);
}

// Fails only when the table cannot be opened. No matching rows, or rows without a known owner,
// still count as success.
bool fetch_rows(const char* name, int address_words, uint16_t port, std::vector<proc_row>& rows,
                std::vector<uint32_t>& pids) {
    if (!read_proc_table(name, address_words, port, rows)) return false;
    find_socket_owners(rows, pids);
    return true;
}

// Holds no state: each call reads /proc afresh, so an answer is a snapshot that may be outdated by
// the time it is used.
class proc_owner_tables final : public owner_tables {
public:
    bool fetch_v4(transport protocol, uint16_t port, std::vector<owner_row_v4>& out) override {
        std::vector<proc_row> rows;
        std::vector<uint32_t> pids;
        if (!fetch_rows(protocol == transport::tcp ? "tcp" : "udp", 1, port, rows, pids)) return false;
        for (size_t i = 0; i < rows.size(); ++i) out.push_back({rows[i].words[0], rows[i].port, pids[i]});
        return true;
    }

    bool fetch_v6(transport protocol, uint16_t port, std::vector<owner_row_v6>& out) override {
        std::vector<proc_row> rows;
        std::vector<uint32_t> pids;
        if (!fetch_rows(protocol == transport::tcp ? "tcp6" : "udp6", 4, port, rows, pids)) return false;
        for (size_t i = 0; i < rows.size(); ++i) {
            owner_row_v6 row;
            // The four words are already in memory order, so a plain copy yields the 16 address
            // bytes in network order.
            std::memcpy(row.address.data(), rows[i].words, 16);
            row.port = rows[i].port;
            row.pid = pids[i];
            out.push_back(row);
        }
        return true;
    }

    bool process_image_path(uint32_t pid, std::span<char, 1024> out) override {
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t n = readlink(link.c_str(), out.data(), out.size());
        // readlink cuts a long target without an error, so a full buffer of 1024 may be a
        // truncated path. 1023 bytes is the longest accepted, with the terminator in the last
        // place.
        if (n <= 0 || static_cast<size_t>(n) >= out.size()) return false;  // a longer path counts as none
        out[static_cast<size_t>(n)] = '\0';
        return true;
    }
};

}  // namespace

owner_tables& platform_owner_tables() {
    static no_destructor<proc_owner_tables> instance;
    return *instance;
}

}  // namespace vqb
