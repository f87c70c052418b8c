#include "control/lifecycle.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "divert/driver_service_standin.h"
#include "divert/memory_driver.h"
#include "dns/dns_cache.h"
#include "dns/dns_hooks.h"
#include "dns/dns_observe.h"
#include "engine/connection_table.h"
#include "engine/packet_loop.h"
#include "engine/report_list.h"
#include "engine/verdict_sets.h"
#include "owner/owner_lookup.h"
#include "policy/route_decision.h"
#include "policy/rule_list.h"
#include "runtime/locks.h"
#include "runtime/run_state.h"
#include "runtime/worker_thread.h"
#include "testing/captured_address.h"
#include "testing/fake_owner_tables.h"
#include "testing/packet_builder.h"
#include "testing/proxy_config_ids.h"
#include "testing/test_log_capture.h"
#include "vq_bridge_core.h"

// Start binds the relays' fixed ports: every case runs in a network namespace of its own.
#include "private_network_test_env.h"

namespace vqb {
namespace {

using std::chrono::milliseconds;

class Lifecycle : public testing::Test {
protected:
    void SetUp() override {
        library_load();
        set_divert_driver(&driver);
        set_driver_service(&service);
    }
    void TearDown() override {
        set_lifecycle_faults({});
        VQBridge_Stop();
        // A worker a test left running must not outlive the driver it uses.
        EXPECT_TRUE(wait_until_no_live_workers(milliseconds(20000)));
        VQBridge_SetConnectionCallback(nullptr);
        set_owner_tables(nullptr);
        free_all_rules();
        delete_every_proxy_config();
        set_divert_driver(nullptr);
        set_driver_service(nullptr);
    }
    // The lines of Start and Stop themselves, without those of the relays,
    // whose threads log as they come up.
    static std::vector<std::string> lifecycle_lines() {
        std::vector<std::string> kept;
        for (const std::string& line : log_capture::lines())
            if (line.rfind("Local proxy", 0) != 0 && line.rfind("UDP relay", 0) != 0 && line.rfind("UDP ASSOCIATE", 0) != 0)
                kept.push_back(line);
        return kept;
    }
    static size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == line) return i;
        return lines.size();
    }

    log_capture log;
    memory_driver driver;
    recording_driver_service service;
    fake_owner_tables tables;
};

