#include "owner/owner_lookup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/platform.h"
#include "net_namespace.h"
#include "owner/table_fetch.h"
#include "runtime/tick_clock.h"
#include "testing/address_text.h"
#include "testing/manual_clock.h"
#include "testing/fake_owner_tables.h"
#include "testing/socket_owner_child.h"

namespace vqb {
namespace {

class OwnerLookup : public testing::Test {
protected:
    void SetUp() override {
        set_owner_tables(&tables);
        manual_now_ms = 1'000'000;
        set_tick_source(&manual_now);
        pid_cache_clear();
        process_name_cache_clear();
    }
    void TearDown() override {
        set_owner_tables(nullptr);
        set_tick_source(nullptr);
        pid_cache_clear();
        process_name_cache_clear();
    }
    std::string path_of(uint32_t pid) {
        std::array<char, 1024> out{};
        return get_process_path(pid, out) ? std::string(out.data()) : std::string("(none)");
    }
    fake_owner_tables tables;
    const uint32_t local = ipv4_of("192.168.1.2");
};

TEST_F(OwnerLookup, LiveSocketsWinOverClosedConnectionRows) {
    tables.tcp4 = {{local, 5000, 0}, {local, 5001, 11}, {local, 5000, 22}};
    EXPECT_EQ(lookup_pid_tcp4(local, 5000), 22u);
    tables.tcp6 = {{ipv6_of("fd00::2"), 5001, 44}, {ipv6_of("fd00::2"), 5000, 0}, {ipv6_of("fd00::2"), 5000, 33}};
    EXPECT_EQ(lookup_pid_tcp6(ipv6_of("fd00::2").data(), 5000), 33u);
    EXPECT_EQ(lookup_pid_tcp6(ipv6_of("fd00::3").data(), 5000), 0u);
}

TEST_F(OwnerLookup, DatagramSocketsBoundToAnyAddressOwnTheirPort) {
    tables.udp4 = {{0, 5000, 7}, {ipv4_of("10.0.0.1"), 5000, 8}};
    EXPECT_EQ(lookup_pid_udp4(local, 5000), 7u);
    EXPECT_EQ(lookup_pid_udp4(ipv4_of("10.0.0.1"), 5000), 8u);  // the exact row first
    EXPECT_EQ(lookup_pid_udp4(local, 5001), 0u);
    tables.tcp4 = {{0, 5000, 7}};
    EXPECT_EQ(lookup_pid_tcp4(local, 5000), 0u);  // TCP rows never fall back
    tables.udp6 = {{ipv6_of("::"), 6000, 9}};
    EXPECT_EQ(lookup_pid_udp6(ipv6_of("fd00::2").data(), 6000), 9u);
    tables.tcp6 = {{ipv6_of("::"), 6000, 9}};
    EXPECT_EQ(lookup_pid_tcp6(ipv6_of("fd00::2").data(), 6000), 0u);
}

TEST_F(OwnerLookup, Ipv4OwnersAreCachedForThirtySeconds) {
    tables.tcp4 = {{local, 5000, 42}};
    EXPECT_EQ(lookup_pid_tcp4(local, 5000), 42u);
    EXPECT_EQ(tables.table_fetches, 1);
    tables.tcp4.clear();
    manual_now_ms += 29999;
    EXPECT_EQ(lookup_pid_tcp4(local, 5000), 42u);
    EXPECT_EQ(lookup_pid_udp4(local, 5000), 0u);  // cached per protocol
    EXPECT_EQ(tables.table_fetches, 2);
    manual_now_ms += 1;
    EXPECT_EQ(pid_cache_get(local, 5000, transport::tcp), 0u);
    EXPECT_EQ(lookup_pid_tcp4(local, 5000), 0u);
    EXPECT_EQ(tables.table_fetches, 3);
    // Only owners are cached, and IPv6 not at all.
    EXPECT_EQ(lookup_pid_tcp4(local, 5000), 0u);
    EXPECT_EQ(tables.table_fetches, 4);
}

TEST_F(OwnerLookup, SweepDropsEntriesOlderThanTheAgeGiven) {
    pid_cache_put(local, 1, 5, transport::udp);
    manual_now_ms += 10000;
    pid_cache_put(local, 2, 6, transport::udp);
    pid_cache_sweep(10000);
    EXPECT_EQ(pid_cache_get(local, 1, transport::udp), 5u);
    manual_now_ms += 1;
    pid_cache_sweep(10000);
    EXPECT_EQ(pid_cache_get(local, 1, transport::udp), 0u);
    EXPECT_EQ(pid_cache_get(local, 2, transport::udp), 6u);
    pid_cache_put(local, 2, 7, transport::udp);  // an update replaces the id
    EXPECT_EQ(pid_cache_get(local, 2, transport::udp), 7u);
}

// A table that changes while it is sized or read, as a busy machine's does:
// before each call of the query the table may gain a row, or outgrow (by
// half) the room the read leaves for growth (a quarter); or the call fails the
// way a table changed during the system's own read fails (Wine's
// ERROR_OUTOFMEMORY, Windows' STATUS_UNSUCCESSFUL). The size is asked anew
// after a failure; a table that never settles is given up after a bounded
// number of calls.
TEST(TableFetch, AsksAgainWhileTheTableChangesAroundOrDuringItsRead) {
    enum class call { steady, gains_a_row, outgrows, fails };
    constexpr uint32_t wine_changed_during_read = 14;               // ERROR_OUTOFMEMORY
    constexpr uint32_t windows_changed_during_read = 0xC0000001u;  // STATUS_UNSUCCESSFUL
    const auto every_call = [](call c) { return std::vector<call>(table_fetch_attempts, c); };
    struct {
        const char* name;
        std::vector<call> calls;  // what each call meets; steady after the last
        uint32_t failure;
        int calls_made;  // 0: given up
        uint32_t rows_read;
    } const cases[] = {
        {"steady", {}, 0, 2, 8},
        {"a row added before the read fits", {call::steady, call::gains_a_row}, 0, 2, 9},
        {"outgrows the room before two reads", {call::steady, call::outgrows, call::outgrows}, 0, 4, 18},
        {"size query fails", {call::fails}, wine_changed_during_read, 3, 8},
        {"read fails", {call::steady, call::fails}, windows_changed_during_read, 4, 8},
        {"read fails after outgrowing", {call::steady, call::outgrows, call::fails, call::outgrows},
         wine_changed_during_read, 5, 18},
        {"never stops outgrowing", every_call(call::outgrows), 0, 0, 0},
        {"never stops failing", every_call(call::fails), wine_changed_during_read, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t rows = 8;  // 4 bytes each
        int calls = 0;
        void* table = fetch_growing_table([&](void* buffer, uint32_t* size) -> uint32_t {
            const size_t index = static_cast<size_t>(calls++);
            const call now = index < c.calls.size() ? c.calls[index] : call::steady;
            if (now == call::fails) return c.failure;
            if (now == call::gains_a_row) rows += 1;
            if (now == call::outgrows) rows += rows / 2;
            if (buffer == nullptr || *size < rows * 4) {
                *size = rows * 4;
                return table_status_too_small;
            }
            std::memcpy(buffer, &rows, 4);
            return table_status_ok;
        });
        if (c.calls_made == 0) {
            EXPECT_EQ(table, nullptr);
            EXPECT_EQ(calls, table_fetch_attempts);
        } else if (table == nullptr) {
            ADD_FAILURE() << "given up after " << calls << " calls";
        } else {
            EXPECT_EQ(calls, c.calls_made);
            EXPECT_EQ(*static_cast<uint32_t*>(table), c.rows_read);
        }
        std::free(table);
    }
}

// An owner stored after the reader or the sweep read the clock is fresh.
TEST_F(OwnerLookup, AnOwnerStampedAfterTheClockWasReadIsFresh) {
    const uint64_t read_at = manual_now_ms;
    manual_now_ms += 3;
    pid_cache_put(local, 3, 8, transport::tcp);
    manual_now_ms = read_at;
    pid_cache_sweep(10000);
    EXPECT_EQ(pid_cache_get(local, 3, transport::tcp), 8u);
}

TEST_F(OwnerLookup, ImagePathsAreCachedForTwoMinutes) {
    tables.paths[77] = "C:\\Apps\\app.exe";
    EXPECT_EQ(path_of(4), "System");
    EXPECT_EQ(path_of(0), "(none)");
    EXPECT_EQ(tables.path_queries, 0);
    EXPECT_EQ(path_of(77), "C:\\Apps\\app.exe");
    tables.paths[77] = "C:\\Apps\\new.exe";  // the id was reused
    manual_now_ms += 119999;
    EXPECT_EQ(path_of(77), "C:\\Apps\\app.exe");
    EXPECT_EQ(tables.path_queries, 1);
    manual_now_ms += 1;
    EXPECT_EQ(path_of(77), "C:\\Apps\\new.exe");
    EXPECT_EQ(tables.path_queries, 2);
    process_name_cache_clear();
    tables.paths.erase(77);
    EXPECT_EQ(path_of(77), "(none)");
}

// A child bound to a TCP port on 127.0.0.1 and a UDP port on 0.0.0.0, and for
// IPv6 to a TCP port on ::1 and a UDP port on ::, found through the kernel's
// tables. The tables are read in a network namespace of the test's own (the
// child inherits it), so no socket of the host's can be taken for the child's.
TEST(OwnerLookupLinux, FindsAHelperProcessByItsPorts) {
    std::string refusal;
    if (!enter_private_network_namespace(&refusal)) {
        if (std::getenv("CI")) FAIL() << "no private network namespace: " << refusal;
        GTEST_SKIP() << "no private network namespace: " << refusal;
    }
    set_tick_source(nullptr);
    const socket_owner_child child;
    ASSERT_TRUE(child.ready());
    const socket_owner_child::bound_ports& p = child.ports();
    const auto owner = static_cast<uint32_t>(child.pid());

    const uint32_t loopback = ipv4_of("127.0.0.1");
    EXPECT_EQ(lookup_pid_tcp4(loopback, p.tcp4), owner);
    EXPECT_EQ(lookup_pid_udp4(ipv4_of("127.0.0.9"), p.udp4), owner);
    EXPECT_EQ(lookup_pid_tcp4(loopback, p.udp4), 0u);
    const ip_address loopback6 = ipv6_of("::1");
    EXPECT_EQ(lookup_pid_tcp6(loopback6.data(), p.tcp6), owner);
    EXPECT_EQ(lookup_pid_tcp6(ipv6_of("::2").data(), p.tcp6), 0u);
    EXPECT_EQ(lookup_pid_udp6(ipv6_of("2001:db8::9").data(), p.udp6), owner);
    EXPECT_EQ(lookup_pid_tcp6(loopback6.data(), p.udp6), 0u);
    std::array<char, 1024> path{};
    ASSERT_TRUE(get_process_path(owner, path));
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_STREQ(path.data(), self);  // the child runs this test's program

    pid_cache_clear();
    process_name_cache_clear();
}

// A program whose image path has 1023 bytes is named (the field holds 1024
// with the terminating zero); one whose path has 1024 bytes has no path,
// as on Windows a path too long for its buffer has none.
TEST(OwnerLookupLinux, AnImagePathLongerThanItsFieldIsNone) {
    namespace fs = std::filesystem;
    const fs::path program = "/bin/sleep";
    char base_template[] = "/tmp/vqb_long_image_XXXXXX";
    ASSERT_NE(mkdtemp(base_template), nullptr);
    const std::string base = base_template;
    for (const size_t length : {1023u, 1024u}) {
        SCOPED_TRACE(length);
        std::string path = base + "/" + std::to_string(length);
        while (length - path.size() > 201) path += "/" + std::string(200, 'd');
        fs::create_directories(path);
        path += "/" + std::string(length - path.size() - 1, 'x');
        ASSERT_EQ(path.size(), length);
        std::error_code copied;
        fs::copy_file(program, path, copied);
        ASSERT_FALSE(copied) << program << " could not be copied: " << copied.message();
        // The child's end of the pipe closes when the program takes its place.
        int exec_pipe[2];
        ASSERT_EQ(pipe2(exec_pipe, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl(path.c_str(), "sleep", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(exec_pipe[1]);
        char byte;
        ASSERT_EQ(read(exec_pipe[0], &byte, 1), 0);
        close(exec_pipe[0]);
        std::array<char, 1024> out{};
        const bool named = get_process_path(static_cast<uint32_t>(child), out);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        process_name_cache_clear();
        if (length < out.size()) {
            EXPECT_TRUE(named);
            EXPECT_EQ(std::string(out.data()), path);
        } else {
            EXPECT_FALSE(named);
        }
    }
    fs::remove_all(base);
}

}  // namespace
}  // namespace vqb
