// The single-instance mutex and pipe, with names of the test's own.
#include "shell/win32/instance_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "shell/win32/pipe_client_under_test.h"

namespace qmvacc::win32 {
namespace {

using namespace under_test;

// No client of a test times out, and all of them fit.
constexpr hand_over_limits patient{.deadline = std::chrono::seconds(600), .pending = 16};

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

// A start whose message body is `body` bytes: one argument fills what its
// count and the two lengths leave.
SingleInstancePayload with_body_of(std::size_t body) { return {{std::string(body - 12, 'a')}, ""}; }

// What a start that does not speak the protocol gets for `bytes`: the
// answer it read, empty when the instance hung up.
std::string raw_exchange(const instance_names& names, const std::string& bytes) {
    unique_handle pipe = connect_client(names);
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
    }, patient);
    EXPECT_TRUE(second.get());
    const SingleInstancePayload received = got.get_future().get();
    EXPECT_EQ(received.args, sent.args);
    EXPECT_EQ(received.cwd, sent.cwd);
}

TEST(InstancePipe, OversizedAndMalformedMessagesAreRefusedAndServingGoesOn) {
    const instance_names names = test_names();
    auto first = become_first(names);
    int handled = 0;
    first->serve([&](SingleInstancePayload) { ++handled; }, patient);

    const std::string oversized = encode_hand_over(with_body_of(max_hand_over_bytes + 1));
    // The size says one byte fewer, or one more, than the message holds.
    std::string short_size = encode_hand_over({{"qmvacc"}, "C:\\"});
    short_size[0] = static_cast<char>(short_size[0] - 1);
    std::string long_size = encode_hand_over({{"qmvacc"}, "C:\\"});
    long_size[0] = static_cast<char>(long_size[0] + 1);
    // The size matches, but the folder's length reaches past the end.
    std::string malformed = short_size.substr(0, short_size.size() - 1);
    for (const std::string& bytes : {oversized, short_size, long_size, malformed, std::string("abc")}) {
        EXPECT_EQ(raw_exchange(names, bytes), "") << bytes.size();
    }
    EXPECT_EQ(raw_exchange(names, encode_hand_over({{"qmvacc"}, ""})), "K");
    EXPECT_EQ(raw_exchange(names, encode_hand_over(with_body_of(max_hand_over_bytes))), "K");
    // A second start sends the largest body, and not one byte more.
    EXPECT_TRUE(std::holds_alternative<handed_over>(elect_instance(names, with_body_of(max_hand_over_bytes))));
    election refused = elect_instance(names, with_body_of(max_hand_over_bytes + 1));
    ASSERT_TRUE(std::holds_alternative<election_error>(refused));
    EXPECT_EQ(std::get<election_error>(refused).text, "argument list too long to hand over");
    first.reset();  // waits for the server, so `handled` is settled
    EXPECT_EQ(handled, 3);
}

bool hands_over(const instance_names& names) {
    return std::holds_alternative<handed_over>(elect_instance(names, {{"qmvacc", "--real"}, "C:\\"}));
}

