// The lines the tests append to the commands file: each complete line once,
// in order; a line still being written waits for its line feed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qmvacc::webview2::fake {

class command_reader {
public:
    // Lines already in the file belong to an earlier run: only those
    // appended from now on are read.
    explicit command_reader(std::filesystem::path file);

    // The complete lines appended since the last call, without their line
    // feed (nor a carriage return before it).
    std::vector<std::string> new_lines();

private:
    std::filesystem::path file_;
    std::uint64_t offset_ = 0;
};

}  // namespace qmvacc::webview2::fake
