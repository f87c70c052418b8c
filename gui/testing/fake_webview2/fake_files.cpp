#include "testing/fake_webview2/fake_files.h"

#include <fstream>
#include <sstream>

#include "shell/win32/unique_handle.h"
#include "system/windows/wide_text.h"
#include "testing/fake_webview2/fake_webview2_protocol.h"

namespace qmvacc::webview2::fake {
namespace {

namespace fs = std::filesystem;

fs::path dll_path() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&dll_path), &self);
    std::wstring path(MAX_PATH, L'\0');
    // Doubled until the whole path fits, up to the longest a path can be.
    while (path.size() <= 32768) {
        const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path;
}

// Readers and the tests' appenders share every file with us.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

win32::unique_handle& log_handle() {
    static win32::unique_handle handle;
    return handle;
}

void open_log(DWORD disposition) {
    log_handle().reset(CreateFileW(file_beside_dll(log_file).c_str(), FILE_APPEND_DATA, share_all, nullptr,
                                   disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

const fs::path& this_dll() {
    static const fs::path path = dll_path();
    return path;
}

fs::path file_beside_dll(std::string_view name) { return this_dll().parent_path() / sys::to_wide(name); }

void start_log() { open_log(CREATE_ALWAYS); }

void log_line(std::string_view line) {
    if (log_handle().get() == nullptr) open_log(OPEN_ALWAYS);
    std::string text(line);
    text += '\n';
    // Unbuffered: a reader sees each line as soon as it is written.
    DWORD written = 0;
    WriteFile(log_handle().get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string log_text(std::wstring_view text) {
    std::wstring escaped;
    for (wchar_t c : text) {
        if (c == L'\n') {
            escaped += L"\\n";
        } else if (c == L'\r') {
            escaped += L"\\r";
        } else {
            escaped += c;
        }
    }
    return sys::from_wide(escaped, sys::unpaired_surrogates::replace);
}

std::string log_text_or_null(LPCWSTR text) { return text == nullptr ? "(null)" : log_text(text); }

HRESULT unsupported(std::string_view where) {
    log_line("unsupported " + std::string(where));
    return E_NOTIMPL;
}

void write_file_beside_dll(std::string_view name, std::string_view bytes) {
    std::ofstream out(file_beside_dll(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::optional<std::string> read_file_beside_dll(std::string_view name) {
    std::ifstream in(file_beside_dll(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace qmvacc::webview2::fake