TEST(InstancePipe, IdleAndMalformedClientsHoldUpNoStart) {
    const instance_names names = test_names();
    auto first = become_first(names);
    std::atomic<int> handled = 0;
    first->serve([&](SingleInstancePayload) { ++handled; }, patient);
    std::vector<std::unique_ptr<watched_client>> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<watched_client>(names));
    watched_client malformed(names);
    ASSERT_TRUE(malformed.send("abc"));
    ASSERT_EQ(WaitForSingleObject(malformed.ended(), 20'000), WAIT_OBJECT_0);
    EXPECT_TRUE(malformed.let_go());

    // Long before any of the idle ones times out, a real start is handed over.
    EXPECT_TRUE(hands_over(names));
    EXPECT_EQ(handled, 1);
    for (const auto& client : idle) EXPECT_FALSE(client->let_go());
}

TEST(InstancePipe, AClientThatDoesNotFinishInTimeIsLetGo) {
    const instance_names names = test_names();
    auto first = become_first(names);
    first->serve([](SingleInstancePayload) { ADD_FAILURE() << "handed over"; },
                 {.deadline = std::chrono::milliseconds(50), .pending = 16});
    watched_client idle(names);
    ASSERT_EQ(WaitForSingleObject(idle.ended(), 20'000), WAIT_OBJECT_0);
    EXPECT_TRUE(idle.let_go());
}

TEST(InstancePipe, TooManyWaitingClientsMakeRoomForARealStart) {
    const instance_names names = test_names();
    auto first = become_first(names);
    std::atomic<int> handled = 0;
    first->serve([&](SingleInstancePayload) { ++handled; }, {.deadline = std::chrono::seconds(600), .pending = 2});
    std::vector<std::unique_ptr<watched_client>> waiting;
    // Waits (bounded) until `count` of the waiting clients have been let go.
    const auto let_go = [&](std::size_t count) {
        for (int round = 0; round < 4; ++round) {
            std::vector<HANDLE> open;
            for (const auto& client : waiting) {
                if (!client->let_go()) open.push_back(client->ended());
            }
            if (waiting.size() - open.size() >= count || open.empty()) break;
            WaitForMultipleObjects(static_cast<DWORD>(open.size()), open.data(), FALSE, 20'000);
        }
        return static_cast<std::size_t>(
            std::count_if(waiting.begin(), waiting.end(), [](const auto& client) { return client->let_go(); }));
    };
    // Two may be sending and one instance listens; a third taking that one
    // makes the one of them taken first give way, once all three are taken.
    for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<watched_client>(names));
    EXPECT_EQ(let_go(1), 1u);
    // A fourth, taking the instance freed, came after both that still wait:
    // the one of those two that came first gives way.
    waiting.push_back(std::make_unique<watched_client>(names));
    EXPECT_EQ(let_go(2), 2u);
    // The real start takes the instance freed again: the last of the first
    // three gives way, not the fourth, which has waited less.
    EXPECT_TRUE(hands_over(names));
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(let_go(3), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(waiting[i]->let_go()) << i;
    EXPECT_FALSE(waiting[3]->let_go());
}

// A start is handed over only once the running instance answered it, and
// with the one answer it gives: here the test holds the mutex and the pipe.
TEST(InstancePipe, AStartWithoutTheRightAnswerIsNotHandedOver) {
    const instance_names names = test_names();
    unique_handle mutex(CreateMutexW(nullptr, FALSE, names.mutex.c_str()));
    ASSERT_NE(mutex, nullptr);
    unique_handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Whether a request begun on the stand-in's pipe succeeded, waiting for it at most 10 s.
    const auto finished = [&](HANDLE pipe, OVERLAPPED& request, BOOL began) {
        if (began || GetLastError() == ERROR_PIPE_CONNECTED) return true;
        if (GetLastError() != ERROR_IO_PENDING) return false;
        if (WaitForSingleObject(event.get(), 10'000) != WAIT_OBJECT_0) CancelIoEx(pipe, &request);
        DWORD bytes = 0;
        return GetOverlappedResult(pipe, &request, &bytes, TRUE) != FALSE;
    };
    for (const std::string answer : {"X", ""}) {
        unique_handle pipe(CreateNamedPipeW(names.pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 64 * 1024, 0, nullptr));
        ASSERT_NE(pipe.get(), INVALID_HANDLE_VALUE);
        auto start = std::async(std::launch::async, [&] { return elect_instance(names, {{"qmvacc"}, "C:\\"}); });
        OVERLAPPED request{};
        request.hEvent = event.get();
        ASSERT_TRUE(finished(pipe.get(), request, ConnectNamedPipe(pipe.get(), &request)));
        char message[64];
        ASSERT_TRUE(finished(pipe.get(), request, ReadFile(pipe.get(), message, sizeof(message), nullptr, &request)));
        ASSERT_TRUE(finished(pipe.get(), request,
                             WriteFile(pipe.get(), answer.data(), static_cast<DWORD>(answer.size()), nullptr, &request)));
        const election result = start.get();
        ASSERT_TRUE(std::holds_alternative<election_error>(result)) << answer;
        EXPECT_EQ(std::get<election_error>(result).text, "the running instance did not take the hand-over") << answer;
    }
}

TEST(InstancePipe, AnEndedInstanceLeavesTheNamesFree) {
    const instance_names names = test_names();
    become_first(names).reset();
    EXPECT_NE(become_first(names), nullptr);
}

}  // namespace
}  // namespace qmvacc::win32
