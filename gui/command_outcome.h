// What a command body answers: a result value, or its error text.
#pragma once

#include <string>
#include <variant>

#include "json_value.h"

struct command_error {
    std::string text;
};

using command_outcome = std::variant<json, command_error>;
