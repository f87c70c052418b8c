/*
 * Checks how calls are matched, run and answered, both with the application's own command table
 * and with small tables defined beside the tests. The application table is used for name matching,
 * argument texts and the agreement between declarations and bodies. The local tables supply bodies
 * that misread a key, return unwritable text or throw. Most cases compare the full error text, so
 * a change of wording shows up here.
 */
#include "command/dispatcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "commands/command_table.h"
#include "testing/command_test_support.h"

namespace qmvacc {

namespace {

TEST(Dispatcher, UnknownNamesAreNotHandled) {
    command_runtime runtime;
    // Names differing in case, with a trailing blank or newline, or empty must all miss, which
    // shows that nothing is trimmed or folded before the comparison.
    for (const char* name : {"Safe_quit", "SAFE_QUIT", "safe_quit ", "", "get_exe_path\n", "no_such_command"}) {
        bool answered = false;
        command_call call{name, json::object(), answer_channel([&](answer_kind, std::string) { answered = true; })};
        EXPECT_FALSE(dispatch_app_command(runtime, call)) << name;
        // The channel must stay unused, because rejecting an unknown name is left to the caller.
        EXPECT_FALSE(answered) << name;
    }
    EXPECT_EQ(command_not_found_text("Safe_quit"), "Command Safe_quit not found");
}

TEST(Dispatcher, InlineCommandsAnswerBeforeReturning) {
    command_runtime runtime;
    std::optional<std::pair<answer_kind, std::string>> answer;
    const auto caller = std::this_thread::get_id();
    std::thread::id answered_on;
    // The payload holds an extra key, and the call must still give a result: keys that nobody
    // reads are not an error.
    command_call call{"get_system_root", json{{"ignored", {1, 2}}}, answer_channel([&](answer_kind kind, std::string text) {
                          answer.emplace(kind, std::move(text));
                          answered_on = std::this_thread::get_id();
                      })};
    ASSERT_TRUE(dispatch_app_command(runtime, call));
    // Nothing waits between the dispatch and this check, so an answer that came later from a
    // worker would fail it.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, answer_kind::result);
    EXPECT_EQ(answered_on, caller);
}

TEST(Dispatcher, ArgumentErrorsRejectBeforeTheBodyRuns) {
    command_runtime runtime;
    struct rejected_call {
        const char* command;
        json args;
        const char* text;
    };
    // Where several keys are involved, the text also shows the reading order. With start valid and
    // end at -1 the complaint names end; with a number for serverAddr and null for httpRequest it
    // names serverAddr, the key read first. Port 70000 is an integer but above 65535, hence
    // "invalid value".
    const rejected_call cases[] = {
        {"get_a_available_port", {{"start", "11500"}, {"end", 11600}},
         "invalid args `start` for command `get_a_available_port`: "
         "invalid type: string \"11500\", expected a 16-bit unsigned integer"},
        {"get_a_available_port", {{"start", 11500}, {"end", -1}},
         "invalid args `end` for command `get_a_available_port`: "
         "invalid value: integer `-1`, expected a 16-bit unsigned integer"},
        {"send_udp_request", {{"serverAddr", "127.0.0.1:9"}},
         "invalid args `httpRequest` for command `send_udp_request`: "
         "command send_udp_request missing required key httpRequest"},
        {"send_udp_request", {{"serverAddr", 9}, {"httpRequest", nullptr}},
         "invalid args `serverAddr` for command `send_udp_request`: invalid type: integer `9`, expected a string"},
        {"send_udp_request", {{"serverAddr", "127.0.0.1:9"}, {"httpRequest", {{"url", "u"}, {"method", "GET"}, {"header", json::object()}}}},
         "invalid args `httpRequest` for command `send_udp_request`: missing field `body`"},
        {"udp_check", {{"host", "127.0.0.1"}, {"port", 70000}},
         "invalid args `port` for command `udp_check`: invalid value: integer `70000`, expected a 16-bit unsigned integer"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text_of(run_command(runtime, c.command, c.args)), c.text) << c.command;
}

// Gives a value that the reader of each required type accepts, so that the check can move on to
// the next key. The default 1 serves the integer types and any_json; optional_text does not get
// here, as the caller stops at it.
json sample_value(argument_type type) {
    switch (type) {
        case argument_type::boolean: return true;
        case argument_type::text: return "x";
        case argument_type::text_list: return json::array();
        case argument_type::http_request:
            return {{"url", ""}, {"method", ""}, {"header", json::object()}, {"body", ""}};
        default: return 1;
    }
}

// Each command's body reads the keys its table entry declares, in that order:
// with the keys before one given and that one left out, the call is rejected
// for that key (and the body never runs).
TEST(Dispatcher, TheTableDeclaresTheKeysEachBodyReadsInOrder) {
    command_runtime runtime;
    for (const command_entry& entry : app_commands()) {
        // Grows by one key per round. For an entry declaring start and then end, the empty object
        // must be refused for start, and {"start": 1} must then be refused for end. An entry
        // without arguments is not called at all.
        json given = json::object();
        for (const argument_key& declared : entry.arguments) {
            // With an optional key left out there would be no rejection and the body would go on
            // to its work, so checking of this entry ends here.
            if (declared.type == argument_type::optional_text) break;  // left out, it is not missed
            const std::string name(entry.name), key(declared.key);
            EXPECT_EQ(error_text_of(run_command(runtime, name, given)),
                      "invalid args `" + key + "` for command `" + name + "`: command " + name +
                          " missing required key " + key);
            given[key] = sample_value(declared.type);
        }
    }
}

// Shared by the three entries below, so that only their declarations can make the outcomes differ.
command_outcome reads_port(const command_args& args) { return json(args.get<std::uint16_t>("port")); }

TEST(Dispatcher, ABodyThatReadsAKeyItsEntryDoesNotDeclareFails) {
    // An entry holds just a span over its keys, so these arrays must live as long as the table;
    // all of them are static.
    static constexpr argument_key port_as_text[] = {{"port", argument_type::text}};
    static constexpr argument_key port_as_number[] = {{"port", argument_type::uint16}};
    // The first entry gives no keys and gets an empty span, which counts as a declaration of
    // nothing rather than as leave to read anything.
    static const command_entry commands[] = {{"undeclared", reads_port},
                                             {"other_type", reads_port, port_as_text},
                                             {"declared", reads_port, port_as_number}};
    command_runtime runtime;
    const json args = {{"port", 80}};
    // The argument itself is valid, so the refusal comes from the declaration alone. It is a
    // std::logic_error, which the dispatcher answers like other exceptions, without the "invalid
    // args" prefix.
    EXPECT_EQ(error_text_of(run_command(runtime, "undeclared", args, commands)),
              "command undeclared reads key port as 16-bit unsigned integer, which its table entry does not declare");
    EXPECT_EQ(error_text_of(run_command(runtime, "other_type", args, commands)),
              "command other_type reads key port as 16-bit unsigned integer, which its table entry does not declare");
    const auto answer = run_command(runtime, "declared", args, commands);
    EXPECT_EQ(answer.kind, answer_kind::result);
    EXPECT_EQ(answer.value, 80);
}

// The invalid byte is accepted when the value is built and is noticed only when the result is
// written as JSON, after the body has returned normally.
command_outcome bad_utf8_result(const command_args&) { return json("\xff"); }
command_outcome throws(const command_args&) { throw std::runtime_error("broken"); }

TEST(Dispatcher, UnwritableResultsAndFailuresStillAnswerOnce) {
    static const command_entry commands[] = {{"bad_utf8", bad_utf8_result}, {"throws", throws}};
    command_runtime runtime;
    EXPECT_EQ(error_text_of(run_command(runtime, "bad_utf8", json::object(), commands)),
              "JSON error: invalid UTF-8 byte at index 0: 0xFF");
    // A body's own exception reaches the page as its bare text, with no command name added.
    EXPECT_EQ(error_text_of(run_command(runtime, "throws", json::object(), commands)), "broken");
}

}  // namespace

}  // namespace qmvacc
