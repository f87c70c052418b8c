#include "shell/gtk/instance_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "shell/hand_over_wire.h"
#include <filesystem>
#include <future>

namespace qmvacc::gtk {
namespace {

class InstanceSocket : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qmvacc-instance-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/pelorin-qmvacc.sock";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    instance_listener become_first() {
        election first = elect_instance(path_, {{"qmvacc"}, "/"});
        EXPECT_TRUE(std::holds_alternative<instance_listener>(first));
        return std::move(std::get<instance_listener>(first));
    }

    std::string folder_;
    std::string path_;
};

TEST_F(InstanceSocket, TheSecondStartHandsOverAndIsAnsweredAfterTheHandling) {
    instance_listener first = become_first();
    struct stat info{};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const SingleInstancePayload sent{{"/opt/qmvacc", "--flag", "中文 \"q\"\t", ""}, "/home/u/工作"};
    auto second = std::async(std::launch::async, [&] { return elect_instance(path_, sent); });
    std::optional<SingleInstancePayload> got;
    ASSERT_TRUE(first.accept_one([&](SingleInstancePayload message) {
        // The second start is still waiting while the hand-over is handled.
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        got = std::move(message);
    }));
    EXPECT_TRUE(std::holds_alternative<handed_over>(second.get()));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, sent.args);
    EXPECT_EQ(got->cwd, sent.cwd);
}

TEST_F(InstanceSocket, ASocketLeftByADeadInstanceIsTakenOver) {
    { instance_listener gone = become_first(); }
    ASSERT_TRUE(std::filesystem::exists(path_));
    instance_listener again = become_first();
    EXPECT_GE(again.fd(), 0);
}

TEST_F(InstanceSocket, OversizedAndMalformedMessagesAreRefusedAndTheListenerGoesOn) {
    instance_listener first = become_first();
    std::string too_long = encode_hand_over({{std::string(max_hand_over_bytes, 'a')}, ""});
    std::string truncated = encode_hand_over({{"qmvacc"}, "/"});
    truncated[0] = static_cast<char>(truncated[0] - 1);  // the size says one byte fewer
    truncated.pop_back();
    for (const std::string& bytes : {too_long.substr(0, 4), truncated}) {
        int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::send(client, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        bool handled = false;
        EXPECT_FALSE(first.accept_one([&](SingleInstancePayload) { handled = true; }));
        EXPECT_FALSE(handled);
        ::close(client);
    }
    auto second = std::async(std::launch::async, [&] { return elect_instance(path_, {{"qmvacc"}, ""}); });
    EXPECT_TRUE(first.accept_one([](SingleInstancePayload) {}));
    EXPECT_TRUE(std::holds_alternative<handed_over>(second.get()));
}

TEST(InstanceSocketPath, UsesTheRuntimeFolder) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    std::string old = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(instance_socket_path(), "/run/user/4242/pelorin-qmvacc.sock");
    if (saved) ::setenv("XDG_RUNTIME_DIR", old.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace qmvacc::gtk
