/*
 * Turns the argument words into options in one pass from left to right. Tables tie option names to
 * the fields they set, so the loop in parse_command_line looks each word up in them and moves its
 * index on when an option takes the next word as its value. A repeated option overwrites the
 * earlier value. The first help form or error ends the pass, and words after it are not read.
 */
#include "command_line.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "text/ascii.h"

namespace vqcli {

namespace {

// Texts are kept as the fixed buffers of the original tool kept them: at most
// the buffer size minus one characters.
struct text_option {
    std::string_view name;
    std::string cli_options::*field;
    // Counts the terminating zero, so 1024 keeps at most 1023 characters.
    size_t buffer;
};
constexpr text_option text_options[] = {
    {"--process", &cli_options::process, 1024},
    {"--proxy", &cli_options::proxy, 512},
    {"--hosts", &cli_options::hosts, 512},
    {"--ports", &cli_options::ports, 256},
    {"--block-tcp-ports", &cli_options::block_tcp_ports, 256},
    {"--block-udp-ports", &cli_options::block_udp_ports, 256},
    {"--whitelist-process", &cli_options::whitelist, 1024},
};

// Options with an optional 0 or 1 after them.
struct optional_flag_option {
    std::string_view name;
    int32_t cli_options::*field;
};
constexpr optional_flag_option optional_flag_options[] = {
    {"--appinfo", &cli_options::appinfo},
    {"--localhost-via-proxy", &cli_options::localhost_via_proxy},
    {"--traffic-log", &cli_options::traffic_log},
};

struct switch_option {
    std::string_view name;
    bool cli_options::*field;
};
constexpr switch_option switch_options[] = {
    {"--no-loopback-filter", &cli_options::no_loopback_filter},
    {"--block-stun", &cli_options::block_stun},
    {"--block-doh", &cli_options::block_doh},
};

// The named values of --protocol and --action, in the order of their numbers.
struct choice_option {
    std::string_view name;
    // The position is the number of the enum value: "UDP" at index 1 becomes rule_protocol::udp.
    // Parsing and the name functions both cast between the two, so the order must match the enums.
    std::string_view values[3];
    const char* error;
};
constexpr choice_option protocol_option{
    "--protocol", {"TCP", "UDP", "BOTH"}, "ERROR: --protocol must be TCP, UDP, or BOTH.\n"};
constexpr choice_option action_option{
    "--action", {"PROXY", "DIRECT", "BLOCK"}, "ERROR: --action must be PROXY, DIRECT, or BLOCK.\n"};

// The index of `value` among the choices, or -1.
int choice_index(const choice_option& option, std::string_view value) {
    for (int i = 0; i < 3; ++i)
        if (equal_ignoring_case(option.values[i], value)) return i;
    return -1;
}

// The level, or -1 when the text is no decimal number from 0 to 3.
int verbose_level(const char* text) {
    errno = 0;
    char* end = nullptr;
    const long level = std::strtol(text, &end, 10);
    // strtol stops at the first character it cannot use, so "1x" leaves end at the x and is
    // refused; a number too large for long sets errno.
    if (*end != '\0' || errno != 0 || level < 0 || level > 3) return -1;
    return static_cast<int>(level);
}

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "-?"; }

// Without an error text the caller gets a failure that prints nothing, which is used for an option
// whose value is missing.
parsed_command_line failure(std::string error = {}) {
    parsed_command_line result;
    result.outcome = parse_outcome::fail;
    result.error = std::move(error);
    return result;
}

}  // namespace

const char* protocol_name(rule_protocol protocol) {
    // The views cover whole string literals, so data() is a zero-terminated text that lives as
    // long as the program.
    return protocol_option.values[static_cast<int>(protocol)].data();
}

const char* action_name(rule_action action) { return action_option.values[static_cast<int>(action)].data(); }

parsed_command_line parse_command_line(std::span<const char* const> args) {
    parsed_command_line result;
    if (args.empty()) {
        result.outcome = parse_outcome::show_usage;
        return result;
    }
    cli_options& options = result.options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const bool has_next = i + 1 < args.size();
        // Tested only where an option is expected: in "--process -h" the -h has already been taken
        // as the program list.
        if (is_help(arg)) {
            result.outcome = parse_outcome::show_usage;
            return result;
        }
        bool known = false;
        for (const text_option& option : text_options) {
            if (arg != option.name) continue;
            if (!has_next) return failure();
            std::string& field = options.*option.field;
            // Moving i here keeps the value from being read as an option; arg still holds the
            // option's name, so the tables below do not match again.
            field = args[++i];
            if (field.size() >= option.buffer) field.resize(option.buffer - 1);
            known = true;
        }
        for (const optional_flag_option& option : optional_flag_options) {
            if (arg != option.name) continue;
            int32_t value = 1;
            // A next word starting with "-" is left for the following pass. Another word is
            // consumed, and only exactly "0" gives 0; "00", "no" and an empty word give 1.
            if (has_next && args[i + 1][0] != '-') value = std::string_view(args[++i]) == "0" ? 0 : 1;
            options.*option.field = value;
            known = true;
        }
        for (const switch_option& option : switch_options) {
            if (arg != option.name) continue;
            options.*option.field = true;
            known = true;
        }
        for (const choice_option* option : {&protocol_option, &action_option}) {
            if (arg != option->name) continue;
            if (!has_next) return failure();
            const int index = choice_index(*option, args[++i]);
            if (index < 0) return failure(option->error);
            if (option == &protocol_option)
                options.protocol = static_cast<rule_protocol>(index);
            else
                options.action = static_cast<rule_action>(index);
            known = true;
        }
        if (arg == "--verbose") {
            if (!has_next) return failure();
            // May store -1 for a moment, but failure() returns a fresh result, so the bad level
            // does not reach the caller.
            options.verbose = verbose_level(args[++i]);
            if (options.verbose < 0) return failure("ERROR: --verbose level must be 0-3.\n");
            known = true;
        }
        if (!known) return failure("ERROR: Unknown option '" + std::string(arg) + "'. Use --help.\n");
    }
    return result;
}

}  // namespace vqcli