TEST_F(Lifecycle, StartOpensTheDriverAndLogsItsSummaryInOrder) {
    const uint32_t config = VQBridge_AddProxyConfig(1, "127.0.0.1", 11500);
    const uint32_t proxy_rule = VQBridge_AddRule("app.exe", "*", "*", 2, 0, config);
    VQBridge_AddRule("*", "*", "53", 1, 1, 0);
    const uint32_t block_rule = VQBridge_AddRule("game.exe", "*", "*", 2, 2, 0);
    VQBridge_DisableRule(block_rule);  // still listed
    VQBridge_SetBlockStun(1, "app.exe");
    VQBridge_SetBlockDoh("1.1.1.1;8.8.8.8", "app.exe");
    VQBridge_SetCaptureLoopback(0);
    log_capture::clear();

    ASSERT_EQ(VQBridge_Start(), 1);
    EXPECT_TRUE(is_running());
    const std::vector<std::string> expected = {
        "Ravenlink started",
        "WinDivert loopback filter: off",
        "STUN block: on (processes: app.exe; whitelist exempt)",
        "DoH block: on (processes: app.exe; TCP/UDP 443 -> 1.1.1.1;8.8.8.8; whitelist exempt)",
        "Local relay: localhost:34010",
        "Proxy config ID " + std::to_string(config) + ": socks5://127.0.0.1:11500",
        "Rule: app.exe -> PROXY",
        "Rule: * -> DIRECT",
        "Rule: game.exe -> BLOCK",
    };
    EXPECT_EQ(lifecycle_lines(), expected);

    const auto opens = driver.opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].layer, divert_layer::network);
    EXPECT_EQ(opens[0].priority, 123);
    EXPECT_EQ(opens[0].flags, 0u);
    EXPECT_EQ(opens[0].filter.find("loopback"), std::string::npos);
    EXPECT_EQ(driver.param(divert_param::queue_length), 16384u);
    EXPECT_EQ(driver.param(divert_param::queue_time), 2000u);
    EXPECT_EQ(driver.param(divert_param::queue_size), 33553920u);
    EXPECT_EQ(VQBridge_GetLastStartError(), 0u);

    // Running: the settings and tables stay usable; a second start changes nothing.
    VQBridge_SetCaptureLoopback(1);
    EXPECT_EQ(VQBridge_Start(), 0);
    EXPECT_EQ(driver.opens().size(), 1u);
    EXPECT_EQ(VQBridge_GetLastStartError(), 0u);
    EXPECT_TRUE(is_running());
    EXPECT_EQ(VQBridge_GetRulePosition(proxy_rule), 1u);

    log_capture::clear();
    EXPECT_EQ(VQBridge_Stop(), 1);
    EXPECT_FALSE(is_running());
    EXPECT_EQ(log_capture::lines(), std::vector<std::string>{"Ravenlink stopped"});
    EXPECT_EQ(driver.open_handle_count(), 0u);
    EXPECT_EQ(service.requests(), 1);
    EXPECT_EQ(service.last_name(), "vq_redir");

    // The loopback setting is read at the next start.
    ASSERT_EQ(VQBridge_Start(), 1);
    const std::string filter = driver.opens().back().filter;
    size_t loopback_clauses = 0;
    for (size_t at = filter.find("loopback or "); at != std::string::npos; at = filter.find("loopback or ", at + 1))
        ++loopback_clauses;
    EXPECT_EQ(loopback_clauses, 4u);
}

TEST_F(Lifecycle, StartFailsWhenTheRelayPortIsTaken) {
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(34010);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    log_capture::clear();
    EXPECT_EQ(VQBridge_Start(), 0);
    EXPECT_FALSE(is_running());
    EXPECT_TRUE(driver.opens().empty());
    EXPECT_TRUE(log_capture::has("Bind failed (" + std::to_string(EADDRINUSE) + ")"));
    EXPECT_TRUE(log_capture::has("Cannot start: the local relay port 34010 cannot be bound"));
    EXPECT_FALSE(log_capture::has("Ravenlink started"));
    close(taken);
    EXPECT_EQ(VQBridge_Start(), 1);  // free again: the next start succeeds
}

TEST_F(Lifecycle, EmptyTablesAreNamedInTheSummary) {
    ASSERT_EQ(VQBridge_Start(), 1);
    const auto lines = lifecycle_lines();
    const size_t relay = index_of(lines, "Local relay: localhost:34010");
    const size_t no_proxies = index_of(lines, "Warning: No proxy configs configured");
    const size_t no_rules = index_of(lines, "No rules configured - all traffic will be direct");
    EXPECT_LT(relay, no_proxies);
    EXPECT_LT(no_proxies, no_rules);
    EXPECT_LT(no_rules, lines.size());
    EXPECT_TRUE(log_capture::has("WinDivert loopback filter: on"));
}

TEST_F(Lifecycle, FailedDriverOpenRecordsWhetherARetryCanHelp) {
    struct {
        uint32_t error;
        int32_t fatal;
    } const cases[] = {{5, 1}, {31, 0}, {2, 1}, {87, 1}, {577, 1}, {654, 1}, {1058, 1}, {1275, 1}, {1460, 0}};
    for (const auto& c : cases) {
        log_capture::clear();
        driver.fail_open_with(c.error);
        const int requests = service.requests();
        EXPECT_EQ(VQBridge_Start(), 0);
        EXPECT_FALSE(is_running());
        EXPECT_EQ(VQBridge_GetLastStartError(), c.error);
        EXPECT_EQ(VQBridge_IsLastStartErrorFatal(), c.fatal) << c.error;
        EXPECT_EQ(lifecycle_lines(),
                  std::vector<std::string>{"Failed to open vq_redir driver: error=" + std::to_string(c.error)});
        EXPECT_EQ(service.requests(), requests + 1);
    }
    // A later successful start clears the record.
    driver.fail_open_with(0);
    ASSERT_EQ(VQBridge_Start(), 1);
    EXPECT_EQ(VQBridge_GetLastStartError(), 0u);
    EXPECT_EQ(VQBridge_IsLastStartErrorFatal(), 0);
}

