/*
 * Pins down the exact texts a page receives when arguments are refused, together with the values
 * that must be accepted. The tests build a command_args directly, without a declaration, so any
 * key can be read as any supported type and no dispatcher is involved. Failing reads go through
 * one helper that returns the message for comparison.
 */
#include "command/command_args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "command/http_records.h"

namespace qmvacc {

namespace {

// The rejection text of reading, or "" when it reads.
std::string rejection(const std::function<void()>& read) {
    // Only argument_error is turned into text. Another exception type leaves the helper and fails
    // the test, so the error's class is checked along with its wording.
    try {
        read();
        return "";
    } catch (const argument_error& e) {
        return e.what();
    }
}

TEST(CommandArgs, PortArguments) {
    const auto port_of = [](json value) {
        return rejection([&] { command_args("get_a_available_port", json{{"start", value}}).get<std::uint16_t>("start"); });
    };
    const std::string prefix = "invalid args `start` for command `get_a_available_port`: ";
    // 0 and 65535 are the two ends of the 16-bit range; -1 and 65536 below lie one step outside.
    // Those give "invalid value", as the kind is right and the number is not, while a string, a
    // fraction or null gives "invalid type".
    EXPECT_EQ(port_of(0), "");
    EXPECT_EQ(port_of(65535), "");
    EXPECT_EQ(port_of("11500"), prefix + "invalid type: string \"11500\", expected a 16-bit unsigned integer");
    EXPECT_EQ(port_of(-1), prefix + "invalid value: integer `-1`, expected a 16-bit unsigned integer");
    EXPECT_EQ(port_of(65536), prefix + "invalid value: integer `65536`, expected a 16-bit unsigned integer");
    EXPECT_EQ(port_of(1.5), prefix + "invalid type: floating point `1.5`, expected a 16-bit unsigned integer");
    EXPECT_EQ(port_of(nullptr), prefix + "invalid type: null, expected a 16-bit unsigned integer");

    EXPECT_EQ(command_args("x", json{{"start", 11500}}).get<std::uint16_t>("start"), 11500);
    // The largest 64-bit value must come back exactly, which a detour through a signed integer or
    // a double would not allow.
    EXPECT_EQ(command_args("fetch_data", json{{"t", UINT64_MAX}}).get<std::uint64_t>("t"), UINT64_MAX);
}

TEST(CommandArgs, MissingKeysAndBytePayloads) {
    const std::string missing = "invalid args `start` for command `get_a_available_port`: "
                                "command get_a_available_port missing required key start";
    // An empty object, a key in different case, null and an array all lack the key, so they must
    // share one message. The dump in the failure output tells which payload broke.
    for (const json& args : {json::object(), json{{"Start", 1}}, json(nullptr), json::array({1})}) {
        EXPECT_EQ(rejection([&] { command_args("get_a_available_port", args).get<std::uint16_t>("start"); }), missing)
            << args.dump();
    }
    // Bytes get a text of their own instead of the missing-key one, since the payload has no keys
    // to search.
    EXPECT_EQ(rejection([] { command_args("udp_check", raw_payload{{1, 2}}).get<std::string>("host"); }),
              "invalid args `host` for command `udp_check`: "
              "command udp_check expected a value for key host but the IPC call used a bytes payload");
}

TEST(CommandArgs, RecordsListsAndOptionalTexts) {
    const json request = json::parse(R"({"url":"u","method":"GET","header":{"a":"b"},"body":"{}"})");
    EXPECT_EQ(command_args("send_http_request", json{{"request", request}}).get<HttpRequest>("request"),
              (HttpRequest{"u", "GET", {{"a", "b"}}, "{}"}));
    EXPECT_EQ(rejection([] { command_args("send_http_request", json::object()).get<HttpRequest>("request"); }),
              "invalid args `request` for command `send_http_request`: "
              "command send_http_request missing required key request");
    EXPECT_EQ(rejection([] {
                  // The nested braces make an object with only a method, so the record reader's
                  // complaint about url has to arrive behind the usual prefix.
                  command_args("send_http_request", json{{"request", {{"method", "GET"}}}}).get<HttpRequest>("request");
              }),
              "invalid args `request` for command `send_http_request`: missing field `url`");

    using texts = std::vector<std::string>;
    EXPECT_EQ(command_args("c", json{{"args", {"a", "b"}}}).get<texts>("args"), (texts{"a", "b"}));
    EXPECT_EQ(rejection([] { command_args("c", json{{"args", {"a", 1}}}).get<texts>("args"); }),
              "invalid args `args` for command `c`: invalid type: integer `1`, expected a string");
    // A lone string is not widened into a list of one.
    EXPECT_EQ(rejection([] { command_args("c", json{{"args", "a"}}).get<texts>("args"); }),
              "invalid args `args` for command `c`: invalid type: string \"a\", expected a sequence");

    EXPECT_TRUE(command_args("shell.execute", json{{"sidecar", true}}).get<bool>("sidecar"));
    // Values that other languages treat as true or false are refused; only a JSON boolean will do.
    for (const json& not_boolean : {json("true"), json(1), json(nullptr)}) {
        EXPECT_EQ(rejection([&] { command_args("shell.execute", json{{"sidecar", not_boolean}}).get<bool>("sidecar"); }),
                  "invalid args `sidecar` for command `shell.execute`: invalid type: " + describe_json(not_boolean) +
                      ", expected a boolean");
    }

    EXPECT_EQ(command_args("c", json::object()).get_optional_text("cwd"), std::nullopt);
    EXPECT_EQ(command_args("c", json{{"cwd", nullptr}}).get_optional_text("cwd"), std::nullopt);
    EXPECT_EQ(command_args("c", json{{"cwd", "D:\\x"}}).get_optional_text("cwd"), "D:\\x");
    // Optional covers absence and null only, so a present value of the wrong type is still
    // refused.
    EXPECT_EQ(rejection([] { command_args("c", json{{"cwd", 5}}).get_optional_text("cwd"); }),
              "invalid args `cwd` for command `c`: invalid type: integer `5`, expected a string");
}

}  // namespace

}  // namespace qmvacc
