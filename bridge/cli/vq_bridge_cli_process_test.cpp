// The program as a user starts it on Linux: argument lists against exit code,
// standard output and standard error, over a scripted stand-in library that
// records every call (and the real library for whole runs).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "private_network_test_env.h"
#include "subprocess.h"
#include "testing/cli_folder.h"

namespace {

using namespace std::chrono_literals;
using texts = std::vector<std::string>;

// An upper bound, not a delay: it turns a program that hangs into a failed expectation.
constexpr auto deadline = 30s;

// A written-out copy, so an accidental change of the program's text fails the comparison. The test
// puts the started path in place of {program}; the examples keep their fixed name.
const std::string usage_text = R"(Usage:
  {program} --process <exe,...> [options]

Required:
  --process <list>     One or more executables

Proxy (required for --action PROXY):
  --proxy <url>        SOCKS5 proxy URL, e.g. socks5://127.0.0.1:28123

Port block (drop matching traffic for --process):
  --block-tcp-ports <list>  Block TCP to listed destination ports (comma-separated)
  --block-udp-ports <list>  Block UDP to listed destination ports (comma-separated)
  --block-stun              Block STUN/ICE UDP (RFC 5389) for --process; whitelist exempt
  --block-doh               Block known DoH resolver IPs (TCP/UDP 443) for --process; whitelist exempt
  --whitelist-process <list>  Process names exempt from proxy/block, --block-stun, --block-doh

General:
  --appinfo [0|1]      Send source exe name as SOCKS5 username (default: 0)
  --localhost-via-proxy [0|1]  Route localhost via proxy (default: 0)
  --no-loopback-filter         Omit loopback from WinDivert filter
  --traffic-log [0|1]          Enable traffic logging (default: 0)
  --verbose <0-3>      0=silent, 1=logs, 2=connections, 3=both
  -?, -h, --help       Show this help

Example:
  vq_bridge_cli.exe --proxy socks5://127.0.0.1:28123 --process msedge.exe --verbose 3
  vq_bridge_cli.exe --proxy socks5://127.0.0.1:28123 --process msedge.exe --block-stun

)";

// The scripted library merely records host and port, so its runs need no proxy listening there.
const std::string proxy_url = "socks5://127.0.0.1:11500";

