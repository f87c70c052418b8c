// The lines the tests append to the commands file: each complete line once,
// in order; a line still being written waits for its line feed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The words of a line the tests wrote (a command, the mode): `text` cut at
// its first space, the word before and the rest after.
std::pair<std::string_view, std::string_view> split_word(std::string_view text);

// The whole of `text` as a number from `low` to `high`.
std::optional<std::int32_t> number_in(std::string_view text, std::int32_t low, std::int32_t high);

}  // namespace qmvacc::webview2::fake