// The handle lent to a packet thread that never started comes back to the
// start, whose stop of the driver closes it; the start-error record, which
// holds only the driver's open error, stays empty.
TEST_F(Lifecycle, APacketThreadThatCannotStartFailsTheStartAndItsHandleIsClosed) {
    set_lifecycle_faults({.packet_thread_fails = true});
    log_capture::clear();
    const int requests = service.requests();
    EXPECT_EQ(VQBridge_Start(), 0);
    EXPECT_FALSE(is_running());
    EXPECT_EQ(VQBridge_GetLastStartError(), 0u);
    EXPECT_EQ(VQBridge_IsLastStartErrorFatal(), 0);
    EXPECT_EQ(lifecycle_lines(), std::vector<std::string>{});
    EXPECT_EQ(service.requests(), requests + 1);
    EXPECT_EQ(driver.opens().size(), 1u);
    EXPECT_EQ(driver.open_handle_count(), 0u);
    EXPECT_EQ(current_divert_handle(), nullptr);

    set_lifecycle_faults({});
    ASSERT_EQ(VQBridge_Start(), 1);
    EXPECT_EQ(driver.open_handle_count(), 1u);
    EXPECT_EQ(VQBridge_Stop(), 1);
    EXPECT_EQ(driver.open_handle_count(), 0u);
    EXPECT_EQ(driver.refusals(), std::vector<std::string>{});
}

TEST_F(Lifecycle, StopOnAStoppedLibraryStillStopsTheService) {
    EXPECT_EQ(VQBridge_Stop(), 0);
    EXPECT_TRUE(log_capture::lines().empty());
    EXPECT_EQ(service.requests(), 1);
}

// Real packets of a program no rule names pass untouched, up to the longest
// the driver hands over (an IPv6 header and a 65535-byte payload).
TEST_F(Lifecycle, PacketsPassUntouchedAndStopEndsTheLoopQuietly) {
    ASSERT_EQ(VQBridge_Start(), 1);
    const std::vector<uint8_t> packets[] = {
        build_packet(udp_spec("10.0.0.2", 50000, "93.184.216.34", 443, {1, 2, 3})),
        build_packet(udp_spec("10.0.0.2", 50001, "93.184.216.34", 443, std::vector<uint8_t>(65535 - 20 - 8, 4))),
        build_packet(udp_spec("2001:db8::2", 50002, "2001:db8::80", 443, std::vector<uint8_t>(65535 - 8, 5))),
    };
    ASSERT_EQ(packets[2].size(), 65575u);
    for (const auto& packet : packets) ASSERT_TRUE(driver.push_packet(packet, captured_address(packet, true, 77)));
    const auto sent = driver.wait_for_sent(std::size(packets), milliseconds(20000));
    ASSERT_EQ(sent.size(), std::size(packets));
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].bytes, packets[i]) << i;
        EXPECT_TRUE(sent[i].address.outbound());
        EXPECT_EQ(sent[i].address.process_id, 77u);
    }

    log_capture::clear();
    EXPECT_EQ(VQBridge_Stop(), 1);
    EXPECT_EQ(log_capture::lines(), std::vector<std::string>{"Ravenlink stopped"});
    EXPECT_EQ(current_divert_handle(), nullptr);
    EXPECT_EQ(driver.refusals(), std::vector<std::string>{});
}

