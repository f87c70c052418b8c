// Reads the command layer's records: JSON objects of named fields, every field
// required, from JSON text (a relay's reply) or from a parsed value (a command
// argument), failing with the exact messages that callers pass on.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command/json_value.h"

namespace qmvacc {

using text_map = std::map<std::string, std::string>;

enum class field_kind { text, text_map, int32 };

struct record_field {
    std::string_view name;
    field_kind kind;
};

struct record_layout {
    std::string_view name;  // as the messages name it, e.g. "struct HttpRequest"
    std::span<const record_field> fields;
};

using field_value = std::variant<std::string, text_map, std::int32_t>;

// The record's field values in layout order. A record is an object (unknown
// keys skipped) or an array of the field values in order. Failures throw
// json_read_error; read from text, the message ends with
// " at line {} column {}", where reading stopped.
std::vector<field_value> read_record_text(const record_layout& layout, std::string_view text);
std::vector<field_value> read_record_value(const record_layout& layout, const json& value);

}  // namespace qmvacc
