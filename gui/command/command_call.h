// One call of a program command from the page, as the command bridge hands it over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "command/json_value.h"

namespace qmvacc {

// The argument object: JSON, or raw bytes when the page sent a binary payload.
struct raw_payload {
    std::vector<std::uint8_t> bytes;
};
using command_payload = std::variant<json, raw_payload>;

enum class answer_kind { result, error };

// Carries the call's one answer, as JSON text, back to the page; usable from
// any thread. Only the first answer is delivered.
class answer_channel {
public:
    using sink = std::function<void(answer_kind, std::string json_text)>;
    explicit answer_channel(sink deliver) : deliver_(std::move(deliver)) {}

    void answer(answer_kind kind, std::string json_text) {
        sink deliver = std::exchange(deliver_, nullptr);
        if (deliver) deliver(kind, std::move(json_text));
    }

private:
    sink deliver_;
};

struct command_call {
    std::string name;
    command_payload args;
    answer_channel answer;
};

}  // namespace qmvacc
