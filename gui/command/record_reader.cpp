/*
 * Reads one flat record, given as a JSON object or as an array in field order, into a list of
 * values that follows the layout. Text goes through nlohmann's SAX parser and a parsed value
 * through walk, and both send the same events to record_handler, so the two share their checks.
 * For text, a cursor shared by the iterators and the handler supplies the line and column of a
 * failure. The first failure stops the reading, and its message is thrown as json_read_error.
 */
#include "command/record_reader.h"

#include <cstddef>
#include <iterator>
#include <optional>

namespace qmvacc {

namespace {

// Counts open containers, the record included: the 128th may open, the 129th fails.
constexpr std::size_t max_depth = 128;
// The size nlohmann passes for a container read from text, whose length it cannot know at the
// opening bracket.
constexpr std::size_t unknown = static_cast<std::size_t>(-1);

// How far nlohmann's lexer has read into the text, in bytes.
struct text_cursor {
    std::string_view text;
    std::size_t consumed = 0;
};

// Input iterator over the text that publishes each step to the cursor, so the
// reader knows where a failing token ends.
class counting_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Copies share the cursor but keep their own index, so the end iterator may point to the same
    // cursor without disturbing it.
    counting_iterator(text_cursor* cursor, std::size_t index) : cursor_(cursor), index_(index) {}
    reference operator*() const { return cursor_->text[index_]; }
    counting_iterator& operator++() {
        // After stepping past byte i, consumed is i + 1, the number of bytes taken so far.
        cursor_->consumed = ++index_;
        return *this;
    }
    counting_iterator operator++(int) {
        counting_iterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const counting_iterator& other) const { return index_ == other.index_; }

private:
    text_cursor* cursor_;
    std::size_t index_;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view expected_of(field_kind kind) {
    switch (kind) {
        case field_kind::text: return "a string";
        case field_kind::text_map: return "a map";
        case field_kind::int32: break;
    }
    return "a 32-bit signed integer";
}

// SAX handler that fills the record's fields and stops at the first failure.
class record_handler {
public:
    // The values start out empty, one per field; an empty one later means missing, a filled one
    // means that a repeated key is a duplicate.
    record_handler(const record_layout& layout, const text_cursor* cursor)
        : layout_(layout), cursor_(cursor), values_(layout.fields.size()) {}

    bool null() { return on_scalar(json(nullptr), false); }
    bool boolean(bool v) { return on_scalar(json(v), false); }
    // The second argument marks numbers, because the lexer has to read past a number to find its
    // end and fail corrects the column for that.
    bool number_integer(std::int64_t v) { return on_scalar(json(v), true); }
    bool number_unsigned(std::uint64_t v) { return on_scalar(json(v), true); }
    // The source spelling is dropped, so messages show the number as nlohmann prints the double.
    bool number_float(double v, const std::string&) { return on_scalar(json(v), true); }
    bool string(std::string& v) { return on_scalar(json(std::move(v)), false); }
    bool binary(json::binary_t& v) { return on_scalar(json::binary(std::move(v)), false); }
    bool start_object(std::size_t) { return on_open(true, unknown); }
    bool start_array(std::size_t length) { return on_open(false, length); }
    bool end_object() { return on_close(); }
    bool end_array() { return on_close(); }

    // Decides where the next value goes: under a header name, into a field, or nowhere. Keys
    // inside a skipped value are ignored, even when they match a field name.
    bool key(std::string& name) {
        if (skip_depth_ > 0) return true;
        if (in_map_) {
            map_key_ = std::move(name);
            return true;
        }
        for (std::size_t i = 0; i < layout_.fields.size(); ++i) {
            if (layout_.fields[i].name != name) continue;
            // Tested at the key, before its value is read, so the error points at the end of the
            // second key.
            if (values_[i]) return fail("duplicate field `" + name + "`");
            field_ = i;
            return true;
        }
        skip_next_ = true;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // Before the record is closed this is a syntax error. Afterwards the parser is complaining
        // about something behind the record, whatever its own message says.
        if (!done_) return fail_at(json_exception_detail(e), cursor_->consumed);
        // The lexer may already have read a whole token, so the search starts from the record's
        // end instead of the cursor. With a record of 48 bytes followed by " x", i moves from 48
        // to 49 and column 50 is reported.
        std::size_t i = record_end_;
        while (i < cursor_->text.size() && is_json_space(cursor_->text[i])) ++i;
        return fail_at("trailing characters", i + 1);
    }

    const std::string& error() const { return error_; }

