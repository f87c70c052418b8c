// The stand-in's side of its files (fake_webview2_protocol.h): they lie in
// the folder of this DLL, so each copy of it has its own.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qmvacc::webview2::fake {

// The stand-in's own DLL, by its full path.
const std::filesystem::path& this_dll();
std::filesystem::path file_beside_dll(std::string_view name);

// Empties the log; once per process, when its first environment is asked for.
void start_log();
// One line of the log, written through at once.
void log_line(std::string_view line);
// The log's form of a text from the host: UTF-8, with a line feed or carriage
// return written as \n or \r so that the line stays one line.
std::string log_text(std::wstring_view text);
std::string log_text_or_null(LPCWSTR text);
// Logs `unsupported <where>` and answers E_NOTIMPL, for a slot the host was
// not expected to use.
HRESULT unsupported(std::string_view where);

void write_file_beside_dll(std::string_view name, std::string_view bytes);
std::optional<std::string> read_file_beside_dll(std::string_view name);

}  // namespace qmvacc::webview2::fake
