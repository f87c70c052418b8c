// Test helper: connection tables and image paths a test writes itself.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/platform.h"
#include "owner/owner_tables.h"

namespace vqb {

class fake_owner_tables final : public owner_tables {
public:
    std::vector<owner_row_v4> tcp4, udp4;
    std::vector<owner_row_v6> tcp6, udp6;
    std::map<uint32_t, std::string> paths;
    int table_fetches = 0;
    int path_queries = 0;

    bool fetch_v4(transport protocol, uint16_t, std::vector<owner_row_v4>& rows) override {
        ++table_fetches;
        rows = protocol == transport::tcp ? tcp4 : udp4;
        return true;
    }
    bool fetch_v6(transport protocol, uint16_t, std::vector<owner_row_v6>& rows) override {
        ++table_fetches;
        rows = protocol == transport::tcp ? tcp6 : udp6;
        return true;
    }
    bool process_image_path(uint32_t pid, std::span<char, 1024> out) override {
        ++path_queries;
        const auto it = paths.find(pid);
        if (it == paths.end() || it->second.size() >= out.size()) return false;
        std::memcpy(out.data(), it->second.c_str(), it->second.size() + 1);
        return true;
    }
};

}  // namespace vqb
