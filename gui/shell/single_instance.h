// What a second start of the program hands the running one: the record sent
// to the page with the event "single-instance", its JSON writer, and the
// line written for each hand-over.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmvacc {

struct SingleInstancePayload {
    std::vector<std::string> args;  // the second start's program, then its arguments
    std::string cwd;                // its working folder; empty when it had none
};

// The emit's growing output buffer; an append may fail (one in memory never does).
class byte_output {
public:
    virtual ~byte_output() = default;
    virtual bool append(std::string_view bytes) = 0;
};

class string_output final : public byte_output {
public:
    bool append(std::string_view bytes) override {
        text.append(bytes);
        return true;
    }
    std::string text;
};

// Appends {"args":[...],"cwd":"..."}, compact; false at the first failed
// append, where writing stops.
bool serialize_single_instance_payload(const SingleInstancePayload& payload, byte_output& out);

// "{package}, {args in list form}, {cwd}" (no line feed). List form:
// ["a", "b"], each item quoted, with a backslash before every backslash and
// quotation mark and control characters as escapes (\t, \n, \r, \0, \u{1f}).
std::string second_instance_line(std::string_view package_name, std::span<const std::string> args,
                                  std::string_view cwd);

}  // namespace qmvacc
