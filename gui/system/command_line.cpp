#include "system/command_line.h"

namespace sys {

std::string quote_windows_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only in front of a quotation mark.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');  // the closing quotation mark follows
    out += '"';
    return out;
}

std::string windows_command_line(std::string_view program, std::span<const std::string> args) {
    // The program name is read up to the next quotation mark, without escapes.
    std::string line = "\"";
    line.append(program);
    line += '"';
    for (const auto& arg : args) {
        line += ' ';
        line.append(quote_windows_argument(arg));
    }
    return line;
}

}  // namespace sys
