// The single-instance mutex and pipe, with names of the test's own.
#include "shell/win32/instance_pipe.h"

#include <gtest/gtest.h>

#include <future>

namespace qmvacc::win32 {
namespace {

instance_names test_names() {
    auto names = names_for_this_user(L"Pelorin-qmvacc-test-" + std::to_wstring(GetCurrentProcessId()));
    EXPECT_TRUE(std::holds_alternative<instance_names>(names));
    return std::get<instance_names>(names);
}

std::unique_ptr<instance_owner> become_first(const instance_names& names) {
    election first = elect_instance(names, {{"qmvacc"}, "C:\\"});
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<instance_owner>>(first));
    return std::move(std::get<std::unique_ptr<instance_owner>>(first));
}

// What a start that does not speak the protocol gets for `bytes`: the
// answer it read, empty when the instance hung up.
std::string raw_exchange(const instance_names& names, const std::string& bytes) {
    unique_handle pipe;
    for (int tries = 0; tries < 100; ++tries) {
        pipe.reset(CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (pipe.get() != INVALID_HANDLE_VALUE) break;
        WaitNamedPipeW(names.pipe.c_str(), 100);
    }
    EXPECT_NE(pipe.get(), INVALID_HANDLE_VALUE);
    DWORD done = 0;
    WriteFile(pipe.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    char answer[8];
    if (!ReadFile(pipe.get(), answer, sizeof(answer), &done, nullptr)) return "";
    return std::string(answer, done);
}

TEST(InstancePipe, NamesCarryTheUsersSid) {
    const instance_names names = test_names();
    ASSERT_EQ(names.user_sid.rfind(L"S-1-", 0), 0u);
    EXPECT_EQ(names.mutex.rfind(L"Local\\Pelorin-qmvacc-test-", 0), 0u);
    EXPECT_NE(names.mutex.find(names.user_sid), std::wstring::npos);
    EXPECT_EQ(names.pipe.rfind(L"\\\\.\\pipe\\", 0), 0u);
    EXPECT_NE(names.pipe.find(names.user_sid), std::wstring::npos);
}

TEST(InstancePipe, TheSecondStartHandsOverAndIsAnsweredAfterTheHandling) {
    const instance_names names = test_names();
    auto first = become_first(names);
    const SingleInstancePayload sent{{"C:\\Program Files\\Pelorin\\qmvacc.exe", "--flag", "中文 \"q\"\t", ""}, "C:\\工作"};
    std::promise<SingleInstancePayload> got;
    auto second = std::async(std::launch::async,
                             [&] { return std::holds_alternative<handed_over>(elect_instance(names, sent)); });
    first->serve([&](SingleInstancePayload message) {
        // The second start is still waiting while the hand-over is handled.
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        got.set_value(std::move(message));
    });
    EXPECT_TRUE(second.get());
    const SingleInstancePayload received = got.get_future().get();
    EXPECT_EQ(received.args, sent.args);
    EXPECT_EQ(received.cwd, sent.cwd);
}

TEST(InstancePipe, OversizedAndMalformedMessagesAreRefusedAndServingGoesOn) {
    const instance_names names = test_names();
    auto first = become_first(names);
    int handled = 0;
    first->serve([&](SingleInstancePayload) { ++handled; });

    std::string oversized = encode_hand_over({{std::string(max_hand_over_bytes, 'a')}, ""});
    std::string short_size = encode_hand_over({{"qmvacc"}, "C:\\"});
    short_size[0] = static_cast<char>(short_size[0] - 1);
    for (const std::string& bytes : {oversized, short_size, std::string("abc")}) {
        EXPECT_EQ(raw_exchange(names, bytes), "") << bytes.size();
    }
    EXPECT_EQ(raw_exchange(names, encode_hand_over({{"qmvacc"}, ""})), "K");
    first.reset();  // waits for the server, so `handled` is settled
    EXPECT_EQ(handled, 1);
    // And an argument list too long to send is not sent.
    auto owner = become_first(names);
    election refused = elect_instance(names, {{std::string(max_hand_over_bytes, 'a')}, ""});
    ASSERT_TRUE(std::holds_alternative<election_error>(refused));
    EXPECT_EQ(std::get<election_error>(refused).text, "argument list too long to hand over");
}

TEST(InstancePipe, AnEndedInstanceLeavesTheNamesFree) {
    const instance_names names = test_names();
    become_first(names).reset();
    EXPECT_NE(become_first(names), nullptr);
}

}  // namespace
}  // namespace qmvacc::win32
