#include "testing/engine_harness.h"

#include <mutex>

#include "dns/dns_hooks.h"
#include "engine/connection_table.h"
#include "engine/packet_filter.h"
#include "engine/report_list.h"
#include "engine/verdict_sets.h"
#include "owner/owner_lookup.h"
#include "runtime/log_message.h"
#include "runtime/setting_values.h"
#include "testing/captured_address.h"

namespace vqb {

namespace {

std::mutex g_reports_mutex;
std::vector<std::string> g_reports;

void VQBRIDGE_CALL on_report(const char* name, uint32_t pid, const char* source, const char* destination,
                             uint16_t port, const char* route) {
    std::lock_guard lock(g_reports_mutex);
    g_reports.push_back(std::string(name) + " " + std::to_string(pid) + " " + source + " | " + destination + ":" +
                        std::to_string(port) + " | " + route);
}

}  // namespace

engine_harness::engine_harness() {
    set_owner_tables(&tables);
    reset_engine_state();
    listen_for_reports();
    const auto filter = build_packet_filter(capture_loopback());
    driver.open(filter.data(), divert_layer::network, 123, 0, handle);
}

engine_harness::~engine_harness() {
    set_connection_callback(nullptr);
    reset_engine_state();
    set_owner_tables(nullptr);
}

void engine_harness::listen_for_reports() { set_connection_callback(&on_report); }

void engine_harness::reset_engine_state() {
    clear_connections();
    clear_all_verdicts();
    report_list_clear();
    pid_cache_clear();
    process_name_cache_clear();
    clear_reports();
    dns_clear_tables();
}

std::vector<engine_harness::sent_packet> engine_harness::run(std::vector<uint8_t> packet, bool outbound,
                                                             uint32_t pid) {
    const divert_address address = captured_address(packet, outbound, pid);
    return run(std::move(packet), address);
}

std::vector<engine_harness::sent_packet> engine_harness::run(std::vector<uint8_t> packet, divert_address address) {
    if (!driver.could_capture(packet, address)) return {};
    const size_t before = driver.wait_for_sent(0, std::chrono::milliseconds(0)).size();
    const engine_context context{driver, handle};
    handle_packet(context, packet, address);
    const auto all = driver.wait_for_sent(0, std::chrono::milliseconds(0));
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
}

std::vector<std::string> engine_harness::reports() {
    std::lock_guard lock(g_reports_mutex);
    return g_reports;
}

void engine_harness::clear_reports() {
    std::lock_guard lock(g_reports_mutex);
    g_reports.clear();
}

}  // namespace vqb
