#include "testing/windows_argument_split.h"

namespace qmvacc {

std::vector<std::string> split_windows_arguments(std::string_view line) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    const auto blank = [&](std::size_t at) { return line[at] == ' ' || line[at] == '\t'; };
    for (;;) {
        while (i < line.size() && blank(i)) ++i;
        if (i == line.size()) return arguments;
        std::string argument;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(i))) {
            if (line[i] == '\\') {
                std::size_t run = 0;
                while (i < line.size() && line[i] == '\\') ++run, ++i;
                if (i < line.size() && line[i] == '"') {
                    // 2n backslashes before a quote give n and leave the quote
                    // to open or close; 2n+1 give n and a literal quote.
                    argument.append(run / 2, '\\');
                    if (run % 2 == 1) argument += '"', ++i;
                } else {
                    argument.append(run, '\\');
                }
            } else if (line[i] == '"') {
                // Inside quotes, a doubled quote is a literal one.
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    argument += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument += line[i++];
            }
        }
        arguments.push_back(std::move(argument));
    }
}

}  // namespace qmvacc
