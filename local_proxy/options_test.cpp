#include "options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct parse_outcome {
    bool ok;
    velbo_options opts;
    std::string log;
};

parse_outcome parse(std::vector<std::string> args) {
    args.insert(args.begin(), "velbo");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    parse_outcome r;
    CaptureStderr();
    r.ok = parse_options(static_cast<int>(args.size()), argv.data(), r.opts);
    r.log = GetCapturedStderr();
    return r;
}

const std::vector<std::string> kBase = {"-s", "node.example", "-p", "8388", "-b", "127.0.0.1", "-l", "11500", "-m", "none"};

std::vector<std::string> base_with(std::vector<std::string> extra) {
    auto v = kBase;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
}

class settings_file {
public:
    explicit settings_file(const std::string& body) {
        char tmpl[] = "/tmp/velbo-settings-XXXXXX";
        const int fd = mkstemp(tmpl);
        path_ = tmpl;
        FILE* f = fdopen(fd, "w");
        fputs(body.c_str(), f);
        fclose(f);
    }
    ~settings_file() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(Options, PairsFormDefaultsAndValues) {
    const auto r = parse(base_with({"--socks5-user", "u", "--socks5-passwd", "p", "--host-acl-conf", "./acl/cn.acl.20260108",
                                    "--ipv6-enable", "1", "--ip-acl-mode", "3x", "--max-duration", "-5"}));
    ASSERT_TRUE(r.ok) << r.log;
    const auto& o = r.opts;
    EXPECT_EQ(*o.server_host, "node.example");
    EXPECT_EQ(o.server_port_number, 8388);
    EXPECT_EQ(o.local_port_number, 11500);
    EXPECT_EQ(o.local_addrs, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(o.obfs, "http");
    EXPECT_EQ(o.obfs_http_uri, "/");
    EXPECT_EQ(o.obfs_http_method, "POST");
    EXPECT_EQ(o.obfs_host, kDefaultObfsHost);
    EXPECT_EQ(*o.acl_password, "cn.acl.20260108");
    EXPECT_EQ(o.ipv6_enable, 1);
    EXPECT_EQ(o.ip_acl_mode, 3);     // atoi reads the leading number
    EXPECT_EQ(o.max_duration, 0);    // negative becomes "no limit"
}

TEST(Options, PrefixMatchingAndOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::function<void(const velbo_options&)> check;
    } cases[] = {
        {"-sX counts as -s", {"-sfoo", "other.host"}, [](auto& o) { EXPECT_EQ(*o.server_host, "other.host"); }},
        {"later value replaces", {"-m", "none2"}, [](auto& o) { EXPECT_EQ(*o.method, "none2"); }},
        {"--obfs-hostX is --obfs-host", {"--obfs-hostname", "h.example"}, [](auto& o) {
             EXPECT_EQ(o.obfs_host, "h.example");
             EXPECT_EQ(o.obfs, "http");
         }},
        {"--obfsXYZ is --obfs", {"--obfs-x", "tls"}, [](auto& o) { EXPECT_EQ(o.obfs, "tls"); }},
        {"unknown option skipped with its value", {"--bogus", "-s", "--unix-path", "/x"}, [](auto& o) {
             EXPECT_EQ(*o.server_host, "node.example");
             EXPECT_EQ(*o.unix_path, "/x");
         }},
        {"-b appends over several options", {"-b", "::1,10.0.0.1"}, [](auto& o) {
             EXPECT_EQ(o.local_addrs, (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.1"}));
         }},
        {"ninth address dropped", {"-b", "2,3,4,5,6,7,8,9"}, [](auto& o) {
             ASSERT_EQ(o.local_addrs.size(), 8u);
             EXPECT_EQ(o.local_addrs.back(), "8");
         }},
        {"obfs before obfs-host still gets the host", {"--obfs", "tls", "--obfs-host", "late.example"}, [](auto& o) {
             EXPECT_EQ(o.obfs, "tls");
             EXPECT_EQ(o.obfs_host, "late.example");
         }},
    };
    for (const auto& c : cases) {
        const auto r = parse(base_with(c.extra));
        ASSERT_TRUE(r.ok) << c.name << ": " << r.log;
        c.check(r.opts);
    }
}

TEST(Options, ValidationOrderAndMessages) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string log;  // "" means nothing logged
    } cases[] = {
        {"no arguments", {}, ""},
        {"two pairs only", {"-s", "a", "-p", "1"}, ""},
        {"-h first", {"-h", "x", "-s", "a", "-p", "1", "-b", "127.0.0.1", "-l", "2", "-m", "none"}, ""},
        {"-h later", base_with({"-help", "1"}), ""},
        {"missing -l", {"-s", "a", "-p", "1", "-b", "127.0.0.1", "-m", "none"}, ""},
        {"odd count", base_with({"--obfs"}), "\toption --obfs has no value\r\n"},
        {"-p zero", {"-s", "a", "-p", "0", "-b", "127.0.0.1", "-l", "2", "-m", "none"}, "\tinvalid port for -p: 0\r\n"},
        {"-p wraps", {"-s", "a", "-p", "65536", "-b", "127.0.0.1", "-l", "2", "-m", "none"}, "\tinvalid port for -p: 65536\r\n"},
        {"-l text", {"-s", "a", "-p", "1", "-b", "127.0.0.1", "-l", "80x", "-m", "none"}, "\tinvalid port for -l: 80x\r\n"},
        {"-l negative", {"-s", "a", "-p", "1", "-b", "127.0.0.1", "-l", "-1", "-m", "none"}, "\tinvalid port for -l: -1\r\n"},
        {"empty user", base_with({"--socks5-user", ""}), "\tauth_user is NEED!\r\n"},
        {"empty password", base_with({"--socks5-passwd", ""}), "\tauth_user is NEED!\r\n"},
        {"salsa20 without key", {"-s", "a", "-p", "1", "-b", "127.0.0.1", "-l", "2", "-m", "salsa20"}, "\tmethod or key is NULL!\r\n"},
        {"no method", {"-s", "a", "-p", "1", "-b", "127.0.0.1", "-l", "2", "-d", "0"}, "\tmethod or key is NULL!\r\n"},
        {"port checked before auth", {"-s", "a", "-p", "x", "-b", "127.0.0.1", "-l", "2", "--socks5-user", ""}, "invalid port for -p"},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.args);
        EXPECT_FALSE(r.ok) << c.name;
        if (c.log.empty()) {
            EXPECT_EQ(r.log, "") << c.name;
        } else {
            EXPECT_NE(r.log.find(" WARN  ["), std::string::npos) << c.name << ": " << r.log;
            EXPECT_NE(r.log.find(c.log), std::string::npos) << c.name << ": " << r.log;
        }
    }
}

