/*
 * Puts JSON values and nlohmann's exceptions into the wording of error messages, and turns JSON
 * values into compact text. Strings quoted in messages have invalid UTF-8 replaced, so that
 * describing a bad value does not throw in turn. Text written as a result is dumped strictly and
 * throws instead of altering the data.
 */
#include "command/json_value.h"

namespace qmvacc {

std::string describe_json(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        // The parsed number is printed, not its source text: 2e2 shows as 200.0.
        case json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case json::value_t::string: return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "byte array";
        case json::value_t::discarded: break;
    }
    return "unit value";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string to_json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }

std::string json_string_text(std::string_view text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json_exception_detail(const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        const auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // Parse errors carry nlohmann's own position; callers add theirs.
    if (what.starts_with("parse error")) {
        const auto colon = what.find(": ");
        if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    return std::string(what);
}

std::string json_error_text(std::string_view detail) { return "JSON error: " + std::string(detail); }

}  // namespace qmvacc