    // Call it once, and only after a successful read: on_close has then checked that each optional
    // holds a value, and the values are moved out.
    std::vector<field_value> take() {
        std::vector<field_value> out;
        out.reserve(values_.size());
        for (auto& v : values_) out.push_back(std::move(*v));
        return out;
    }

private:
    // True when the value now starting is, or lies inside, the value of a key
    // the record does not know.
    bool skipping(bool opens) {
        // For an unknown key with the value [1,{"y":null}], the array sets skip_depth_ to 1, the
        // inner object raises it to 2, and the two closings bring it back to 0, where normal
        // reading resumes.
        if (skip_depth_ > 0) {
            if (opens) ++skip_depth_;
            return true;
        }
        if (!skip_next_) return false;
        // Cleared at once, so that a skipped scalar uses up the mark and the next key starts
        // afresh.
        skip_next_ = false;
        if (opens) skip_depth_ = 1;
        return true;
    }

    // The field that the value now starting fills.
    std::optional<std::size_t> next_field(bool number = false) {
        if (shape_ == shape::object) return field_;
        // elements_ is also the index of the next field, since it grows only when a value has been
        // stored.
        if (elements_ < layout_.fields.size()) return elements_;
        // Both branches mean too many array elements. Text has no known length to report, so the
        // position of the extra element is given instead.
        if (cursor_) {
            fail("trailing characters", number);
        } else {
            fail("invalid length " + std::to_string(array_length_) + ", expected fewer elements in array");
        }
        return std::nullopt;
    }

    template <class T>
    void store(std::size_t field, T&& value) {
        // A header map is stored when it closes, not when it opens, so elements_ moves on only
        // after the whole map has been read.
        values_[field].emplace(std::forward<T>(value));
        if (shape_ == shape::array) ++elements_;
    }

    bool on_scalar(json value, bool number) {
        if (skipping(false)) return true;
        // A scalar with no container open is the record itself, so the message names the struct.
        if (depth_ == 0) return fail(invalid_type(describe_json(value), layout_.name), number);
        if (in_map_) {
            if (!value.is_string()) return fail(invalid_type(describe_json(value), "a string"), number);
            // A repeated header name overwrites the earlier value; unlike a repeated field, it is
            // no error.
            map_[std::move(map_key_)] = std::move(value.get_ref<std::string&>());
            return true;
        }
        const auto field = next_field(number);
        if (!field) return false;
        const field_kind kind = layout_.fields[*field].kind;
        if (kind == field_kind::text && value.is_string()) {
            store(*field, std::move(value.get_ref<std::string&>()));
            return true;
        }
        if (kind == field_kind::int32) {
            // read_integer throws, but failures here travel as false return values, so its message
            // is passed to fail, which adds the position for text.
            try {
                store(*field, read_integer<std::int32_t>(value, expected_of(kind)));
                return true;
            } catch (const json_read_error& e) {
                return fail(e.what(), number);
            }
        }
        return fail(invalid_type(describe_json(value), expected_of(kind)), number);
    }

    bool on_open(bool object, std::size_t length) {
        // Tested before skipping, so deep nesting under an unknown key is refused as well. As walk
        // calls start before it descends, this also bounds its recursion.
        if (depth_ == max_depth) return fail("recursion limit exceeded");
        // Raised for skipped containers too, because on_close lowers it for each closing.
        ++depth_;
        if (skipping(true)) return true;
        const std::string_view found = object ? "map" : "sequence";
        // The first container is the record; its kind decides whether fields are found by key or
        // by position.
        if (depth_ == 1) {
            shape_ = object ? shape::object : shape::array;
            array_length_ = length;
            return true;
        }
        if (in_map_) return fail(invalid_type(found, "a string"));
        const auto field = next_field();
        if (!field) return false;
        const field_kind kind = layout_.fields[*field].kind;
        // A map field given as an object is the only container accepted inside a record. An array
        // for a text field, for example, gives "invalid type: sequence, expected a string".
        if (kind != field_kind::text_map || !object) return fail(invalid_type(found, expected_of(kind)));
        in_map_ = true;
        map_field_ = *field;
        // The previous map was moved from, which leaves its content unspecified, so it is emptied
        // before it is used again.
        map_.clear();
        return true;
    }

    // Closings are matched from the inside out: a skipped container first, then a header map, and
    // otherwise the record itself, whose completeness is checked here.
    bool on_close() {
        --depth_;
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        if (in_map_) {
            in_map_ = false;
            store(map_field_, std::move(map_));
            return true;
        }
        const std::size_t n = layout_.fields.size();
        // A short array reports its length; a short object names the first missing field in layout
        // order, wherever the gap is in the input.
        if (shape_ == shape::array && elements_ < n) {
            return fail("invalid length " + std::to_string(elements_) + ", expected " + std::string(layout_.name) +
                        " with " + std::to_string(n) + " elements");
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!values_[i]) return fail("missing field `" + std::string(layout_.fields[i].name) + "`");
        }
        // From here on a parse error means trailing characters, and record_end_ is the index of
        // the first byte behind the record.
        done_ = true;
        if (cursor_) record_end_ = cursor_->consumed;
        return true;
    }