TEST(Options, ObfuscationPluginIsBoundFromTheFinalValues) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        const char* plugin;  // nullptr: no obfuscation
        std::string host, uri, method;
    } cases[] = {
        {"no --obfs: http with the defaults", {}, "http", kDefaultObfsHost, "/", "POST"},
        {"tls, host given after --obfs", {"--obfs", "tls", "--obfs-host", "late.example"}, "tls", "late.example", "/", "POST"},
        {"http with every setting",
         {"--obfs-http-uri", "/ws", "--obfs", "http", "--obfs-http-method", "GET", "--obfs-host", "h.example"},
         "http", "h.example", "/ws", "GET"},
        {"none", {"--obfs", "none"}, nullptr, "", "", ""},
        {"names compare exactly", {"--obfs", "TLS"}, nullptr, "", "", ""},
        {"unused values are not checked", {"--obfs", "none", "--obfs-host", "a\r\nb"}, nullptr, "", "", ""},
    };
    for (const auto& c : cases) {
        const auto r = parse(base_with(c.extra));
        ASSERT_TRUE(r.ok) << c.name << ": " << r.log;
        const auto& bound = r.opts.selected_obfs;
        if (!c.plugin) {
            EXPECT_FALSE(bound) << c.name;
            continue;
        }
        ASSERT_TRUE(bound) << c.name;
        EXPECT_STREQ(bound->name, c.plugin) << c.name;
        EXPECT_EQ(bound->host, c.host) << c.name;
        EXPECT_EQ(bound->uri, c.uri) << c.name;
        EXPECT_EQ(bound->method, c.method) << c.name;
        EXPECT_EQ(bound->port, 8388) << c.name;
    }
}

