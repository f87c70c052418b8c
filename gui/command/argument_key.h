// The argument keys a command reads, declared once in the command table: the
// dispatcher holds each body to them and the command list prints them.
#pragma once

#include <string>
#include <string_view>

namespace qmvacc {

enum class argument_type {
    boolean,
    int32,
    uint16,
    uint64,
    text,
    optional_text,  // text, null or absent
    text_list,
    http_request,
    any_json,
};

struct argument_key {
    std::string_view key;
    argument_type type;
};

// How the command list names the type, e.g. "16-bit unsigned integer".
std::string describe_argument_type(argument_type type);

// "HttpRequest: an object of url (text), ...", from the layout its reader uses.
std::string describe_http_request();

}  // namespace qmvacc
