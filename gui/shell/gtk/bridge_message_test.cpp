#include "shell/gtk/bridge_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmvacc::gtk {
namespace {

TEST(BridgeMessage, ACallCarriesItsIdCommandAndArguments) {
    const auto call = parse_bridge_message(R"({"id":7,"cmd":"store.get","args":{"rid":1,"key":"k"}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 7u);
    EXPECT_EQ(call->command, "store.get");
    EXPECT_EQ(call->args, (json{{"rid", 1}, {"key", "k"}}));
    EXPECT_EQ(parse_bridge_message(R"({"id":1,"cmd":"safe_quit"})")->args, json::object());
}

TEST(BridgeMessage, WhatCannotBeAnsweredIsDropped) {
    const std::vector<const char*> malformed{
        "", "not json", "[1]", "{}", R"({"cmd":"x"})", R"({"id":-1,"cmd":"x"})", R"({"id":1.5,"cmd":"x"})",
        R"({"id":"1","cmd":"x"})", R"({"id":1})", R"({"id":1,"cmd":2})", R"({"id":1,"cmd":"x")",
    };
    for (const char* text : malformed) EXPECT_FALSE(parse_bridge_message(text)) << text;
}

TEST(BridgeMessage, AnswersAndEventsAreScriptsOfTheirJson) {
    EXPECT_EQ(settle_script(3, answer_kind::result, R"({"a":[1,"b"]})"),
              R"(globalThis.__PELORIN_IPC__.settle(3,true,{"a":[1,"b"]}))");
    EXPECT_EQ(settle_script(4, answer_kind::error, R"("Command x not found")"),
              R"(globalThis.__PELORIN_IPC__.settle(4,false,"Command x not found"))");
    EXPECT_EQ(deliver_script(2, "single-instance", R"({"args":[],"cwd":""})"),
              R"(globalThis.__PELORIN_IPC__?.deliver?.(2,"single-instance",{"args":[],"cwd":""}))");
}

}  // namespace
}  // namespace qmvacc::gtk
