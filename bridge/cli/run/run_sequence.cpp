/*
 * Takes the program from its argument list to its exit code. The options are parsed first, so help
 * and parse errors are answered even without elevation; then come the elevation test, the option
 * checks, the loading of the library and the binding of its functions. From there the log queue,
 * the settings, the rules and the start follow in a fixed order. A started library runs until the
 * stop handler, on another thread, has stopped it; the main thread only polls for that, then stops
 * the log queue and unloads.
 */
#include "run_sequence.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <thread>

#include "doh/doh_addresses.h"
#include "elevation/elevation.h"
#include "library_loading/bridge_library.h"
#include "log/bridge_callbacks.h"
#include "log/log_queue.h"
#include "options/command_line.h"
#include "options/option_checks.h"
#include "options/proxy_url.h"
#include "options/usage.h"
#include "stop_request.h"
#include "stop_signals/stop_signals.h"
#include "vq_bridge_binding.h"
#include "wmi/doh_server_query.h"

namespace vqcli {

namespace {

constexpr int exit_ok = 0;
constexpr int exit_error = 1;
// The main thread looks at the finished flag this often, so the end of the library's stop is
// noticed after about 200 ms at the latest.
constexpr std::chrono::milliseconds poll_interval{200};

// The text is not used as a format, so a percent sign in a user's option is printed unchanged. No
// newline is added; the caller's text brings its own.
void print_error(const char* line) { std::fputs(line, stderr); }

// The checks after the elevation test; false after printing why.
bool options_usable(const cli_options& options, const char* program_path) {
    // A list of separators alone, such as " ,; \t,", names no program. This check comes first and
    // is the one that adds the usage text, on standard output while the error goes to standard
    // error.
    if (!names_a_program(options.process)) {
        print_error("ERROR: --process is required.\n\n");
        print_usage(program_path);
        return false;
    }
    // An empty list means that no block rule is wanted and passes; a text such as "443;853" is
    // refused.
    if (!options.block_tcp_ports.empty() && !is_port_block_list(options.block_tcp_ports)) {
        print_error("ERROR: --block-tcp-ports must be comma-separated ports (e.g. 443,853).\n");
        return false;
    }
    if (!options.block_udp_ports.empty() && !is_port_block_list(options.block_udp_ports)) {
        print_error("ERROR: --block-udp-ports must be comma-separated ports (e.g. 53,853).\n");
        return false;
    }
    // Tests only that a proxy text is there. Its form is judged in add_proxy_config, after the
    // library is loaded.
    if (options.action == rule_action::proxy && options.proxy.empty()) {
        print_error("ERROR: --proxy is required for --action PROXY.\n");
        return false;
    }
    return true;
}

// Hands over the settings before any rule is added. The process test compares the calls in this
// order, so a moved or added call has to be moved or added there too.
void configure(const bound_bridge& bridge, const cli_options& options) {
    // Levels 1 and 2 pick one callback each and 3 picks both; with 0 the library gets neither.
    if (options.verbose == 1 || options.verbose == 3) bridge.set_log_callback(&on_bridge_log);
    if (options.verbose == 2 || options.verbose == 3) bridge.set_connection_callback(&on_bridge_connection);
    bridge.set_localhost_via_proxy(options.localhost_via_proxy);
    // The option is worded as a negative and the library's switch as a positive, hence the
    // inversion: without the option the library gets 1.
    bridge.set_capture_loopback(options.no_loopback_filter ? 0 : 1);
    bridge.set_whitelist_processes(options.whitelist.c_str());
    if (options.block_stun) bridge.set_block_stun(1, options.process.c_str());
    bridge.set_traffic_logging_enabled(options.traffic_log);
    bridge.set_socks5_app_info(options.appinfo);
}

// The proxy config of the main rule: 0 for DIRECT and BLOCK, nullopt after a
// failure.
std::optional<uint32_t> add_proxy_config(const bound_bridge& bridge, const cli_options& options) {
    if (options.action != rule_action::proxy) return 0;
    const std::optional<proxy_address> proxy = parse_proxy_url(options.proxy);
    // Nothing is printed here for a URL that cannot be parsed, such as one without a port; the
    // program then ends with exit_error.
    if (!proxy) return std::nullopt;
    // The library answers 0 for a refused config, so 0 stays free to mean "no proxy" in a rule.
    const uint32_t id = bridge.add_proxy_config(1, proxy->host.c_str(), proxy->port);
    if (id == 0) {
        std::fprintf(stderr, "ERROR: Failed to add proxy %s:%d\n", proxy->host.c_str(), int{proxy->port});
        return std::nullopt;
    }
    return id;
}

// Adds the TCP list and then the UDP list, each as a rule of its own, and stops at the first
// refusal. A TCP rule that was accepted before a refused UDP rule is not taken back here; the
// caller ends the run.
bool add_block_rules(const bound_bridge& bridge, const cli_options& options) {
    struct block_list {
        // Borrowed from the options, which outlive this local table.
        const std::string& ports;
        int32_t protocol;
        // Both texts are used as printf formats: this one must hold one %s and the summary three,
        // in the order of the arguments below.
        const char* refused;  // with the ports
        const char* summary;  // with the program list, the hosts and the ports
    };
    const block_list lists[] = {
        {options.block_tcp_ports, 0, "ERROR: Failed to add TCP block rule for ports %s.\n",
         "\nBlock rule: %-28s %-22s %-14s TCP  BLOCK\n"},
        {options.block_udp_ports, 1, "ERROR: Failed to add UDP block rule for ports %s.\n",
         "Block rule: %-28s %-22s %-14s UDP  BLOCK\n"},
    };
    const char* process = options.process.c_str();
    for (const block_list& list : lists) {
        if (list.ports.empty()) continue;
        // For --block-tcp-ports 443,853 and a.exe this passes "a.exe", "*", "443,853", 0, 2, 0:
        // protocol 0 is TCP, action 2 is BLOCK, and the last 0 says that no proxy config belongs
        // to the rule.
        if (bridge.add_rule(process, "*", list.ports.c_str(), list.protocol, 2, 0) == 0) {
            std::fprintf(stderr, list.refused, list.ports.c_str());
            return false;
        }
        std::printf(list.summary, process, "*", list.ports.c_str());
    }
    return true;
}

// Answers nothing, because neither a failed query nor an empty list ends the run; it goes on
// without this block.
void block_doh_servers(const bound_bridge& bridge, const cli_options& options) {
    const doh_server_query_result query = query_doh_servers();
    const std::vector<std::string> addresses = keep_doh_addresses(query.addresses);
    // A query that failed but still brought usable addresses has them blocked; the warning is for
    // a failure that left none.
    if (addresses.empty() && query.failed) {
        print_error("WARNING: --block-doh: WMI query MSFT_DnsClientDohServerAddress failed.\n");
    } else if (addresses.empty()) {
        std::printf("block-doh: no known DoH servers in system list.\n");
    } else {
        bridge.set_block_doh(join_for_library(addresses).c_str(), options.process.c_str());
        std::printf("block-doh: block TCP/UDP 443 -> %s for %s (%d target(s); whitelist exempt)\n",
                    join_for_message(addresses).c_str(), options.process.c_str(), static_cast<int>(addresses.size()));
    }
}

void print_rule_summary(const cli_options& options) {
    const char* process = options.process.c_str();
    // The widths pad short texts but never cut long ones, so a long program list pushes the later
    // columns to the right.
    std::printf("Rule: %-28s %-22s %-14s %s  %s\n", process, options.hosts.c_str(), options.ports.c_str(),
                protocol_name(options.protocol), action_name(options.action));
    if (options.block_stun) std::printf("STUN block: enabled for %s (whitelist exempt)\n", process);
    std::printf("Whitelist process: self (%s)", own_program_file_name().c_str());
    if (!options.whitelist.empty()) std::printf(", %s", options.whitelist.c_str());
    std::printf("\n");
}

// Runs the started library until a stop request has stopped it.
int run_until_stopped(bridge_library& library, const bound_bridge& bridge) {
    // With these two lines swapped, a Ctrl+C between them would count as handled without stopping
    // anything, and the loop below would wait for another one.
    begin_running(bridge.stop);
    install_stop_handler(&console_ctrl_handler);
    // The library's log lines are written by now from the log queue's thread:
    // one fputs goes out whole, where mingw-w64's printf may be torn by them.
    std::fputs("VQBridge is running. Press Ctrl+C to stop.\n\n", stdout);
    std::fflush(stdout);  // whoever watches the output learns that the run began
    while (!stop_finished()) std::this_thread::sleep_for(poll_interval);
    // Runs after the library's stop has returned, so what the library logged while stopping is
    // written before the closing line.
    log_queue_stop();
    std::printf("VQBridge stopped.\n\n");
    library.unload();
    return exit_ok;
}

// After a failed start: the library says whether trying again could help.
int give_up_start(bridge_library& library, const bound_bridge& bridge) {
    bridge.last_start_error();
    std::fflush(stderr);
    if (bridge.last_start_error_fatal() != 0) {
        // The process ends at once, without stopping or unloading the
        // library; what it said about the failure is written out first.
        log_queue_stop();
        // _Exit flushes no stdio buffers and runs no destructors, so whatever is still buffered
        // has to go out here.
        std::fflush(stdout);
        std::_Exit(exit_error);
    }
    // The library is told to stop although its start failed; what it logs meanwhile is written
    // before it is unloaded.
    bridge.stop();
    log_queue_stop();
    library.unload();
    return exit_error;
}

// Steps from the loaded library on; every way out stops the log queue and
// unloads the library, except the fatal start failure.
int configure_and_run(bridge_library& library, const bound_bridge& bridge, const cli_options& options) {
    // Also used with verbose 0, where the log queue was never started.
    const auto fail = [&] {
        log_queue_stop();
        library.unload();
        return exit_error;
    };
    // Level and queue are ready before configure hands out the callbacks, so a line logged during
    // the very first library call finds both.
    set_verbose_level(options.verbose);
    if (options.verbose > 0 && !log_queue_start())
        print_error("WARNING: Async log queue failed to start; verbose logging disabled.\n");
    configure(bridge, options);

    // The proxy config comes first because the main rule needs its id. If it fails, the next
    // line's short circuit keeps any block rule from being added.
    const std::optional<uint32_t> config_id = add_proxy_config(bridge, options);
    if (!config_id || !add_block_rules(bridge, options)) return fail();
    if (options.block_doh) block_doh_servers(bridge, options);
    if (bridge.add_rule(options.process.c_str(), options.hosts.c_str(), options.ports.c_str(),
                        static_cast<int32_t>(options.protocol), static_cast<int32_t>(options.action),
                        *config_id) == 0) {
        // Here the library is asked to stop although it was not started; the failures above go
        // through fail alone.
        bridge.stop();
        return fail();
    }
    print_rule_summary(options);

    // Unlike the program's own exit codes, nonzero means success here.
    if (bridge.start() != 0) return run_until_stopped(library, bridge);
    return give_up_start(library, bridge);
}

}  // namespace

int run_vq_bridge_cli(int argc, char** argv) {
    // Stands first so that the signals are prepared before the log queue or the library can start
    // a thread. Its destructor runs on every return from here, but not on the fatal start's _Exit.
    const stop_signals_scope stop_signals;
    // An argument count of 0 is allowed for: there is then no argv[0] to read, and the span below
    // is empty. With a count of 3 it skips one text and holds two.
    const char* program_path = argc > 0 ? argv[0] : "vq_bridge_cli";
    parsed_command_line parsed =
        parse_command_line(std::span<const char* const>(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0));
    if (parsed.outcome == parse_outcome::show_usage) {
        print_usage(program_path);
        return exit_ok;
    }
    if (parsed.outcome == parse_outcome::fail) {
        print_error(parsed.error.c_str());
        return exit_error;
    }
    if (!process_is_elevated()) {
        print_error("ERROR: Administrator privileges required.\n");
        return exit_error;
    }
    cli_options& options = parsed.options;
    if (!options_usable(options, program_path)) return exit_error;
    // Empty host and port patterns mean all.
    if (options.hosts.empty()) options.hosts.push_back('*');
    if (options.ports.empty()) options.ports.push_back('*');

    const char* library_name = bridge_library_file_name();
    unsigned long load_error = 0;
    bridge_library library = bridge_library::load(load_error);
    if (!library) {
        std::fprintf(stderr, "ERROR: Cannot load %s (error %lu)\n", library_name, load_error);
        std::fprintf(stderr, "Ensure %s is in the same directory.\n", library_name);
        return exit_error;
    }
    // The bound pointers lead into the library's code, so they may be called only until it is
    // unloaded.
    const bound_bridge bridge([&](const char* name) { return library.find(name); });
    if (!bridge.complete()) {
        std::fprintf(stderr, "ERROR: '%s' not found in %s\n", bridge.missing, library_name);
        return exit_error;
    }
    std::printf("  DLL loaded.\n");
    return configure_and_run(library, bridge, options);
}

}  // namespace vqcli
