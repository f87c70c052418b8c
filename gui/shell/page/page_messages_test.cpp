#include "shell/page/page_messages.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace qmvacc {

void PrintTo(const call_address& address, std::ostream* out) {
    *out << address.number << " " << json_string_text(address.tag);
}

namespace {

TEST(PageMessages, ACallCarriesItsDocumentCommandAndArguments) {
    const auto call = parse_call_message(R"({"tag":"9f0c","cmd":"store.get","args":{"rid":1,"key":"k"}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->document, "9f0c");
    EXPECT_EQ(call->command, "store.get");
    EXPECT_EQ(call->args, (json{{"rid", 1}, {"key", "k"}}));
    EXPECT_EQ(parse_call_message(R"({"tag":"","cmd":"safe_quit"})")->args, json::object());
    EXPECT_EQ(parse_call_message(R"({"id":3,"tag":"t","cmd":"safe_quit","args":[1]})")->args, json::array({1}));
}

// Without a document, nothing the native side sends back could be addressed.
TEST(PageMessages, WhatNamesNoCommandOrNoDocumentIsNoCall) {
    const std::vector<const char*> malformed{
        "", "not json", "[1]", "{}", R"("cmd")", R"({"tag":"t","args":{}})", R"({"tag":"t","cmd":2})",
        R"({"tag":"t","cmd":null})", R"({"tag":"t","cmd":"x")", R"({"cmd":"x"})", R"({"tag":7,"cmd":"x"})",
        R"({"tag":null,"cmd":"x"})", R"({"tag":["t"],"cmd":"x"})",
    };
    for (const char* text : malformed) EXPECT_FALSE(parse_call_message(text)) << text;
}

TEST(PageMessages, ACallIsAddressedByAWholeNumberThePageCanCountAndItsDocumentsTag) {
    struct row {
        const char* message;
        std::optional<call_address> address;
    };
    const row rows[] = {
        {R"({"id":1,"tag":"9f0c","cmd":"x"})", call_address{1, "9f0c"}},
        {R"({"id":9007199254740991,"tag":"t"})", call_address{9007199254740991, "t"}},
        {R"({"id":2,"tag":"\"é\u0000"})", call_address{2, std::string("\"é\0", 4)}},
        {R"({"id":9007199254740992,"tag":"t"})", std::nullopt},  // beyond what the page counts exactly
        {R"({"id":0,"tag":"t"})", std::nullopt},
        {R"({"id":-1,"tag":"t"})", std::nullopt},
        {R"({"id":1.5,"tag":"t"})", std::nullopt},
        {R"({"id":"1","tag":"t"})", std::nullopt},
        {R"({"id":null,"tag":"t"})", std::nullopt},
        {R"({"tag":"t","cmd":"x"})", std::nullopt},
        {R"({"id":1,"cmd":"x"})", std::nullopt},
        {R"({"id":1,"tag":7})", std::nullopt},
        {R"({"id":1,"tag":null})", std::nullopt},
        {R"({"id":1,"tag":["t"]})", std::nullopt},
        {R"([1])", std::nullopt},
        {R"(7)", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(return_address(json::parse(r.message)), r.address) << r.message;
}

TEST(PageMessages, RepliesAndEventsCarryTheirJson) {
    EXPECT_EQ(reply_text(answer_kind::result, R"({"a":[1,"b"]})"), R"({"ok":true,"value":{"a":[1,"b"]}})");
    EXPECT_EQ(reply_text(answer_kind::error, R"("Command x not found")"), R"({"ok":false,"value":"Command x not found"})");
    EXPECT_EQ(json::parse(reply_text(answer_kind::result, "null")), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(addressed_reply_text({12, "9f0c"}, answer_kind::error, R"("no")"),
              R"({"id":12,"tag":"9f0c","ok":false,"value":"no"})");
    EXPECT_EQ(addressed_reply_text({9007199254740991, std::string("\"é\0", 4)}, answer_kind::result, "[]"),
              R"({"id":9007199254740991,"tag":"\"é\u0000","ok":true,"value":[]})");
    EXPECT_EQ(event_script("9f0c", 2, "single-instance", R"({"args":[],"cwd":""})"),
              R"(globalThis.__PELORIN_IPC__?.deliver?.("9f0c",2,"single-instance",{"args":[],"cwd":""}))");
    EXPECT_EQ(event_message("9f0c", 2, "say \"hi\"", R"({"cwd":"C:\\"})"),
              R"({"event":"say \"hi\"","tag":"9f0c","handler":2,"payload":{"cwd":"C:\\"}})");
    // The document's tag is the page's own text: written as a JSON (and so a
    // JavaScript) string, whatever it holds.
    EXPECT_EQ(event_script(std::string("\")\n\0", 4), 1, "e", "null"),
              R"(globalThis.__PELORIN_IPC__?.deliver?.("\")\n\u0000",1,"e",null))");
}

}  // namespace
}  // namespace qmvacc
