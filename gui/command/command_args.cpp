/*
 * Reads a command's arguments out of its payload by key and converts them to C++ types. A read
 * passes through check_declared, then find, then the argument_reader for the wanted type. Readers
 * report a bad value as json_read_error, which is turned into an argument_error naming the key and
 * the command. A read that the declaration does not cover is a std::logic_error instead, raised
 * before the payload is looked at.
 */
#include "command/command_args.h"

#include <cstdint>
#include <vector>

#include "command/http_records.h"

namespace qmvacc {

namespace {

// Left undefined, so asking get for a type without a specialization fails to compile. Each
// specialization keeps the declared type next to the conversion, so the type that is checked and
// the type that is read stay together.
template <class T>
struct argument_reader;

template <>
struct argument_reader<bool> {
    static constexpr argument_type type = argument_type::boolean;
    static bool read(const json& v) {
        if (!v.is_boolean()) throw json_read_error(invalid_type(describe_json(v), "a boolean"));
        return v.get<bool>();
    }
};

template <>
struct argument_reader<std::int32_t> {
    static constexpr argument_type type = argument_type::int32;
    static std::int32_t read(const json& v) { return read_integer<std::int32_t>(v, "a 32-bit signed integer"); }
};

template <>
struct argument_reader<json> {
    static constexpr argument_type type = argument_type::any_json;
    // Accepts null as well, so only an absent key is refused for this type.
    static json read(const json& v) { return v; }
};

template <>
struct argument_reader<std::uint16_t> {
    static constexpr argument_type type = argument_type::uint16;
    static std::uint16_t read(const json& v) { return read_integer<std::uint16_t>(v, "a 16-bit unsigned integer"); }
};

template <>
struct argument_reader<std::uint64_t> {
    static constexpr argument_type type = argument_type::uint64;
    static std::uint64_t read(const json& v) { return read_integer<std::uint64_t>(v, "a 64-bit unsigned integer"); }
};

template <>
struct argument_reader<std::string> {
    static constexpr argument_type type = argument_type::text;
    static std::string read(const json& v) {
        if (!v.is_string()) throw json_read_error(invalid_type(describe_json(v), "a string"));
        return v.get<std::string>();
    }
};

template <>
struct argument_reader<std::vector<std::string>> {
    static constexpr argument_type type = argument_type::text_list;
    static std::vector<std::string> read(const json& v) {
        if (!v.is_array()) throw json_read_error(invalid_type(describe_json(v), "a sequence"));
        std::vector<std::string> out;
        // One bad element refuses the whole list, and the message describes that element without
        // its position. An empty array gives an empty list.
        for (const auto& element : v) out.push_back(argument_reader<std::string>::read(element));
        return out;
    }
};

template <>
struct argument_reader<HttpRequest> {
    static constexpr argument_type type = argument_type::http_request;
    static HttpRequest read(const json& v) { return read_http_request(v); }
};

}  // namespace

template <class T>
T command_args::get(std::string_view key) const {
    check_declared(key, argument_reader<T>::type);
    const json* value = find(key);
    // A key that is present with a null value is not missing: find returns a pointer to it and the
    // reader decides. As reject does not return, the pointer is non-null below.
    if (!value) reject(key, "command " + command_ + " missing required key " + std::string(key));
    try {
        return argument_reader<T>::read(*value);
    } catch (const json_read_error& e) {
        reject(key, e.what());
    }
}

// The template body is visible only in this source file, so other files can link only to the types
// instantiated here. A further type needs both a reader above and a line here.
template bool command_args::get<bool>(std::string_view) const;
template std::int32_t command_args::get<std::int32_t>(std::string_view) const;
template json command_args::get<json>(std::string_view) const;
template std::uint16_t command_args::get<std::uint16_t>(std::string_view) const;
template std::uint64_t command_args::get<std::uint64_t>(std::string_view) const;
template std::string command_args::get<std::string>(std::string_view) const;
template std::vector<std::string> command_args::get<std::vector<std::string>>(std::string_view) const;
template HttpRequest command_args::get<HttpRequest>(std::string_view) const;

std::optional<std::string> command_args::get_optional_text(std::string_view key) const {
    check_declared(key, argument_type::optional_text);
    const json* value = find(key);
    // Absent and null mean the same here, but a bytes payload is still refused, because find
    // throws before returning.
    if (!value || value->is_null()) return std::nullopt;
    try {
        return argument_reader<std::string>::read(*value);
    } catch (const json_read_error& e) {
        reject(key, e.what());
    }
}

void command_args::check_declared(std::string_view key, argument_type type) const {
    // No declaration at all allows any key. An empty declaration is different: it is present,
    // matches nothing and so refuses each read.
    if (!declared_) return;
    for (const argument_key& d : *declared_)
        if (d.key == key && d.type == type) return;
    throw std::logic_error("command " + command_ + " reads key " + std::string(key) + " as " +
                           describe_argument_type(type) + ", which its table entry does not declare");
}

const json* command_args::find(std::string_view key) const {
    if (std::holds_alternative<raw_payload>(payload_)) {
        reject(key, "command " + command_ + " expected a value for key " + std::string(key) +
                        " but the IPC call used a bytes payload");
    }
    const json& args = std::get<json>(payload_);
    // Null, an array or a plain value counts as having no keys, so a required read ends in the
    // missing-key text rather than a type error.
    if (!args.is_object()) return nullptr;
    const auto it = args.find(std::string(key));
    // The pointer refers into payload_, so it must not be kept beyond this object.
    return it == args.end() ? nullptr : &*it;
}

void command_args::reject(std::string_view key, std::string_view reason) const {
    throw argument_error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " +
                         std::string(reason));
}

}  // namespace qmvacc
