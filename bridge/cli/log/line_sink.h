// Where the log writer puts its lines: standard output in the program.
#pragma once

#include <string_view>

namespace vqcli {

class line_sink {
public:
    virtual ~line_sink() = default;
    virtual void write(std::string_view line) = 0;
    virtual void flush() = 0;
};

line_sink& standard_output();

}  // namespace vqcli
