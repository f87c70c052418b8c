#include "testing/fake_webview2/command_reader.h"

#include <windows.h>

#include <charconv>

#include "shell/win32/unique_handle.h"

namespace qmvacc::webview2::fake {
namespace {

// The file's bytes from `offset` to its end ("" when there is no file).
std::string read_from(const std::filesystem::path& file, std::uint64_t offset) {
    win32::unique_handle handle(CreateFileW(file.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) return {};
    LARGE_INTEGER size{};
    LARGE_INTEGER start{};
    start.QuadPart = static_cast<LONGLONG>(offset);
    if (!GetFileSizeEx(handle.get(), &size) || static_cast<std::uint64_t>(size.QuadPart) <= offset ||
        !SetFilePointerEx(handle.get(), start, nullptr, FILE_BEGIN)) {
        return {};
    }
    std::string bytes(static_cast<std::size_t>(static_cast<std::uint64_t>(size.QuadPart) - offset), '\0');
    DWORD got = 0;
    if (!ReadFile(handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr)) return {};
    bytes.resize(got);
    return bytes;
}

}  // namespace

command_reader::command_reader(std::filesystem::path file) : file_(std::move(file)) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file_, error);
    if (!error) offset_ = size;
}

std::vector<std::string> command_reader::new_lines() {
    const std::string bytes = read_from(file_, offset_);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = bytes.find('\n'); end != std::string::npos; end = bytes.find('\n', start)) {
        std::string line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    offset_ += start;
    return lines;
}

std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return {text, {}};
    return {text.substr(0, space), text.substr(space + 1)};
}

std::optional<std::int32_t> number_in(std::string_view text, std::int32_t low, std::int32_t high) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

}  // namespace qmvacc::webview2::fake
