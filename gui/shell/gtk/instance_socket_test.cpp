#include "shell/gtk/instance_socket.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "shell/hand_over_wire.h"

namespace qmvacc::gtk {
namespace {

using namespace std::chrono_literals;

// No client of a test times out, and all of them fit.
constexpr hand_over_limits patient{.deadline = 600s, .pending = 16};

// Runs the main loop until `done`, for at most `guard`; whether it came.
template <class Done>
bool loop_until(Done done, std::chrono::seconds guard = 20s) {
    bool timed_out = false;
    GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(guard.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, nullptr);
    while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return done();
}

// A second start on a thread of its own; it wakes the main loop once its
// result is in.
class second_start {
public:
    second_start(std::string path, SingleInstancePayload mine)
        : thread_([this, path = std::move(path), mine = std::move(mine)] {
              result_.set_value(elect_instance(path, mine));
              g_main_context_wakeup(nullptr);
          }) {}
    ~second_start() { thread_.join(); }
    bool ready() const { return future_.wait_for(0s) == std::future_status::ready; }
    bool handed_over_to_us() { return std::holds_alternative<handed_over>(future_.get()); }
    // Why it did not hand over; empty when it did.
    std::string refusal() {
        const election result = future_.get();
        const auto* error = std::get_if<election_error>(&result);
        return error != nullptr ? error->text : "";
    }

private:
    std::promise<election> result_;
    std::future<election> future_ = result_.get_future();
    std::thread thread_;
};

// A client that does not speak for a start: connected, it sends what it is told.
unique_fd connect_client(const std::string& path, std::string_view bytes = {}) {
    unique_fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    if (!bytes.empty()) {
        EXPECT_EQ(::send(client.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    return client;
}

// A start whose message body is `body` bytes: one argument fills what its
// count and the two lengths leave.
SingleInstancePayload with_body_of(std::size_t body) { return {{std::string(body - 12, 'a')}, ""}; }

// Whether the instance has closed its end; an answer byte is not a close.
bool closed_by_instance(int client) {
    char byte;
    return ::recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

class InstanceSocket : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qmvacc-instance-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/pelorin-qmvacc.sock";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::unique_ptr<instance_listener> become_first() {
        election first = elect_instance(path_, {{"qmvacc"}, "/"});
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<instance_listener>>(first));
        return std::move(std::get<std::unique_ptr<instance_listener>>(first));
    }

    std::string folder_;
    std::string path_;
};

TEST_F(InstanceSocket, TheSecondStartHandsOverAndIsAnsweredAfterTheHandling) {
    auto first = become_first();
    struct stat info{};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const SingleInstancePayload sent{{"/opt/qmvacc", "--flag", "中文 \"q\"\t", ""}, "/home/u/工作"};
    second_start second(path_, sent);
    std::optional<SingleInstancePayload> got;
    first->serve([&](SingleInstancePayload message) {
        // The second start is still waiting while the hand-over is handled.
        EXPECT_FALSE(second.ready());
        got = std::move(message);
    }, patient);
    ASSERT_TRUE(loop_until([&] { return second.ready(); }));
    EXPECT_TRUE(second.handed_over_to_us());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, sent.args);
    EXPECT_EQ(got->cwd, sent.cwd);
}

TEST_F(InstanceSocket, IdleSlowAndMalformedClientsHoldUpNoStart) {
    auto first = become_first();
    int handled = 0;
    first->serve([&](SingleInstancePayload) { ++handled; }, patient);
    const std::string message = encode_hand_over({{"qmvacc"}, "/"});
    std::vector<unique_fd> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(connect_client(path_));  // idle
    waiting.push_back(connect_client(path_, message.substr(0, 2)));        // slow: half its size
    waiting.push_back(connect_client(path_, message.substr(0, message.size() - 1)));  // one byte short
    // Whole, but its body announces four thousand million arguments.
    unique_fd malformed = connect_client(path_, std::string("\x04\0\0\0abcd", 8));

    // Long before any of them times out, a real start is handed over.
    second_start second(path_, {{"qmvacc", "--real"}, "/"});
    ASSERT_TRUE(loop_until([&] { return second.ready() && closed_by_instance(malformed.get()); }));
    EXPECT_TRUE(second.handed_over_to_us());
    EXPECT_EQ(handled, 1);
    for (const unique_fd& client : waiting) EXPECT_FALSE(closed_by_instance(client.get()));
}

TEST_F(InstanceSocket, AClientThatDoesNotFinishInTimeIsClosed) {
    auto first = become_first();
    first->serve([](SingleInstancePayload) { ADD_FAILURE() << "handed over"; }, {.deadline = 50ms, .pending = 16});
    unique_fd idle = connect_client(path_);
    unique_fd slow = connect_client(path_, encode_hand_over({{"qmvacc"}, "/"}).substr(0, 9));
    EXPECT_TRUE(loop_until([&] { return closed_by_instance(idle.get()) && closed_by_instance(slow.get()); }));
}

TEST_F(InstanceSocket, OversizedAndMalformedMessagesAreClosedUnansweredAndServingGoesOn) {
    auto first = become_first();
    std::vector<SingleInstancePayload> handled;
    first->serve([&](SingleInstancePayload message) { handled.push_back(std::move(message)); }, patient);
    const std::string too_long = encode_hand_over(with_body_of(max_hand_over_bytes + 1));
    std::string truncated = encode_hand_over({{"qmvacc"}, "/"});
    truncated[0] = static_cast<char>(truncated[0] - 1);  // the size says one byte fewer
    truncated.pop_back();
    // Refused on its size alone, before any of its body arrives.
    for (const std::string& bytes : {too_long.substr(0, hand_over_size_bytes), truncated}) {
        unique_fd client = connect_client(path_, bytes);
        EXPECT_TRUE(loop_until([&] { return closed_by_instance(client.get()); })) << bytes.size();
    }
    // Nor does a second start send a body one byte over the limit.
    second_start over(path_, with_body_of(max_hand_over_bytes + 1));
    ASSERT_TRUE(loop_until([&] { return over.ready(); }));
    EXPECT_EQ(over.refusal(), "argument list too long to hand over");
    EXPECT_EQ(handled.size(), 0u);
    // Closed part-way through its message.
    { unique_fd gone = connect_client(path_, truncated.substr(0, 6)); }
    // The largest body is handed over whole.
    second_start largest(path_, with_body_of(max_hand_over_bytes));
    ASSERT_TRUE(loop_until([&] { return largest.ready(); }));
    EXPECT_TRUE(largest.handed_over_to_us());
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].args, with_body_of(max_hand_over_bytes).args);
    // Bytes behind a whole message in the same write are not read as part of it.
    const SingleInstancePayload announced{{"qmvacc", "--more"}, "/"};
    unique_fd more = connect_client(path_, encode_hand_over(announced) + "behind");
    ASSERT_TRUE(loop_until([&] { return handled.size() == 2; }));
    EXPECT_EQ(handled[1].args, announced.args);
    EXPECT_EQ(handled[1].cwd, announced.cwd);
    char answer = 0;
    EXPECT_EQ(::recv(more.get(), &answer, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(answer, hand_over_answer);
}

TEST_F(InstanceSocket, TheOldestOfTooManyWaitingClientsGivesWay) {
    auto first = become_first();
    int handled = 0;
    first->serve([&](SingleInstancePayload) { ++handled; }, {.deadline = 600s, .pending = 2});
    unique_fd oldest = connect_client(path_);
    unique_fd older = connect_client(path_);
    unique_fd newest = connect_client(path_);
    ASSERT_TRUE(loop_until([&] { return closed_by_instance(oldest.get()); }));
    EXPECT_FALSE(closed_by_instance(older.get()));
    EXPECT_FALSE(closed_by_instance(newest.get()));
    // A real start still gets through, at the cost of the next oldest.
    second_start second(path_, {{"qmvacc"}, ""});
    ASSERT_TRUE(loop_until([&] { return second.ready(); }));
    EXPECT_TRUE(second.handed_over_to_us());
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(closed_by_instance(older.get()));
}

TEST_F(InstanceSocket, AnotherUsersStartIsClosedUnanswered) {
    if (::geteuid() != 0) {
        if (std::getenv("CI") != nullptr) FAIL() << "needs root to connect as another user";
        GTEST_SKIP() << "needs root to connect as another user";
    }
    auto first = become_first();
    bool handled = false;
    first->serve([&](SingleInstancePayload) { handled = true; }, patient);
    // Open the socket to everyone, so that only the peer check is left.
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    const std::string message = encode_hand_over({{"qmvacc", "--foreign"}, "/"});
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);

    // The child's status: 0 closed unanswered, 1 answered, 2 could not
    // connect or send. The instance may close the connection before the
    // child's send: that send fails (with EPIPE rather than SIGPIPE) and
    // counts as closed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(2);
        if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
            ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 2);
        }
        char answer;
        ::_exit(::recv(fd, &answer, 1, 0) == 1 ? 1 : 0);
    }
    std::optional<int> status;
    g_child_watch_add(
        child, [](GPid, gint wait_status, gpointer into) { *static_cast<std::optional<int>*>(into) = wait_status; },
        &status);
    ASSERT_TRUE(loop_until([&] { return status.has_value(); }));
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_FALSE(handled);
}