// The packet thread is held inside one of its reports (the `hold_at`th), as
// a decision that takes long would hold it, until the test lets it go.
struct held_report {
    std::mutex mutex;
    std::condition_variable changed;
    int reports = 0;
    int hold_at = 1;
    bool released = false;

    static held_report& instance() {
        static held_report h;
        return h;
    }
    void reset(int hold_at_report) {
        std::lock_guard lock(mutex);
        reports = 0;
        hold_at = hold_at_report;
        released = false;
    }
    static void VQBRIDGE_CALL on_report(const char*, uint32_t, const char*, const char*, uint16_t, const char*) {
        held_report& h = instance();
        std::unique_lock lock(h.mutex);
        if (++h.reports == h.hold_at) {
            h.changed.notify_all();
            h.changed.wait_for(lock, std::chrono::seconds(20), [&] { return h.released; });
        }
    }
    bool wait_until_held() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return reports >= hold_at; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// A stop shuts the receive side down, lets the packet thread re-inject what
// is still queued and end, and closes the handle only after it: the handle is
// never used once closed, whether the thread ends within the stop's wait or
// the stop gives up waiting and leaves the closing to the thread.
TEST_F(Lifecycle, StopReinjectsWhatIsQueuedAndClosesTheHandleOnlyAfterThePacketThread) {
    tables.paths = {{77, "C:\\Apps\\app.exe"}};
    set_owner_tables(&tables);
    VQBridge_AddRule("app.exe", "*", "*", 2, 1, 0);
    struct {
        const char* what;
        bool released_at_shutdown;
    } const cases[] = {
        {"the thread is let go once the receive side is shut down", true},
        {"the thread is let go once the stop has returned", false},
    };
    uint16_t port = 50100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        held_report& held = held_report::instance();
        held.reset(1);
        // Whatever fails below, the thread is let go before the driver goes.
        const std::unique_ptr<held_report, void (*)(held_report*)> let_go(&held, [](held_report* h) { h->release(); });
        const size_t sent_before = driver.wait_for_sent(0, milliseconds(0)).size();
        VQBridge_SetConnectionCallback(&held_report::on_report);
        ASSERT_EQ(VQBridge_Start(), 1);
        std::vector<std::vector<uint8_t>> syns;
        for (int i = 0; i < 2; ++i) {
            packet_spec syn;
            syn.source_port = port++;
            syns.push_back(build_packet(syn));
            ASSERT_TRUE(driver.push_packet(syns.back(), captured_address(syns.back(), true, 77)));
            if (i == 0) {
                ASSERT_TRUE(held.wait_until_held());
            }
        }
        std::thread releaser;
        if (c.released_at_shutdown)
            releaser = std::thread([&] {
                EXPECT_TRUE(driver.wait_for_receive_shutdown(milliseconds(20000)));
                held.release();
            });
        EXPECT_EQ(VQBridge_Stop(), 1);
        if (!c.released_at_shutdown) held.release();
        if (releaser.joinable()) releaser.join();
        EXPECT_TRUE(wait_until_no_live_workers(milliseconds(20000)));
        EXPECT_EQ(driver.refusals(), std::vector<std::string>{});
        EXPECT_EQ(driver.open_handle_count(), 0u);
        const auto sent = driver.wait_for_sent(0, milliseconds(0));
        EXPECT_EQ(sent.size(), sent_before + 2);
        if (sent.size() == sent_before + 2) {
            EXPECT_EQ(sent[sent_before].bytes, syns[0]);
            EXPECT_EQ(sent[sent_before + 1].bytes, syns[1]);
        }
    }
}