// Does what printf's %-28s does: it pads on the right and never cuts. "a.exe" at width 28 gets 23
// spaces, while a text of 1023 characters stays as it is.
std::string padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// Repeats the widths and the two spaces before the action from the program's format. The NormalRun
// case spells its line out by hand, so a slip in this helper would not go unnoticed.
std::string rule_line(const std::string& process, const std::string& hosts, const std::string& ports,
                      const std::string& protocol, const std::string& action) {
    return "Rule: " + padded(process, 28) + " " + padded(hosts, 22) + " " + padded(ports, 14) + " " + protocol +
           "  " + action + "\n";
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    // The search goes on behind the inserted text. EverySetting replaces "(vq_bridge_cli)" by
    // "(vq_bridge_cli), w.exe", which contains the searched text again and would otherwise be
    // replaced without end.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The program's own output of a run from the loaded library to the stop (the
// log writer's lines are looked at apart).
std::string run_output(const std::string& before_rule, const std::string& rule, const std::string& after_rule = {}) {
    // Block rules and DoH messages come before the rule line and the STUN line after it. The
    // program calls itself vq_bridge_cli because the test folder gives its copy that name.
    return "  DLL loaded.\n" + before_rule + rule + after_rule + "Whitelist process: self (vq_bridge_cli)\n" +
           "VQBridge is running. Press Ctrl+C to stop.\n\nVQBridge stopped.\n\n";
}

// The settings calls, in the order the program makes them.
struct settings {
    // The defaults are what the program passes when no option is given, so calls({}, ...)
    // describes a plain run. Designated initializers must name the fields in this order.
    int verbose = 0;
    int localhost_via_proxy = 0;
    // The one setting that is on by default; --no-loopback-filter turns it to 0.
    int capture_loopback = 1;
    std::string whitelist = {};
    std::string stun_processes = {};  // empty: no STUN call
    int traffic_log = 0;
    int appinfo = 0;
};

// Mirrors the conditions and the order of the program's configure step and then appends what the
// case adds. A new or moved settings call changes the expected list of nearly every case that gets
// as far as the library.
texts calls(const settings& s, const texts& then) {
    texts c;
    if (s.verbose == 1 || s.verbose == 3) c.push_back("SetLogCallback set");
    if (s.verbose == 2 || s.verbose == 3) c.push_back("SetConnectionCallback set");
    c.push_back("SetLocalhostViaProxy " + std::to_string(s.localhost_via_proxy));
    c.push_back("SetCaptureLoopback " + std::to_string(s.capture_loopback));
    // An empty whitelist is still passed on, and the recorded line then ends in a space, as it
    // does here.
    c.push_back("SetWhitelistProcesses " + s.whitelist);
    if (!s.stun_processes.empty()) c.push_back("SetBlockStun 1 " + s.stun_processes);
    c.push_back("SetTrafficLoggingEnabled " + std::to_string(s.traffic_log));
    c.push_back("SetSocks5AppInfo " + std::to_string(s.appinfo));
    c.insert(c.end(), then.begin(), then.end());
    return c;
}

// In the rule, 0|0 stands for TCP and PROXY, and 7 is the id the scripted library gives to the
// proxy config.
const texts proxied_run = {"AddProxyConfig 1 127.0.0.1 11500", "AddRule a.exe|*|*|0|0|7", "Start", "Stop", "unload"};

struct outcome {
    // Outside the 0 to 255 of a Linux exit code, so a run that never ended cannot match an
    // expected code by chance.
    int code = -1000;
    std::string out;      // without the log writer's lines
    texts logged;         // the log writer's lines, time stamps checked and dropped
    std::string err;
};

// The log writer's lines start with a time stamp; they run beside the main
// thread's output, so the two are compared apart. Every logged line must come
// before "VQBridge stopped.".
outcome split_output(int code, const std::string& out, const std::string& err) {
    // Static, so the pattern is compiled once. A line whose stamp has another form stays in the
    // plain output and makes that comparison fail.
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
    outcome o{code, "", {}, err};
    size_t last_logged = 0;
    for (size_t at = 0; at < out.size();) {
        // Without a further newline find answers npos, and the minimum makes the rest of the text
        // the last line. In "ab\ncd" the first line ends at 3 and the second at 5, the size.
        const size_t end = std::min(out.find('\n', at), out.size() - 1) + 1;
        const std::string line = out.substr(at, end - at);
        std::smatch m;
        if (std::regex_search(line, m, stamp)) {
            std::string text = m.suffix();
            // The last line may have come without a newline, hence the test before removing it.
            if (!text.empty() && text.back() == '\n') text.pop_back();
            o.logged.push_back(text);
            last_logged = end;
        } else {
            o.out += line;
        }
        at = end;
    }
    const size_t stopped = out.find("VQBridge stopped.");
    // Runs that fail never print the closing line, and then there is no order to check.
    if (stopped != std::string::npos) {
        // Compares the end of the last log line with the start of the closing line; the two are
        // equal when nothing stands between them.
        EXPECT_LE(last_logged, stopped) << "a log line came after the stop:\n" << out;
    }
    return o;
}

// Runs the program; when `signals` is not empty, sends them one after the
// other once the program says that it runs.
outcome run(const texts& argv, const std::vector<int>& signals = {}) {
    subprocess child(argv);
    if (!signals.empty()) {
        // Up to 3000 waits of 10 ms, about 30 seconds like the deadline. A program that ends
        // before it says that it runs breaks the loop at once. Signals sent earlier could arrive
        // before the stop handler is installed and would then simply end the process.
        for (int round = 0; round < 3000 && child.out().find("VQBridge is running") == std::string::npos; ++round)
            if (child.wait(10ms)) break;
        // Sent without a pause, so later signals can arrive while the first is still being served.
        for (int s : signals) child.signal(s);
    }
    const std::optional<int> code = child.wait(deadline);
    EXPECT_TRUE(code.has_value()) << "the program did not end";
    // A program that did not end is still compared, with the impossible code, so the case also
    // reports the output it had so far.
    return split_output(code.value_or(-1000), child.out(), child.err());
}

texts with_program(const std::string& program, const texts& args) {
    // The first text is both the file to start and the program's argument zero, which the usage
    // text shows.
    texts argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Sets a variable for the time of one scope. It has to exist before the program is started, since
// the child takes over the environment at that moment. On leaving, the variable is removed; an
// earlier value does not come back.
class scoped_env {
public:
    // setenv copies the text, so the value may be a temporary. The name is kept as a pointer and
    // has to outlive the object, as a string literal does.
    scoped_env(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~scoped_env() { unsetenv(name_); }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    const char* name_;
};

bool elevated_here() { return geteuid() == 0; }

// A macro, because FAIL and GTEST_SKIP return from the function they stand in; inside a helper
// they would leave the helper alone and the test would go on. Where CI is set, a missing root user
// counts as a failure, so that the tests cannot drop out unnoticed.
#define REQUIRE_ELEVATION()                                                                 \
    do {                                                                                    \
        if (!elevated_here()) {                                                             \
            if (std::getenv("CI")) {                                                        \
                FAIL() << "these tests run the program as root";                            \
            }                                                                               \
            GTEST_SKIP() << "these tests run the program as root";                         \
        }                                                                                   \
    } while (0)

// One row of the table: the arguments and everything that can be observed of the run. The rows are
// filled by position, so a new field belongs at the end, with a default that spares the existing
// rows.
struct cli_case {
    std::string name;
    texts args;
    bool runs = false;  // stopped by SIGINT once running
    int code = 0;
    std::string out;  // "{program}" stands for the program's path; the log writer's lines apart
    std::string err;
    // An empty list also says that the library was not loaded, because loading it and ending
    // normally already leaves "unload".
    texts calls;  // what the scripted library saw, its unload included
    std::string fail = {};  // the step the scripted library fails
    // Without a value the variable is not set and the DoH query fails; a list without usable
    // addresses is another case, with a message of its own.
    std::optional<std::string> doh_list = {};  // the system's DoH servers, one a line
    texts logged = {};  // the log writer's lines, in order
};

// GoogleTest finds this by the type of its argument and shows the row's name in messages instead
// of the bytes of the struct.
void PrintTo(const cli_case& c, std::ostream* os) { *os << c.name; }


// Longer than the 1023 characters that the program keeps of a program list. The same case gives
// 600 characters of hosts, of which 511 remain.
const std::string long_process = std::string(1100, 'p');
// What has to arrive both in the recorded rule and in the printed summary.
const std::string cut_process = std::string(1023, 'p');

// Rows that fail before the library is loaded expect no calls. A malformed proxy URL is noticed
// later, so those rows expect "DLL loaded.", the settings calls and "unload". MainRuleRefused has
// a "Stop" before its unload, the refused block rules have none. FatalStart ends its calls without
// "Stop" and "unload", the retryable failure has both. The table uses the texts and helpers above
// while it is being initialized, so they must stay above it.
const cli_case cases[] = {
    // Usage and the failure table.
    {"NoArguments", {}, false, 0, usage_text, "", {}},
    {"Help", {"--process", "a.exe", "--help"}, false, 0, usage_text, "", {}},
    {"ShortHelp", {"-h"}, false, 0, usage_text, "", {}},
    {"QuestionMark", {"-?", "--bogus"}, false, 0, usage_text, "", {}},
    {"MissingValue", {"--process"}, false, 1, "", "", {}},
    {"MissingVerboseValue", {"--process", "a.exe", "--proxy", proxy_url, "--verbose"}, false, 1, "", "", {}},
    {"VerboseOutOfRange", {"--verbose", "4"}, false, 1, "", "ERROR: --verbose level must be 0-3.\n", {}},
    {"VerboseWithTrailingText", {"--verbose", "1x"}, false, 1, "", "ERROR: --verbose level must be 0-3.\n", {}},
    {"NegativeVerbose", {"--verbose", "-1"}, false, 1, "", "ERROR: --verbose level must be 0-3.\n", {}},
    {"BadProtocol", {"--protocol", "ICMP"}, false, 1, "", "ERROR: --protocol must be TCP, UDP, or BOTH.\n", {}},
    {"EmptyProtocol", {"--protocol", ""}, false, 1, "", "ERROR: --protocol must be TCP, UDP, or BOTH.\n", {}},
    {"BadAction", {"--action", "drop"}, false, 1, "", "ERROR: --action must be PROXY, DIRECT, or BLOCK.\n", {}},
    {"UnknownOption", {"--process", "a.exe", "--fast"}, false, 1, "", "ERROR: Unknown option '--fast'. Use --help.\n", {}},
    {"NoProgramName", {"--process", " ,; \t,", "--proxy", proxy_url}, false, 1, usage_text,
     "ERROR: --process is required.\n\n", {}},
    {"BadTcpBlockList", {"--process", "a.exe", "--proxy", proxy_url, "--block-tcp-ports", "443;853"}, false, 1, "",
     "ERROR: --block-tcp-ports must be comma-separated ports (e.g. 443,853).\n", {}},
    {"BadUdpBlockList", {"--process", "a.exe", "--proxy", proxy_url, "--block-udp-ports", ",,,"}, false, 1, "",
     "ERROR: --block-udp-ports must be comma-separated ports (e.g. 53,853).\n", {}},
    {"ProxyMissing", {"--process", "a.exe"}, false, 1, "", "ERROR: --proxy is required for --action PROXY.\n", {}},
    {"ProxyWithUserInfo", {"--process", "a.exe", "--proxy", "socks5://u:p@127.0.0.1:1080"}, false, 1,
     "  DLL loaded.\n", "", calls({}, {"unload"})},
    {"ProxyWithoutPort", {"--process", "a.exe", "--proxy", "socks5://127.0.0.1"}, false, 1, "  DLL loaded.\n", "",
     calls({}, {"unload"})},
    {"ProxyPortZero", {"--process", "a.exe", "--proxy", "socks5://127.0.0.1:0"}, false, 1, "  DLL loaded.\n", "",
     calls({}, {"unload"})},
    {"ProxyOtherScheme", {"--process", "a.exe", "--proxy", "http://127.0.0.1:8080"}, false, 1, "  DLL loaded.\n", "",
     calls({}, {"unload"})},
    {"ProxyRefused", {"--process", "a.exe", "--proxy", proxy_url}, false, 1, "  DLL loaded.\n",
     "ERROR: Failed to add proxy 127.0.0.1:11500\n", calls({}, {"AddProxyConfig 1 127.0.0.1 11500", "unload"}),
     "proxy"},
    {"TcpBlockRuleRefused", {"--process", "a.exe", "--proxy", proxy_url, "--block-tcp-ports", "443,853"}, false, 1,
     "  DLL loaded.\n", "ERROR: Failed to add TCP block rule for ports 443,853.\n",
     calls({}, {"AddProxyConfig 1 127.0.0.1 11500", "AddRule a.exe|*|443,853|0|2|0", "unload"}), "rule1"},
    {"UdpBlockRuleRefused",
     {"--process", "a.exe", "--proxy", proxy_url, "--block-tcp-ports", "443", "--block-udp-ports", "53,1000-2000"},
     false, 1, "  DLL loaded.\n\nBlock rule: " + padded("a.exe", 28) + " " + padded("*", 22) + " " + padded("443", 14) +
                   " TCP  BLOCK\n",
     "ERROR: Failed to add UDP block rule for ports 53,1000-2000.\n",
     calls({}, {"AddProxyConfig 1 127.0.0.1 11500", "AddRule a.exe|*|443|0|2|0", "AddRule a.exe|*|53,1000-2000|1|2|0",
                "unload"}),
     "rule2"},
    {"MainRuleRefused", {"--process", "a.exe", "--proxy", proxy_url}, false, 1, "  DLL loaded.\n", "",
     calls({}, {"AddProxyConfig 1 127.0.0.1 11500", "AddRule a.exe|*|*|0|0|7", "Stop", "unload"}), "rule1"},
    {"FatalStartEndsAtOnceAfterWritingTheReason", {"--process", "a.exe", "--proxy", proxy_url, "--verbose", "1"},
     false, 1, "  DLL loaded.\n" + rule_line("a.exe", "*", "*", "TCP", "PROXY") + "Whitelist process: self (vq_bridge_cli)\n",
     "",
     calls({.verbose = 1}, {"AddProxyConfig 1 127.0.0.1 11500", "AddRule a.exe|*|*|0|0|7", "Start",
                            "GetLastStartError", "IsLastStartErrorFatal"}),
     "start_fatal", {}, {"[LOG]  Failed to open vq_redir driver: error=5"}},
    {"RetryableStartFailureStopsAndUnloads", {"--process", "a.exe", "--proxy", proxy_url, "--verbose", "1"}, false, 1,
     "  DLL loaded.\n" + rule_line("a.exe", "*", "*", "TCP", "PROXY") + "Whitelist process: self (vq_bridge_cli)\n", "",
     calls({.verbose = 1}, {"AddProxyConfig 1 127.0.0.1 11500", "AddRule a.exe|*|*|0|0|7", "Start",
                            "GetLastStartError", "IsLastStartErrorFatal", "Stop", "unload"}),
     "start_retry", {}, {"[LOG]  Failed to open vq_redir driver: error=31", "[LOG]  Ravenlink stopped"}},

    // Runs stopped by SIGINT.
    {"NormalRun", {"--process", "a.exe", "--proxy", proxy_url}, true, 0,
     run_output("", "Rule: a.exe                        *                      *              TCP  PROXY\n"), "",
     calls({}, proxied_run)},
    {"UpperCaseScheme", {"--process", "a.exe", "--proxy", "SOCKS5://127.0.0.1:80"}, true, 0,
     run_output("", rule_line("a.exe", "*", "*", "TCP", "PROXY")), "",
     calls({}, {"AddProxyConfig 1 127.0.0.1 80", "AddRule a.exe|*|*|0|0|7", "Start", "Stop", "unload"})},
    {"ProxyWithoutScheme", {"--process", "a.exe", "--proxy", "localhost:1080"}, true, 0,
     run_output("", rule_line("a.exe", "*", "*", "TCP", "PROXY")), "",
     calls({}, {"AddProxyConfig 1 localhost 1080", "AddRule a.exe|*|*|0|0|7", "Start", "Stop", "unload"})},
    {"ValuesIgnoreCase", {"--process", "a.exe", "--proxy", proxy_url, "--protocol", "both", "--action", "proxy"}, true,
     0, run_output("", rule_line("a.exe", "*", "*", "BOTH", "PROXY")), "",
     calls({}, {"AddProxyConfig 1 127.0.0.1 11500", "AddRule a.exe|*|*|2|0|7", "Start", "Stop", "unload"})},
    {"LaterOccurrenceWins",
     {"--process", "x.exe", "--action", "BLOCK", "--protocol", "UDP", "--process", "a.exe", "--action", "Direct",
      "--protocol", "tcp", "--verbose", "2", "--verbose", "0"},
     true, 0, run_output("", rule_line("a.exe", "*", "*", "TCP", "DIRECT")), "",
     calls({}, {"AddRule a.exe|*|*|0|1|0", "Start", "Stop", "unload"})},
    {"BlockNeedsNoProxy", {"--process", "a.exe", "--action", "block", "--hosts", "", "--ports", "80,443"}, true, 0,
     run_output("", rule_line("a.exe", "*", "80,443", "TCP", "BLOCK")), "",
     calls({}, {"AddRule a.exe|*|80,443|0|2|0", "Start", "Stop", "unload"})},
    {"OptionalValues",
     {"--appinfo", "--process", "a.exe", "--localhost-via-proxy", "0", "--traffic-log", "yes", "--proxy", proxy_url},
     true, 0, run_output("", rule_line("a.exe", "*", "*", "TCP", "PROXY")), "",
     calls({.traffic_log = 1, .appinfo = 1}, proxied_run)},
    {"OptionalValueZero",
     {"--process", "a.exe", "--appinfo", "0", "--localhost-via-proxy", "--traffic-log", "0", "--proxy", proxy_url},
     true, 0, run_output("", rule_line("a.exe", "*", "*", "TCP", "PROXY")), "",
     calls({.localhost_via_proxy = 1}, proxied_run)},
    {"LongTextsAreCut", {"--process", long_process, "--proxy", proxy_url, "--hosts", std::string(600, 'h')}, true, 0,
     run_output("", rule_line(cut_process, std::string(511, 'h'), "*", "TCP", "PROXY")), "",
     calls({}, {"AddProxyConfig 1 127.0.0.1 11500", "AddRule " + cut_process + "|" + std::string(511, 'h') + "|*|0|0|7",
                "Start", "Stop", "unload"})},
    {"EverySetting",
     {"--process", "a.exe;b.exe", "--proxy", proxy_url, "--hosts", "*.example.com", "--ports", "443",
      "--protocol", "BOTH", "--block-tcp-ports", "853", "--block-udp-ports", "53,3478", "--block-stun",
      "--no-loopback-filter", "--whitelist-process", "w.exe", "--verbose", "3"},
     true, 0,
     replace_all(run_output("\nBlock rule: " + padded("a.exe;b.exe", 28) + " " + padded("*", 22) + " " +
                                padded("853", 14) + " TCP  BLOCK\n" + "Block rule: " + padded("a.exe;b.exe", 28) +
                                " " + padded("*", 22) + " " + padded("53,3478", 14) + " UDP  BLOCK\n",
                            rule_line("a.exe;b.exe", "*.example.com", "443", "BOTH", "PROXY"),
                            "STUN block: enabled for a.exe;b.exe (whitelist exempt)\n"),
                 "(vq_bridge_cli)", "(vq_bridge_cli), w.exe"),
     "",
     calls({.verbose = 3, .capture_loopback = 0, .whitelist = "w.exe", .stun_processes = "a.exe;b.exe"},
           {"AddProxyConfig 1 127.0.0.1 11500", "AddRule a.exe;b.exe|*|853|0|2|0", "AddRule a.exe;b.exe|*|53,3478|1|2|0",
            "AddRule a.exe;b.exe|*.example.com|443|2|0|7", "Start", "Stop", "unload"}),
     "", {},
     {"[LOG]  Ravenlink started", "[CONN] app.exe (PID:4321/kernel) -> example.com (93.184.216.34):443 via Direct",
      "[LOG]  Ravenlink stopped"}},
    {"DohQueryFailed", {"--process", "a.exe", "--proxy", proxy_url, "--block-doh"}, true, 0,
     run_output("", rule_line("a.exe", "*", "*", "TCP", "PROXY")),
     "WARNING: --block-doh: WMI query MSFT_DnsClientDohServerAddress failed.\n", calls({}, proxied_run)},
    {"DohListEmpty", {"--process", "a.exe", "--proxy", proxy_url, "--block-doh"}, true, 0,
     run_output("block-doh: no known DoH servers in system list.\n", rule_line("a.exe", "*", "*", "TCP", "PROXY")), "",
     calls({}, proxied_run), "", "dns.example\n\n"},
    {"DohServersBlocked", {"--process", "a.exe", "--proxy", proxy_url, "--block-doh"}, true, 0,
     run_output("block-doh: block TCP/UDP 443 -> 1.1.1.1, 2606:4700:4700::1111 for a.exe (2 target(s); whitelist "
                "exempt)\n",
                rule_line("a.exe", "*", "*", "TCP", "PROXY")),
     "",
     calls({}, {"AddProxyConfig 1 127.0.0.1 11500", "SetBlockDoh 1.1.1.1;2606:4700:4700::1111|a.exe",
                "AddRule a.exe|*|*|0|0|7", "Start", "Stop", "unload"}),
     "", "1.1.1.1\ndns.example\n2606:4700:4700::1111\n1.1.1.1\n"},
};

// Adds nothing to GoogleTest's base class but the name under which the table is run.
class CliRun : public testing::TestWithParam<cli_case> {};

TEST_P(CliRun, ExitCodeOutputAndLibraryCalls) {
    REQUIRE_ELEVATION();
    const cli_case& c = GetParam();
    // Declared first and so destroyed last, after the variables that name files in it are gone.
    // Every case has a folder of its own, so the recorded calls of two cases never mix.
    const cli_folder folder(SCRIPTED_BRIDGE_LIBRARY);
    const scoped_env calls_file("SCRIPTED_BRIDGE_CALLS", folder.file("calls"));
    // Set even for cases without a failure, where the text is empty and matches no step.
    const scoped_env fail("SCRIPTED_BRIDGE_FAIL", c.fail);
    // Declared outside the condition so that the variable lasts through the run. It is built in
    // place, as the class cannot be copied.
    std::optional<scoped_env> doh_list;
    if (c.doh_list) {
        // The temporary stream closes at the end of the statement, so the list is complete before
        // the program starts.
        std::ofstream(folder.file("doh")) << *c.doh_list;
        doh_list.emplace("VQ_CLI_TEST_DOH_LIST", folder.file("doh"));
    }
    // A case marked as running gets one SIGINT; the others get no signal and have to end by
    // themselves.
    const outcome o = run(with_program(folder.program(), c.args), c.runs ? std::vector<int>{SIGINT} : std::vector<int>{});
    EXPECT_EQ(o.code, c.code);
    // The usage text is the one expected output with the placeholder; the other texts pass through
    // unchanged.
    EXPECT_EQ(o.out, replace_all(c.out, "{program}", folder.program()));
    EXPECT_EQ(o.logged, c.logged);
    EXPECT_EQ(o.err, c.err);
    // Read after the program has ended, so the line that the unloading writes is in the file too.
    // The comparison covers the order of the calls as well as their arguments.
    EXPECT_EQ(read_lines(folder.file("calls")), c.calls);
}

// Names each test after its row, for instance
// Table/CliRun.ExitCodeOutputAndLibraryCalls/NormalRun. The names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, CliRun, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<cli_case>& info) { return info.param.name; });

TEST(Cli, WithoutElevationEveryCommandLineButHelpIsRefused) {
    const cli_folder folder(SCRIPTED_BRIDGE_LIBRARY);
    const scoped_env calls_file("SCRIPTED_BRIDGE_CALLS", folder.file("calls"));
    // As root the program runs as nobody, without any capability.
    const texts drop = elevated_here() ? texts{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                               "--inh-caps=-all", "--bounding-set=-all"}
                                       : texts{};
    // setpriv replaces itself with the program, so the exit code and the output are the program's
    // own. A test that does not run as root starts the program directly.
    const auto unelevated = [&](const texts& args) {
        texts argv = drop;
        argv.push_back(folder.program());
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    };
    const std::string refusal = "ERROR: Administrator privileges required.\n";
    // The second command line names no program and the third has an unusable port list and no
    // proxy. That they get the same refusal shows that the elevation test comes before the option
    // checks.
    for (const texts& args : {texts{"--process", "a.exe", "--proxy", proxy_url}, texts{"--verbose", "1"},
                              texts{"--process", "a.exe", "--block-tcp-ports", ";"}}) {
        const outcome o = unelevated(args);
        EXPECT_EQ(o.code, 1) << args[0];
        EXPECT_EQ(o.out, "") << args[0];
        EXPECT_EQ(o.err, refusal) << args[0];
    }
    // Help is answered before the elevation test, so it works for any user.
    const outcome help = unelevated({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, replace_all(usage_text, "{program}", folder.program()));
    const outcome bad = unelevated({"--verbose", "9"});  // the options are read first
    EXPECT_EQ(bad.err, "ERROR: --verbose level must be 0-3.\n");
    EXPECT_TRUE(read_lines(folder.file("calls")).empty()) << "the library was loaded";
}

TEST(Cli, LibraryMissingOrIncomplete) {
    REQUIRE_ELEVATION();
    const texts args = {"--process", "a.exe", "--proxy", proxy_url};
    // The program without a library beside it.
    const cli_folder alone("");
    const outcome missing = run(with_program(alone.program(), args));
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "");
    // The whole text has to match, line breaks in the raw string included. The error number comes
    // from the system and is left open.
    EXPECT_TRUE(std::regex_match(missing.err, std::regex(R"(ERROR: Cannot load libvq_bridge_core\.so \(error \d+\)
Ensure libvq_bridge_core\.so is in the same directory\.
)"))) << missing.err;

    // This library loads but lacks two of the functions, so the run gets past the first failure
    // and ends at the binding.
    const cli_folder incomplete(INCOMPLETE_BRIDGE_LIBRARY);
    const scoped_env calls_file("SCRIPTED_BRIDGE_CALLS", incomplete.file("calls"));
    const outcome partial = run(with_program(incomplete.program(), args));
    EXPECT_EQ(partial.code, 1);
    // "DLL loaded." is printed only once every function is bound.
    EXPECT_EQ(partial.out, "");
    // The first missing one in binding order is named.
    EXPECT_EQ(partial.err, "ERROR: 'VQBridge_SetBlockStun' not found in libvq_bridge_core.so\n");
    // The single line shows that no library function was called before the binding was found
    // incomplete.
    EXPECT_EQ(read_lines(incomplete.file("calls")), texts{"unload"});
}

TEST(Cli, EveryStopRequestAfterTheFirstIsIgnoredAndQueuedLinesComeFirst) {
    REQUIRE_ELEVATION();
    const cli_folder folder(SCRIPTED_BRIDGE_LIBRARY);
    const scoped_env calls_file("SCRIPTED_BRIDGE_CALLS", folder.file("calls"));
    // Gives the log queue a backlog during the stop, while further signals arrive.
    const scoped_env stop_lines("SCRIPTED_BRIDGE_STOP_LINES", "100");
    // SIGTERM and SIGHUP reach the handler as the same control type, SIGINT as another, so
    // repeated and mixed requests are both covered.
    const outcome o = run(with_program(folder.program(), {"--process", "a.exe", "--proxy", proxy_url, "--verbose", "1"}),
                          {SIGINT, SIGTERM, SIGHUP, SIGINT});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, run_output("", rule_line("a.exe", "*", "*", "TCP", "PROXY")));
    texts logged = {"[LOG]  Ravenlink started"};
    // With the first and the last line this makes 102 lines in order; one lost, doubled or swapped
    // fails the comparison.
    for (int i = 0; i < 100; ++i) logged.push_back("[LOG]  stop line " + std::to_string(i));
    logged.push_back("[LOG]  Ravenlink stopped");
    EXPECT_EQ(o.logged, logged);  // all of them before "VQBridge stopped."
    EXPECT_EQ(o.err, "");
    // Holds a single "Stop" although four signals were sent.
    EXPECT_EQ(read_lines(folder.file("calls")), calls({.verbose = 1}, proxied_run));
}

TEST(Cli, RunsTheLibraryUntilSigint) {
    REQUIRE_ELEVATION();
    // The real library records no calls, so this test judges it by its log lines.
    const cli_folder folder(VQ_BRIDGE_CORE_LIBRARY);
    const outcome o = run(with_program(folder.program(), {"--process", "app.exe", "--proxy", proxy_url, "--protocol",
                                                          "BOTH", "--block-stun", "--no-loopback-filter", "--appinfo",
                                                          "--verbose", "1"}),
                          {SIGINT, SIGINT});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    // The STUN line is part of the program's own summary; the library's message about the same
    // setting is looked for among the log lines below.
    EXPECT_EQ(o.out, run_output("", rule_line("app.exe", "*", "*", "BOTH", "PROXY"),
                                "STUN block: enabled for app.exe (whitelist exempt)\n"));
    // Answers the position of a line, or the number of lines when it is missing.
    const auto at = [&](const std::string& line) {
        return std::find(o.logged.begin(), o.logged.end(), "[LOG]  " + line) - o.logged.begin();
    };
    // Made signed to fit the iterator difference it is compared with.
    const auto count = static_cast<ptrdiff_t>(o.logged.size());
    EXPECT_LT(at("Ravenlink started"), at("WinDivert loopback filter: off"));
    EXPECT_LT(at("WinDivert loopback filter: off"), at("STUN block: on (processes: app.exe; whitelist exempt)"));
    EXPECT_LT(at("STUN block: on (processes: app.exe; whitelist exempt)"), at("Rule: app.exe -> PROXY"));
    // Proves the last line of the chain present, and through the comparisons above the earlier
    // ones too, since a missing line would stand at the end. Other lines may come between them.
    EXPECT_LT(at("Rule: app.exe -> PROXY"), count);
    EXPECT_EQ(o.logged.back(), "[LOG]  Ravenlink stopped");
    // The second SIGINT must not bring a second stop.
    EXPECT_EQ(std::count(o.logged.begin(), o.logged.end(), "[LOG]  Ravenlink stopped"), 1) << "stopped twice";
}

}  // namespace
