/*
 * Checks the bridge's texts in both directions: calls parsed from the page, and replies and event
 * scripts compared character by character.
 */
#include "shell/gtk/bridge_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmvacc::gtk {
namespace {

TEST(BridgeMessage, ACallCarriesItsCommandAndArguments) {
    const auto call = parse_bridge_message(R"({"cmd":"store.get","args":{"rid":1,"key":"k"}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->command, "store.get");
    EXPECT_EQ(call->args, (json{{"rid", 1}, {"key", "k"}}));
    // Without "args" the call still parses and carries an empty object, not null.
    EXPECT_EQ(parse_bridge_message(R"({"cmd":"safe_quit"})")->args, json::object());
}

TEST(BridgeMessage, WhatNamesNoCommandIsNoCall) {
    // These cover broken JSON (the last lacks its closing brace), valid JSON that is no object,
    // and a "cmd" that is missing or not a string.
    const std::vector<const char*> malformed{
        "", "not json", "[1]", "{}", R"("cmd")", R"({"args":{}})", R"({"cmd":2})", R"({"cmd":null})", R"({"cmd":"x")",
    };
    for (const char* text : malformed) EXPECT_FALSE(parse_bridge_message(text)) << text;
}

TEST(BridgeMessage, RepliesAndEventsCarryTheirJson) {
    EXPECT_EQ(reply_text(answer_kind::result, R"({"a":[1,"b"]})"), R"({"ok":true,"value":{"a":[1,"b"]}})");
    EXPECT_EQ(reply_text(answer_kind::error, R"("Command x not found")"), R"({"ok":false,"value":"Command x not found"})");
    // Parsing the reply back shows that the joined text is valid JSON.
    EXPECT_EQ(json::parse(reply_text(answer_kind::result, "null")), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(deliver_script(2, "single-instance", R"({"args":[],"cwd":""})"),
              R"(globalThis.__PELORIN_IPC__?.deliver?.(2,"single-instance",{"args":[],"cwd":""}))");
}

}  // namespace
}  // namespace qmvacc::gtk