    // Fails where the lexer stands; a number token has been read one byte
    // past its end unless the text ended there.
    bool fail(const std::string& message, bool number = false) {
        if (!cursor_) {
            error_ = message;
            return false;
        }
        std::size_t at = cursor_->consumed;
        if (number && at > 0) {
            // In {"status":200.0, the lexer has consumed 16 bytes including the comma, so the
            // column goes back to 15. If the text ends with the number, its last digit is the last
            // byte read and stays. Stepping back also keeps a number before a newline on its own
            // line.
            const char last = cursor_->text[at - 1];
            if (last < '0' || last > '9') --at;
        }
        return fail_at(message, at);
    }

    // `consumed`: bytes read up to and including the one where reading stopped.
    bool fail_at(const std::string& message, std::size_t consumed) {
        // The position is found by scanning from the start, which happens at most once per read
        // because a failure ends it.
        const std::string_view read = cursor_->text.substr(0, consumed);
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < read.size(); ++i) {
            if (read[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        // The column is the count of bytes, not characters, since the last newline, so it is 1 for
        // the first byte of a line.
        error_ = message + " at line " + std::to_string(line) + " column " + std::to_string(read.size() - line_start);
        return false;
    }

    enum class shape { none, object, array };

    const record_layout& layout_;
    const text_cursor* cursor_;  // null when reading a value
    std::vector<std::optional<field_value>> values_;
    std::size_t depth_ = 0;       // containers open
    std::size_t skip_depth_ = 0;  // of those, opened inside a skipped value
    bool skip_next_ = false;      // the next value belongs to an unknown key
    shape shape_ = shape::none;
    // Used only in the message for a parsed array that is too long.
    std::size_t array_length_ = unknown;
    std::size_t field_ = 0;     // object form: the field of the last key
    std::size_t elements_ = 0;  // array form: fields read
    bool in_map_ = false;
    std::size_t map_field_ = 0;
    std::string map_key_;
    text_map map_;
    bool done_ = false;
    std::size_t record_end_ = 0;
    std::string error_;
};

// Feeds a parsed value to the handler as the events its text would give.
bool walk(const json& value, record_handler& handler) {
    switch (value.type()) {
        case json::value_t::object:
            if (!handler.start_object(value.size())) return false;
            for (const auto& [name, member] : value.items()) {
                // The handler may move from the string it is given, so it gets a copy and the
                // caller's value stays intact.
                std::string key = name;
                if (!handler.key(key) || !walk(member, handler)) return false;
            }
            return handler.end_object();
        case json::value_t::array:
            if (!handler.start_array(value.size())) return false;
            for (const auto& element : value) {
                if (!walk(element, handler)) return false;
            }
            return handler.end_array();
        case json::value_t::string: {
            std::string text = value.get<std::string>();
            return handler.string(text);
        }
        case json::value_t::boolean: return handler.boolean(value.get<bool>());
        case json::value_t::number_integer: return handler.number_integer(value.get<std::int64_t>());
        case json::value_t::number_unsigned: return handler.number_unsigned(value.get<std::uint64_t>());
        case json::value_t::number_float: return handler.number_float(value.get<double>(), {});
        case json::value_t::binary: {
            json::binary_t bytes = value.get_binary();
            return handler.binary(bytes);
        }
        case json::value_t::null:
        case json::value_t::discarded: break;
    }
    return handler.null();
}

}  // namespace

std::vector<field_value> read_record_text(const record_layout& layout, std::string_view text) {
    text_cursor cursor{text};
    record_handler handler(layout, &cursor);
    // The parser insists on the end of the input after the record, and calls parse_error if more
    // than white space follows. Each false result has left a message in the handler.
    if (!json::sax_parse(counting_iterator(&cursor, 0), counting_iterator(&cursor, text.size()), &handler)) {
        throw json_read_error(handler.error());
    }
    return handler.take();
}

std::vector<field_value> read_record_value(const record_layout& layout, const json& value) {
    // With no cursor the messages carry no position, and too many array elements are reported by
    // length.
    record_handler handler(layout, nullptr);
    if (!walk(value, handler)) throw json_read_error(handler.error());
    return handler.take();
}

}  // namespace qmvacc