// A start is handed over only once the running instance answered it, and
// with the one answer it gives: here the test's own listener stands in.
TEST_F(InstanceSocket, AStartWithoutTheRightAnswerIsNotHandedOver) {
    unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    const std::string message = encode_hand_over({{"qmvacc"}, "/"});
    for (const std::string answer : {"X", ""}) {
        second_start second(path_, {{"qmvacc"}, "/"});
        pollfd incoming{listener.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&incoming, 1, 10'000), 1);
        unique_fd peer(::accept(listener.get(), nullptr, nullptr));
        const timeval patience{10, 0};
        ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        std::string received(message.size(), '\0');
        ASSERT_EQ(::recv(peer.get(), received.data(), received.size(), MSG_WAITALL), static_cast<ssize_t>(message.size()));
        ASSERT_EQ(::send(peer.get(), answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
        peer.reset();  // closed: nothing more comes
        ASSERT_TRUE(loop_until([&] { return second.ready(); }));
        EXPECT_EQ(second.refusal(), "the running instance did not take the hand-over") << answer;
    }
}

// The socket's path fills the address's field, its terminating zero included.
TEST_F(InstanceSocket, APathTooLongForTheAddressIsRefused) {
    const std::size_t field = sizeof(sockaddr_un{}.sun_path);
    const std::string longest = folder_ + "/" + std::string(field - 2 - folder_.size(), 's');
    ASSERT_EQ(longest.size(), field - 1);
    election fits = elect_instance(longest, {{"qmvacc"}, "/"});
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<instance_listener>>(fits));
    election too_long = elect_instance(longest + "s", {{"qmvacc"}, "/"});
    ASSERT_TRUE(std::holds_alternative<election_error>(too_long));
    EXPECT_EQ(std::get<election_error>(too_long).text, "socket path too long: " + longest + "s");
}

TEST_F(InstanceSocket, ASocketLeftByADeadInstanceIsTakenOver) {
    { auto gone = become_first(); }
    ASSERT_TRUE(std::filesystem::exists(path_));
    auto again = become_first();
    EXPECT_NE(again, nullptr);
}

TEST(InstanceSocketPath, UsesTheRuntimeFolder) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    std::string old = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(instance_socket_path(), "/run/user/4242/pelorin-qmvacc.sock");
    if (saved) ::setenv("XDG_RUNTIME_DIR", old.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

// Without a runtime folder (none, or a relative one) the socket goes into a
// 0700 folder of the user's own in /tmp; one under that name that is not a
// folder, is open to others or belongs to someone else is not used. Checked
// in a child with a /tmp of its own, so the real program's folder is never
// touched.
TEST(InstanceSocketPath, OtherwiseAFolderOfItsOwnInTmp) {
    if (::geteuid() != 0) {
        if (std::getenv("CI") != nullptr) FAIL() << "needs root for a /tmp of its own";
        GTEST_SKIP() << "needs root for a /tmp of its own";
    }
    // The child's status: 0, 1 when it cannot have a /tmp of its own, or
    // the first step that went wrong.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0) {
            ::_exit(1);
        }
        const std::string folder = "/tmp/pelorin-qmvacc-" + std::to_string(::getuid());
        ::setenv("XDG_RUNTIME_DIR", "run/user", 1);
        if (instance_socket_path() != folder + "/pelorin-qmvacc.sock") ::_exit(2);
        struct stat info{};
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 0777) != 0700) ::_exit(3);
        ::unsetenv("XDG_RUNTIME_DIR");
        if (instance_socket_path() != folder + "/pelorin-qmvacc.sock") ::_exit(4);
        if (::chmod(folder.c_str(), 0750) != 0 || instance_socket_path()) ::_exit(5);
        if (::chmod(folder.c_str(), 0700) != 0 || ::chown(folder.c_str(), 65534, 65534) != 0 || instance_socket_path()) {
            ::_exit(6);
        }
        // A link to a folder that would pass, which someone else could move.
        if (::rmdir(folder.c_str()) != 0 || ::mkdir("/tmp/elsewhere", 0700) != 0 ||
            ::symlink("/tmp/elsewhere", folder.c_str()) != 0 || instance_socket_path()) {
            ::_exit(7);
        }
        if (::unlink(folder.c_str()) != 0 || ::close(::open(folder.c_str(), O_CREAT | O_WRONLY, 0700)) != 0 ||
            instance_socket_path()) {
            ::_exit(8);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 1) {
        if (std::getenv("CI") != nullptr) FAIL() << "cannot mount a /tmp of its own";
        GTEST_SKIP() << "cannot mount a /tmp of its own";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qmvacc::gtk
