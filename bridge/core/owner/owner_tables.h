// Where the system keeps its sockets' owners: the connection tables (local
// endpoint and owning process id) and each process's image path. One
// implementation per platform; tests put their own in its place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/net_types.h"

namespace vqb {

struct owner_row_v4 {
    uint32_t address = 0;  // network order
    uint16_t port = 0;     // host order
    uint32_t pid = 0;      // 0 when the system names none (e.g. a closed connection)
};

struct owner_row_v6 {
    ip_address address{};
    uint16_t port = 0;
    uint32_t pid = 0;
};

class owner_tables {
public:
    virtual ~owner_tables() = default;
    // The table of sockets bound locally; rows of other ports may be left out.
    // False when the table cannot be had.
    virtual bool fetch_v4(transport protocol, uint16_t port, std::vector<owner_row_v4>& rows) = 0;
    virtual bool fetch_v6(transport protocol, uint16_t port, std::vector<owner_row_v6>& rows) = 0;
    // The process's full image path in UTF-8 (at most 1023 bytes, terminated).
    virtual bool process_image_path(uint32_t pid, std::span<char, 1024> out) = 0;
};

owner_tables& platform_owner_tables();

}  // namespace vqb