TEST(Options, ObfuscationSettingsMustFitTheHeader) {
    // With -p 8388 the Host field is the host and ":8388"; the longest header
    // (method, uri, that field and 161 fixed bytes) may take 511 bytes.
    const std::string host250(250, 'h');
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string log;  // "" means accepted
    } cases[] = {
        {"host field of 255", {"--obfs-host", host250}, ""},
        {"host field of 256", {"--obfs-host", host250 + "h"}, "\t--obfs-host too long for the Host header (256 characters, at most 255)\r\n"},
        {"header of 511", {"--obfs-host", host250, "--obfs-http-uri", std::string(91, 'u')}, ""},
        {"header of 512", {"--obfs-host", host250, "--obfs-http-uri", std::string(92, 'u')},
         "too long for the request header (512 bytes, at most 511)\r\n"},
        {"CR LF in the method", {"--obfs-http-method", "GET\r\nX-Injected: 1"},
         "\t--obfs-http-method holds CR, LF or NUL: GET\\x0d\\x0aX-Injected: 1\r\n"},
        {"LF in the uri", {"--obfs-http-uri", "/a\nb"}, "\t--obfs-http-uri holds CR, LF or NUL: /a\\x0ab\r\n"},
        {"CR in the tls server name", {"--obfs", "tls", "--obfs-host", "a\rb"}, "\t--obfs-host holds CR, LF or NUL: a\\x0db\r\n"},
    };
    for (const auto& c : cases) {
        const auto r = parse(base_with(c.extra));
        if (c.log.empty()) {
            EXPECT_TRUE(r.ok) << c.name << ": " << r.log;
            continue;
        }
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_NE(r.log.find(" WARN  [parse_argus:"), std::string::npos) << c.name << ": " << r.log;
        EXPECT_NE(r.log.find(c.log), std::string::npos) << c.name << ": " << r.log;
    }
}

TEST(Options, OptionTextIsEscapedInTheLog) {
    const auto r = parse({"-s", "a", "-p", "1\r\nforged", "-b", "127.0.0.1", "-l", "2", "-m", "none"});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.log.find("1\\x0d\\x0aforged"), std::string::npos) << r.log;
}

TEST(Options, OnlyOneCredentialIsAllowed) {
    EXPECT_TRUE(parse(base_with({"--socks5-user", "u"})).ok);
    EXPECT_TRUE(parse(base_with({"--socks5-passwd", "p"})).ok);
}

TEST(Options, SettingsFileLineRules) {
    settings_file f(
        "# comment line;\n"
        " server-host skipped.example;\n"
        "server-host node.example;\n"
        "local-host 127.0.0.1,::1;\n"
        "local-port    11500;\n"
        "server-port 8388;trailing text\n"
        "encrypt-method none  ;\n"       // spaces before ";" belong to the value
        "server nohost-semicolon\n"      // no ";": skipped
        "obfs-h prefix.example;\n"       // leading part of obfs-host
        "obfs ;\n"                       // empty value: skipped
        "max-durationX 5;\n"             // longer than any name: ignored
        "socks5 shortuser;\n"            // first name beginning with it: socks5-user
        "\r\n"
        "\n"
        "unknown-key v;\n");
    const auto r = parse({"-d", "7", "-c", f.path()});
    ASSERT_TRUE(r.ok) << r.log;
    const auto& o = r.opts;
    EXPECT_EQ(o.daemon, 7);
    EXPECT_EQ(*o.server_host, "node.example");
    EXPECT_EQ(o.local_addrs, (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(*o.local_port, "11500");
    EXPECT_EQ(*o.server_port, "8388");
    EXPECT_EQ(*o.method, "none  ");
    EXPECT_EQ(o.obfs_host, "prefix.example");
    EXPECT_EQ(o.obfs, "http");
    EXPECT_EQ(o.max_duration, 1440);
    EXPECT_EQ(*o.socks5_user, "shortuser");
}

TEST(Options, SettingsFileLongLineContinuesAsNextLine) {
    // 255 characters fill one read; the rest of the line is read as a line of its own.
    std::string body = "server-host node.example;" + std::string(230, 'x') + "local-port 11500;\n" +
                       "server-port 1;\nlocal-host 127.0.0.1;\nencrypt-method none;\n";
    settings_file f(body);
    const auto r = parse({"-d", "0", "-c", f.path()});
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(*r.opts.local_port, "11500");
}

TEST(Options, SettingsFileThatDoesNotOpen) {
    const auto r = parse({"-d", "0", "-c", "/nonexistent/velbo.conf"});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.log.find(" ERROR [parse_argus_short:"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("open file [/nonexistent/velbo.conf] failed!\r\n"), std::string::npos) << r.log;
}

TEST(Options, PathBasename) {
    EXPECT_EQ(path_basename("./acl/cn.acl.20260108"), "cn.acl.20260108");
    EXPECT_EQ(path_basename("C:\\app\\acl\\daily.acl"), "daily.acl");
    EXPECT_EQ(path_basename("a\\b/c"), "c");
    EXPECT_EQ(path_basename("plain"), "plain");
    EXPECT_EQ(path_basename("dir/"), "");
    EXPECT_EQ(path_basename(nullptr), std::nullopt);
}

}  // namespace
