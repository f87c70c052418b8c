// What a command body answers: a result value, or its error text.
#pragma once

#include <string>
#include <variant>

#include "command/json_value.h"

namespace qmvacc {

struct command_error {
    std::string text;
};

using command_outcome = std::variant<json, command_error>;

}  // namespace qmvacc