// A packet thread that outlives its stop's wait may still write the tables:
// the stop leaves them to it, and the next start (which begins only once it
// has ended) empties them. No entry of the old run reaches the new one.
TEST_F(Lifecycle, TheTablesOfARunWhosePacketThreadOutlivedItsStopAreEmptiedByTheNextStart) {
    // Two flows of one program, its owner found in the system table (so the
    // PID cache holds it too), each proxied: an entry, a verdict, a report.
    struct flow {
        uint16_t port;
        uint16_t destination_port;
    } const flows[] = {{50300, 443}, {50301, 444}};
    uint32_t source;
    std::memcpy(&source, address_of(ip_family::v4, "10.0.0.2").data(), 4);
    for (const flow& f : flows) tables.tcp4.push_back({source, f.port, 77});
    tables.paths = {{77, "C:\\Apps\\app.exe"}};
    set_owner_tables(&tables);
    const uint32_t config = VQBridge_AddProxyConfig(1, "127.0.0.1", 11500);
    VQBridge_AddRule("app.exe", "*", "*", 2, 0, config);
    held_report& held = held_report::instance();
    held.reset(2);
    const std::unique_ptr<held_report, void (*)(held_report*)> let_go(&held, [](held_report* h) { h->release(); });
    VQBridge_SetConnectionCallback(&held_report::on_report);
    ASSERT_EQ(VQBridge_Start(), 1);
    // The first flow is decided whole; the thread is held in the second's report.
    for (const flow& f : flows) {
        packet_spec syn;
        syn.source_port = f.port;
        syn.destination_port = f.destination_port;
        const auto packet = build_packet(syn);
        ASSERT_TRUE(driver.push_packet(packet, captured_address(packet, true, 0)));
    }
    ASSERT_TRUE(held.wait_until_held());
    EXPECT_EQ(VQBridge_Stop(), 1);
    // The stop's wait ran out: the tables are left to the thread while it runs.
    EXPECT_TRUE(has_connection(transport::tcp, flows[0].port));
    EXPECT_TRUE(port_in(transport::tcp, verdict_set::proxied, flows[0].port));
    held.release();  // the second flow's entry, verdict and report are written now
    ASSERT_TRUE(wait_until_no_live_workers(milliseconds(20000)));

    ASSERT_EQ(VQBridge_Start(), 1);
    for (const flow& f : flows) {
        SCOPED_TRACE(f.port);
        EXPECT_FALSE(has_connection(transport::tcp, f.port));
        for (const verdict_set set : {verdict_set::decided, verdict_set::proxied})
            EXPECT_FALSE(port_in(transport::tcp, set, f.port));
        EXPECT_EQ(pid_cache_get(source, f.port, transport::tcp), 0u);
        report_key key;
        key.process_id = 77;
        key.destination = address_of(ip_family::v4, "93.184.216.34");
        key.port = f.destination_port;
        key.verdict = static_cast<int32_t>(verdict::proxy);
        EXPECT_FALSE(report_seen(key));
    }
}

