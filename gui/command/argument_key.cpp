/*
 * Builds the English phrases that name argument types and the fields of an HTTP request. The
 * request text is generated from http_request_layout(), so a field added to that layout shows up
 * by itself, while a new argument type or field kind needs its own case in a switch.
 */
#include "command/argument_key.h"

#include "command/http_records.h"

namespace qmvacc {

namespace {

std::string describe_field(field_kind kind) {
    switch (kind) {
        case field_kind::text: return "text";
        case field_kind::text_map: return "object of texts";
        case field_kind::int32: return "32-bit signed integer";
    }
    return "?";
}

}  // namespace

std::string describe_http_request() {
    const record_layout& layout = http_request_layout();
    std::string text = "HttpRequest: an object of ";
    for (size_t i = 0; i < layout.fields.size(); ++i) {
        // The separator goes before each field but the first, so the list never ends in a stray
        // comma.
        if (i > 0) text += ", ";
        text += std::string(layout.fields[i].name) + " (" + describe_field(layout.fields[i].kind) + ")";
    }
    return text;
}

std::string describe_argument_type(argument_type type) {
    switch (type) {
        case argument_type::boolean: return "boolean";
        case argument_type::int32: return "32-bit signed integer";
        case argument_type::uint16: return "16-bit unsigned integer";
        case argument_type::uint64: return "64-bit unsigned integer";
        case argument_type::text: return "text";
        case argument_type::optional_text: return "text or null, may be left out";
        case argument_type::text_list: return "list of texts";
        case argument_type::http_request: return "HttpRequest";
        case argument_type::any_json: return "any JSON value";
    }
    return "?";
}

}  // namespace qmvacc
