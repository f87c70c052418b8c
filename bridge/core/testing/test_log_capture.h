// Test helper: the library's log lines, collected while an instance lives.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "vq_bridge_core.h"

class log_capture {
public:
    log_capture() {
        std::lock_guard lock(mutex());
        lines_storage().clear();
        VQBridge_SetLogCallback(&on_line);
    }
    ~log_capture() { VQBridge_SetLogCallback(nullptr); }

    static std::vector<std::string> lines() {
        std::lock_guard lock(mutex());
        return lines_storage();
    }
    static bool has(const std::string& line) {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    static size_t count(const std::string& line) {
        const auto all = lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }
    static void clear() {
        std::lock_guard lock(mutex());
        lines_storage().clear();
    }

private:
    static void VQBRIDGE_CALL on_line(const char* line) {
        std::lock_guard lock(mutex());
        lines_storage().emplace_back(line);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines_storage() {
        static std::vector<std::string> v;
        return v;
    }
};