TEST_F(Lifecycle, StartEmptiesTheDnsTables) {
    const uint8_t address[4] = {93, 184, 216, 34};
    dns_host_put_address("example.com", 1, 60, false, address, nullptr);
    dns_reverse_put_v4(address, "example.com", 60);
    const uint8_t query[] = {0, 19, 0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
    dns_flow flow;
    flow.proto = transport::tcp;
    dns_remember_query(flow, query);
    dns_tcp_stream_feed(flow, std::span<const uint8_t>(query, 3), false);
    ASSERT_EQ(dns_pending_count(), 1u);
    ASSERT_EQ(dns_stream_count(), 1u);
    ASSERT_EQ(VQBridge_Start(), 1);
    dns_host_entry entry;
    EXPECT_FALSE(dns_host_get("example.com", 1, entry));
    std::array<char, 256> name{};
    uint32_t v4;
    std::memcpy(&v4, address, 4);
    EXPECT_FALSE(dns_reverse_lookup_v4(v4, name));
    EXPECT_EQ(dns_pending_count(), 0u);
    EXPECT_EQ(dns_stream_count(), 0u);
    EXPECT_EQ(dns_host_count(), 0u);
}

TEST_F(Lifecycle, StopForgetsFlowsButKeepsRulesAndConfigs) {
    const uint32_t config = VQBridge_AddProxyConfig(1, "127.0.0.1", 11500);
    const uint32_t rule = VQBridge_AddRule("app.exe", "*", "*", 2, 0, config);
    ASSERT_EQ(VQBridge_Start(), 1);
    connection_info info;
    info.port = 40000;
    write_connection_entry(info);
    record_proxy(transport::tcp, 40000);
    record_block(transport::udp, 40001);
    pid_cache_put(1, 40000, 9, transport::tcp);
    EXPECT_EQ(VQBridge_Stop(), 1);
    EXPECT_FALSE(find_connection(transport::tcp, 40000, family_filter::either));
    // No port keeps a redirection whose entry is gone.
    EXPECT_FALSE(port_in(transport::tcp, verdict_set::proxied, 40000));
    EXPECT_FALSE(port_in(transport::udp, verdict_set::blocked, 40001));
    EXPECT_EQ(pid_cache_get(1, 40000, transport::tcp), 0u);
    EXPECT_EQ(VQBridge_GetRulePosition(rule), 1u);
    EXPECT_EQ(VQBridge_DeleteProxyConfig(config), 1);
    // Ids keep counting across stop and start.
    ASSERT_EQ(VQBridge_Start(), 1);
    EXPECT_EQ(VQBridge_AddRule("b.exe", "*", "*", 2, 1, 0), rule + 1);
    EXPECT_EQ(VQBridge_AddProxyConfig(1, "127.0.0.1", 1080), config + 1);
}

TEST_F(Lifecycle, UnloadingARunningLibraryStopsItAndFreesTheRules) {
    const uint32_t rule = VQBridge_AddRule("app.exe", "*", "*", 2, 1, 0);
    ASSERT_EQ(VQBridge_Start(), 1);
    library_unload(unload_kind::library_unload);
    EXPECT_FALSE(is_running());
    EXPECT_TRUE(log_capture::has("Ravenlink stopped"));
    EXPECT_EQ(VQBridge_GetRulePosition(rule), 0u);
    EXPECT_FALSE(rules_active());
}

// A driver whose receives follow a script: a number of failures with a code,
// then one packet, again and again; once the script is done, or once
// `hold_receives` is set, a receive waits until released and then reports the
// handle gone, whatever shutdown says (a driver that ignores it).
class scripted_driver final : public divert_driver {
public:
    struct step {
        uint32_t failures;
        uint32_t error;
    };
    explicit scripted_driver(std::vector<step> script = {}) : script_(std::move(script)) {}

    uint32_t open(const char*, divert_layer, int16_t, uint64_t, divert_handle& handle) override {
        handle = this;
        return 0;
    }
    uint32_t set_param(divert_handle, divert_param, uint64_t) override { return set_param_error; }
    uint32_t recv(divert_handle, std::span<uint8_t> buffer, uint32_t& length, divert_address&) override {
        std::unique_lock lock(mutex_);
        ++receives_;
        changed_.notify_all();
        if (step_ < script_.size()) {
            step& s = script_[step_];
            if (s.failures > 0) {
                --s.failures;
                return s.error;
            }
            ++step_;
            length = 20;
            std::fill_n(buffer.begin(), 20, uint8_t{0});
            buffer[0] = 0x45;
            return 0;
        }
        changed_.wait(lock, [&] { return released_; });
        return win_error::invalid_handle;
    }
    uint32_t send(divert_handle, std::span<const uint8_t>, const divert_address&) override {
        std::lock_guard lock(mutex_);
        ++sends_;
        changed_.notify_all();
        return 0;
    }
    uint32_t shutdown(divert_handle, divert_shutdown) override { return 0; }
    uint32_t close(divert_handle) override { return 0; }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    uint32_t set_param_error = 0;

    bool wait_for_receives(size_t count, milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return receives_ >= count && step_ >= script_.size(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<step> script_;
    size_t step_ = 0;
    size_t receives_ = 0;
    size_t sends_ = 0;
    bool released_ = false;
};

// Runs `call` on a thread of its own and waits for it a bounded time; a call
// that deadlocks ends the test program, as nothing else could end it.
template <typename Call>
void must_return(Call call, const char* what) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return";
        std::fprintf(stderr, "%s did not return\n", what);
        std::_Exit(1);
    }
    done.get();
}

TEST_F(Lifecycle, APersistentReceiveErrorIsLoggedOncePerBurst) {
    scripted_driver failing({{8, 31}, {8, 31}});
    set_divert_driver(&failing);
    ASSERT_EQ(VQBridge_Start(), 1);
    ASSERT_TRUE(failing.wait_for_receives(19, milliseconds(20000)));
    EXPECT_EQ(log_capture::count("Failed to receive packet (31)"), 2u);
    failing.release();
    EXPECT_EQ(VQBridge_Stop(), 1);
}

TEST_F(Lifecycle, NoRunBeginsBesideAWorkerOfAnEarlierRun) {
    scripted_driver stuck;
    set_divert_driver(&stuck);
    ASSERT_EQ(VQBridge_Start(), 1);
    ASSERT_TRUE(stuck.wait_for_receives(1, milliseconds(20000)));
    // The packet thread is stuck in a receive that ignores the shutdown: the
    // stop lets it go after its wait.
    EXPECT_EQ(VQBridge_Stop(), 1);
    log_capture::clear();
    EXPECT_EQ(VQBridge_Start(), 0);
    EXPECT_FALSE(is_running());
    EXPECT_TRUE(log_capture::has("Cannot start: threads of the previous run are still running"));
    stuck.release();
    ASSERT_EQ(VQBridge_Start(), 1);
    EXPECT_EQ(VQBridge_Stop(), 1);
}

TEST_F(Lifecycle, ALogCallbackMayStopTheLibrary) {
    static std::atomic<int> stops{0};
    stops = 0;
    VQBridge_SetLogCallback([](const char* line) {
        if (std::string(line) == "Ravenlink started") stops += VQBridge_Stop();
    });
    must_return([] { EXPECT_EQ(VQBridge_Start(), 1); }, "Start with a stopping log callback");
    EXPECT_EQ(stops.load(), 1);
    EXPECT_FALSE(is_running());
    VQBridge_SetLogCallback(nullptr);
}

TEST_F(Lifecycle, UnloadAtProcessExitTakesNoLockAndLeavesEverything) {
    const uint32_t rule = VQBridge_AddRule("app.exe", "*", "*", 2, 1, 0);
    ASSERT_EQ(VQBridge_Start(), 1);
    {
        // Another thread died holding the locks.
        std::unique_lock rules(rules_lock());
        std::unique_lock connections(connection_lock());
        must_return([] { library_unload(unload_kind::process_exit); }, "Unload at process exit");
    }
    EXPECT_TRUE(is_running());
    EXPECT_EQ(VQBridge_GetRulePosition(rule), 1u);
}

TEST_F(Lifecycle, AQueueParameterTheDriverRefusesIsLoggedAndTheRunGoesOn) {
    scripted_driver refusing;
    refusing.set_param_error = 87;
    set_divert_driver(&refusing);
    ASSERT_EQ(VQBridge_Start(), 1);
    for (const char* line : {"Failed to set the vq_redir queue length to 16384: error=87",
                             "Failed to set the vq_redir queue time to 2000: error=87",
                             "Failed to set the vq_redir queue size to 33553920: error=87"})
        EXPECT_TRUE(log_capture::has(line)) << line;
    EXPECT_TRUE(log_capture::has("Ravenlink started"));
    refusing.release();
    EXPECT_EQ(VQBridge_Stop(), 1);
}

}  // namespace
}  // namespace vqb
