// The command layer's JSON type and the reader messages shared by argument
// and record reading.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qmvacc {

// Objects keep their members in the order written, so records come out in
// field order.
using json = nlohmann::ordered_json;

// A value that does not have the expected type or range; what() is the message.
class json_read_error : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What was found, for the messages below: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json(const json& value);

// "invalid type: {found}, expected {expected}" / "invalid value: {found}, expected {expected}".
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);

// Reads an integer of type Int; a non-integer (a fraction or exponent included)
// is an invalid type, an integer out of range an invalid value.
template <class Int>
Int read_integer(const json& value, std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(v);
        throw json_read_error(invalid_value(describe_json(value), expected));
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        const bool fits = v < 0 ? std::numeric_limits<Int>::is_signed &&
                                      v >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())
                                : static_cast<std::uint64_t>(v) <=
                                      static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
        if (fits) return static_cast<Int>(v);
        throw json_read_error(invalid_value(describe_json(value), expected));
    }
    throw json_read_error(invalid_type(describe_json(value), expected));
}

// Compact JSON text; throws json::type_error when a string is not valid UTF-8.
std::string to_json_text(const json& value);

// A text as a JSON string, bytes that are not UTF-8 replaced (never throws).
std::string json_string_text(std::string_view text);

// nlohmann's message without its "[json.exception...]" tag and position.
std::string json_exception_detail(const nlohmann::detail::exception& e);

// "JSON error: {detail}": a result that cannot be turned into JSON.
std::string json_error_text(std::string_view detail);

}  // namespace qmvacc
