// Windows: IP Helper's owner tables and the process's image name.
#include "base/socket_headers.h"
#include <windows.h>
#include <iphlpapi.h>

#include <cstdlib>
#include <cstring>

#include "base/no_destructor.h"
#include "owner/owner_tables.h"
#include "owner/table_fetch.h"

namespace vqb {

namespace {

// Returns a malloc'd table that the caller must free, or nullptr. The family and protocol given
// here fix the row layout, so the caller must cast to the matching table type.
void* fetch(ULONG family, transport protocol) {
    if (protocol == transport::tcp)
        return fetch_growing_table([&](void* b, uint32_t* s) {
            // DWORD and uint32_t are distinct types, so the size goes through a local and is
            // copied back even on failure: the retry loop reads the needed size from it.
            DWORD size = *s;
            const DWORD status = GetExtendedTcpTable(b, &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
            *s = size;
            return static_cast<uint32_t>(status);
        });
    return fetch_growing_table([&](void* b, uint32_t* s) {
        DWORD size = *s;
        const DWORD status = GetExtendedUdpTable(b, &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
        *s = size;
        return static_cast<uint32_t>(status);
    });
}

// The port sits in the low 16 bits in network order, and the cast drops the upper half. Port 443
// (0x01BB) arrives as 0xBB01 on a little-endian machine and is swapped back.
uint16_t row_port(DWORD port) { return ntohs(static_cast<u_short>(port)); }

// TCP and UDP rows are unrelated types that share these field names, hence the template. The
// address is passed on unswapped, in network order.
template <typename Table, typename Row, typename Out>
void copy_v4(const Table* table, uint16_t port, Out& out) {
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const Row& r = table->table[i];
        if (row_port(r.dwLocalPort) == port) out.push_back({r.dwLocalAddr, port, r.dwOwningPid});
    }
}

template <typename Table, typename Row, typename Out>
void copy_v6(const Table* table, uint16_t port, Out& out) {
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const Row& r = table->table[i];
        if (row_port(r.dwLocalPort) != port) continue;
        owner_row_v6 row;
        // ucLocalAddr is already 16 bytes in network order; the row's scope id is not carried
        // over.
        std::memcpy(row.address.data(), r.ucLocalAddr, 16);
        row.port = port;
        row.pid = r.dwOwningPid;
        out.push_back(row);
    }
}

class ip_helper_tables final : public owner_tables {
public:
    bool fetch_v4(transport protocol, uint16_t port, std::vector<owner_row_v4>& out) override {
        void* table = fetch(AF_INET, protocol);
        if (table == nullptr) return false;
        if (protocol == transport::tcp)
            copy_v4<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(static_cast<MIB_TCPTABLE_OWNER_PID*>(table), port,
                                                                 out);
        else
            copy_v4<MIB_UDPTABLE_OWNER_PID, MIB_UDPROW_OWNER_PID>(static_cast<MIB_UDPTABLE_OWNER_PID*>(table), port,
                                                                 out);
        // The matching rows were copied out by value, so nothing in `out` points into the table.
        std::free(table);
        return true;
    }

    bool fetch_v6(transport protocol, uint16_t port, std::vector<owner_row_v6>& out) override {
        void* table = fetch(AF_INET6, protocol);
        if (table == nullptr) return false;
        if (protocol == transport::tcp)
            copy_v6<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(static_cast<MIB_TCP6TABLE_OWNER_PID*>(table),
                                                                   port, out);
        else
            copy_v6<MIB_UDP6TABLE_OWNER_PID, MIB_UDP6ROW_OWNER_PID>(static_cast<MIB_UDP6TABLE_OWNER_PID*>(table),
                                                                   port, out);
        std::free(table);
        return true;
    }

    bool process_image_path(uint32_t pid, std::span<char, 1024> out) override {
        // The limited right is enough for the name query and is granted for more processes than
        // full query access. Pid 0 cannot be opened and ends here as false.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (process == nullptr) return false;
        wchar_t name[260];
        // Goes in as the capacity in characters, terminator included, and comes back as the length
        // without it. A path that does not fit fails the query.
        DWORD length = 260;
        const BOOL queried = QueryFullProcessImageNameW(process, 0, name, &length);
        CloseHandle(process);
        if (!queried) return false;
        // With an explicit length no terminator is written, so one byte is held back for it. At
        // most 259 UTF-16 units, up to 3 bytes each, make 777 bytes, which fits in 1023.
        const int n = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), out.data(),
                                          static_cast<int>(out.size()) - 1, nullptr, nullptr);
        if (n <= 0) return false;
        out[static_cast<size_t>(n)] = '\0';
        return true;
    }
};

}  // namespace

owner_tables& platform_owner_tables() {
    static no_destructor<ip_helper_tables> instance;
    return *instance;
}

}  // namespace vqb
