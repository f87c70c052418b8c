// The test tools' machine-readable output: one event per line,
//   <event> <key>=<value> <key>=<value> ...
// Values are percent-encoded: every byte outside "!" to "~", and "%" itself,
// becomes "%XX" (upper-case hex), so a value never holds a space or a line end
// and any byte string survives the round trip.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct event_line {
    std::string event;
    std::vector<std::pair<std::string, std::string>> fields;  // in line order, decoded

    // The decoded value of `key`, or nullopt when the line has none.
    std::optional<std::string> get(std::string_view key) const;
    // The line as text, without a line end.
    std::string format() const;
};

std::string percent_encode(std::string_view bytes);
// nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

// Writes the line and "\n" to `to` at once and flushes, so a reader of a
// pipe sees whole lines as they happen.
void print_event(FILE* to, const event_line& line);

// nullopt for an empty line, a field without "=", or a bad escape.
std::optional<event_line> parse_event_line(std::string_view line);
// Every well-formed line of `text` (lines end with "\n") whose event is `event`.
std::vector<event_line> event_lines(std::string_view text, std::string_view event);
