/*
 * Checks the reading of the command line, the proxy URL and the option values, mostly with tables
 * of inputs and expected results. The parser is called through a helper that builds the argument
 * array from strings, without a program path, as parse_command_line expects. Parsing and value
 * checks are tested apart because the parser itself accepts any text as a program list, proxy or
 * port list. Failed rows are labelled with their input through the streamed text.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "option_checks.h"
#include "proxy_url.h"

namespace vqcli {
namespace {

parsed_command_line parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    // The pointers refer to the strings in args, which outlive the call; the returned options hold
    // their own copies.
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parse_command_line(argv);
}

TEST(CommandLine, OutcomesAndErrorLines) {
    struct row {
        std::vector<std::string> args;
        parse_outcome outcome;
        std::string error;
    };
    // The rows also fix the order of decisions: "-?" wins over the unknown word after it, and a
    // help form still counts after a complete option. A missing value fails with an empty error,
    // while an empty value, as in --protocol "", is a value and gets the option's error line.
    // Option names must match in case.
    const row rows[] = {
        {{}, parse_outcome::show_usage, ""},
        {{"--help"}, parse_outcome::show_usage, ""},
        {{"--process", "a.exe", "-h"}, parse_outcome::show_usage, ""},
        {{"-?", "--bogus"}, parse_outcome::show_usage, ""},
        {{"--HELP"}, parse_outcome::fail, "ERROR: Unknown option '--HELP'. Use --help.\n"},
        {{"--process"}, parse_outcome::fail, ""},
        {{"--process", "a.exe", "--proxy"}, parse_outcome::fail, ""},
        {{"--protocol"}, parse_outcome::fail, ""},
        {{"--verbose"}, parse_outcome::fail, ""},
        {{"--verbose", "4"}, parse_outcome::fail, "ERROR: --verbose level must be 0-3.\n"},
        {{"--verbose", "1x"}, parse_outcome::fail, "ERROR: --verbose level must be 0-3.\n"},
        {{"--verbose", "-1"}, parse_outcome::fail, "ERROR: --verbose level must be 0-3.\n"},
        {{"--protocol", ""}, parse_outcome::fail, "ERROR: --protocol must be TCP, UDP, or BOTH.\n"},
        {{"--protocol", "ICMP"}, parse_outcome::fail, "ERROR: --protocol must be TCP, UDP, or BOTH.\n"},
        {{"--action", "drop"}, parse_outcome::fail, "ERROR: --action must be PROXY, DIRECT, or BLOCK.\n"},
        {{"a.exe"}, parse_outcome::fail, "ERROR: Unknown option 'a.exe'. Use --help.\n"},
        {{"--Process", "a.exe"}, parse_outcome::fail, "ERROR: Unknown option '--Process'. Use --help.\n"},
        {{"--process", "--proxy"}, parse_outcome::run, ""},  // a value is taken whatever it looks like
    };
    for (const row& r : rows) {
        const parsed_command_line parsed = parse(r.args);
        // The row without arguments has no front(), so it needs a label of its own.
        const std::string where = r.args.empty() ? "(none)" : r.args.front() + " ...";
        EXPECT_EQ(parsed.outcome, r.outcome) << where;
        EXPECT_EQ(parsed.error, r.error) << where;
    }
}

TEST(CommandLine, ValuesDefaultsAndLaterWins) {
    // Only --process is given, so the other fields show their defaults. Parsing succeeds without
    // --proxy too, since the parser requires no particular option.
    const cli_options defaults = parse({"--process", "a.exe"}).options;
    EXPECT_EQ(defaults.process, "a.exe");
    EXPECT_EQ(defaults.protocol, rule_protocol::tcp);
    EXPECT_EQ(defaults.action, rule_action::proxy);
    EXPECT_EQ(defaults.appinfo, 0);
    EXPECT_EQ(defaults.verbose, 0);
    EXPECT_TRUE(defaults.hosts.empty());
    EXPECT_FALSE(defaults.block_doh);

    // --action and --process are given twice and the second value must win. The mixed case of
    // "both" and "Proxy" shows that choice values, unlike option names, ignore case.
    const cli_options o = parse({"--protocol", "both", "--action", "Proxy", "--action", "direct", "--process", "a.exe",
                                 "--process", "b.exe;c.exe", "--verbose", "3", "--no-loopback-filter",
                                 "--block-stun", "--block-doh", "--whitelist-process", "w.exe", "--hosts", "*.x",
                                 "--ports", "80,443", "--block-tcp-ports", "853", "--block-udp-ports", "53"})
                              .options;
    EXPECT_EQ(o.protocol, rule_protocol::both);
    EXPECT_EQ(o.action, rule_action::direct);
    EXPECT_EQ(o.process, "b.exe;c.exe");
    EXPECT_EQ(o.verbose, 3);
    EXPECT_TRUE(o.no_loopback_filter && o.block_stun && o.block_doh);
    EXPECT_EQ(o.whitelist, "w.exe");
    EXPECT_EQ(o.hosts, "*.x");
    EXPECT_EQ(o.ports, "80,443");
    EXPECT_EQ(o.block_tcp_ports, "853");
    EXPECT_EQ(o.block_udp_ports, "53");
}

TEST(CommandLine, OptionalZeroOrOne) {
    struct row {
        std::vector<std::string> args;
        int32_t appinfo;
        std::string process;
    };
    // The process column shows whether the word after --appinfo was consumed correctly: had
    // "--process" been taken as its value, "a.exe" would be an unknown option and the parse would
    // fail.
    const row rows[] = {
        {{"--process", "a.exe", "--appinfo"}, 1, "a.exe"},
        {{"--appinfo", "0", "--process", "a.exe"}, 0, "a.exe"},
        {{"--appinfo", "1", "--process", "a.exe"}, 1, "a.exe"},
        {{"--appinfo", "--process", "a.exe"}, 1, "a.exe"},  // an option is not consumed
        {{"--appinfo", "no", "--process", "a.exe"}, 1, "a.exe"},  // any other word is, and means 1
        {{"--appinfo", "00", "--process", "a.exe"}, 1, "a.exe"},
        {{"--appinfo", "0", "--appinfo", "--process", "a.exe"}, 1, "a.exe"},
    };
    for (const row& r : rows) {
        const parsed_command_line parsed = parse(r.args);
        // The second word tells the rows apart better than the first, and each row has at least
        // three words.
        ASSERT_EQ(parsed.outcome, parse_outcome::run) << r.args[1];
        EXPECT_EQ(parsed.options.appinfo, r.appinfo) << r.args[1];
        EXPECT_EQ(parsed.options.process, r.process) << r.args[1];
    }
    // The last --localhost-via-proxy stands at the end without a value, so it sets 1 over the
    // earlier 0. --traffic-log is followed by an option and gets 1 as well.
    const cli_options o = parse({"--localhost-via-proxy", "0", "--traffic-log", "--localhost-via-proxy"}).options;
    EXPECT_EQ(o.localhost_via_proxy, 1);
    EXPECT_EQ(o.traffic_log, 1);
    EXPECT_EQ(parse({"--traffic-log", "0"}).options.traffic_log, 0);
}

TEST(CommandLine, LongTextsAreCutToTheirBuffers) {
    struct row {
        const char* option;
        std::string cli_options::*field;
        // One less than the option's buffer, which leaves room for the terminating zero: 1023 of
        // 1024.
        size_t kept;
    };
    const row rows[] = {
        {"--process", &cli_options::process, 1023},        {"--whitelist-process", &cli_options::whitelist, 1023},
        {"--proxy", &cli_options::proxy, 511},             {"--hosts", &cli_options::hosts, 511},
        {"--ports", &cli_options::ports, 255},             {"--block-tcp-ports", &cli_options::block_tcp_ports, 255},
        {"--block-udp-ports", &cli_options::block_udp_ports, 255},
    };
    for (const row& r : rows) {
        const std::string fits(r.kept, 'x');
        // A text of just the kept length must come through whole; the next check adds two
        // characters, and both must be gone.
        EXPECT_EQ(parse({r.option, fits}).options.*r.field, fits) << r.option;
        EXPECT_EQ(parse({r.option, fits + "yz"}).options.*r.field, fits) << r.option;
    }
}

TEST(ProxyUrl, FormsAcceptedAndRefused) {
    struct row {
        const char* url;
        bool accepted;
        const char* host;
        uint16_t port;
    };
    // Host and port are compared only for accepted rows; refused ones carry fillers. In "[::1]"
    // the split is at the last colon and the brackets stay part of the host. The scheme is
    // optional, but "://" with nothing before it is refused.
    const row rows[] = {
        {"socks5://127.0.0.1:11500", true, "127.0.0.1", 11500},
        {"SOCKS5://host:80", true, "host", 80},
        {"127.0.0.1:11500", true, "127.0.0.1", 11500},
        {"socks5://[::1]:1080", true, "[::1]", 1080},
        {"socks5://h:65535", true, "h", 65535},
        {"http://127.0.0.1:80", false, "", 0},
        {"://127.0.0.1:80", false, "", 0},
        {"socks5socks5socks://h:80", false, "", 0},  // a scheme of 17 characters
        {"socks5://user:pw@127.0.0.1:1080", false, "", 0},
        {"socks5://127.0.0.1", false, "", 0},
        {"socks5://:1080", false, "", 0},
        {"socks5://", false, "", 0},
        {"socks5://h:0", false, "", 0},
        {"socks5://h:65536", false, "", 0},
        {"socks5://h:", false, "", 0},
        {"socks5://h:80x", false, "", 0},
        {"socks5://h:+80", false, "", 0},
    };
    for (const row& r : rows) {
        const std::optional<proxy_address> address = parse_proxy_url(r.url);
        // Has to be an ASSERT, because a row that is wrongly refused would leave no address for
        // the checks below.
        ASSERT_EQ(address.has_value(), r.accepted) << r.url;
        if (!address) continue;
        EXPECT_EQ(address->host, r.host) << r.url;
        EXPECT_EQ(address->port, r.port) << r.url;
    }
    // The longest host accepted is 255 characters; one more is refused.
    EXPECT_TRUE(parse_proxy_url("socks5://" + std::string(255, 'h') + ":1"));
    EXPECT_FALSE(parse_proxy_url("socks5://" + std::string(256, 'h') + ":1"));
}

TEST(OptionChecks, ProgramListsAndPortBlockLists) {
    struct row {
        const char* text;
        bool names_program;
        bool port_list;
    };
    // Each text goes through both checks, which do not depend on each other: "443,853" is a port
    // list and also counts as naming programs. A port list allows neither ";" nor blanks, so
    // "53;853" and "443, 853" fail there, and ",,," fails for want of a digit.
    const row rows[] = {
        {"a.exe", true, false},
        {" , ;\t;", false, false},
        {"", false, false},
        {"\"\",  b.exe", true, false},
        {"\"\" , \"\"", false, false},
        {"\"", true, false},  // a lone quote is a name of its own
        {"\"a b.exe\" trailing", true, false},
        {"443,853", true, true},
        {"1000-2000", true, true},
        {",,,", false, false},
        {"53;853", true, false},
        {"443, 853", true, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(names_a_program(r.text), r.names_program) << r.text;
        EXPECT_EQ(is_port_block_list(r.text), r.port_list) << r.text;
    }
}

}  // namespace
}  // namespace vqcli
