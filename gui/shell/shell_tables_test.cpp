// The shell's fixed tables: configuration, permissions, scopes, the
// second-instance record and line.
#include <gtest/gtest.h>

#include <map>

#include "shell/app_config.h"
#include "shell/command_scopes.h"
#include "shell/pattern_match.h"
#include "shell/permissions.h"
#include "shell/single_instance.h"
#include "shell/window_icon.h"

namespace qmvacc {
namespace {

// The expected values are written out as literals rather than taken from the configuration, so a
// change to the table fails here until both sides are changed together.
TEST(AppConfig, PinnedValues) {
    const app_config& c = app_configuration();
    EXPECT_EQ(c.identity.product_name, "Pelorin");
    EXPECT_EQ(c.identity.program_file_name, "qmvacc");
    EXPECT_EQ(c.identity.version, "2.2.1");
    EXPECT_EQ(c.identity.identifier, "com.orlent.qmv");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.content, "index.html");
    EXPECT_EQ(c.window.title, "Pelorin");
    EXPECT_EQ(c.window.width, 440);
    EXPECT_EQ(c.window.height, 680);
    EXPECT_FALSE(c.window.resizable);
    EXPECT_TRUE(c.window.created_at_start);
    EXPECT_TRUE(c.window.visible);
    EXPECT_FALSE(c.window.centred);
    // The flags are joined with && so that one false flag fails the line; the failure shows the
    // whole expression, not which flag it was.
    EXPECT_TRUE(c.window.focused && c.window.focusable && c.window.decorations && c.window.shadow);
    EXPECT_TRUE(c.window.maximizable && c.window.minimizable && c.window.closable && c.window.file_drops);
    // Joined with ||, so a single flag that turns true fails the line.
    EXPECT_FALSE(c.window.fullscreen || c.window.maximized || c.window.transparent || c.window.always_on_top ||
                 c.window.skip_taskbar || c.window.incognito || c.window.https_scheme || c.window.script_disabled);
    EXPECT_EQ(c.security.content_security_policy,
              "default-src * data: blob: 'unsafe-inline' 'unsafe-eval' 'unsafe-hashes';");
    EXPECT_EQ(c.content.dist_folder, "../dist");
    EXPECT_FALSE(c.content.inject_global_script);
    EXPECT_EQ(c.bundle.icons[0], "icons/tray.ico");
    // Stops the test here if the size is wrong, since the two indexes below would read past the
    // end of a shorter list.
    ASSERT_EQ(c.bundle.side_programs.size(), 2u);
    EXPECT_EQ(c.bundle.side_programs[0].name, "velbo");
    EXPECT_EQ(c.bundle.side_programs[1].name, "sysproxy");
    // Compared as text, so key order and spacing count, not just the meaning of the JSON.
    EXPECT_EQ(c.plugin_settings, R"({"deep-link":{"desktop":{"schemes":["qmvacc"]}}})");

    // The port is checked through the parser, which shows that the configured address is one the
    // parser accepts. The assertion has to come before the dereference.
    const auto dev = parse_development_address(c.content.development_url);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->port, 1420);
}

TEST(AppConfig, VersionParsing) {
    // A part that is absent comes back as an empty string: "2.2.1" has neither a pre-release nor a
    // build, while "1.0.0-rc.1+b5" splits into "rc.1" after the hyphen and "b5" after the plus
    // sign.
    EXPECT_EQ(parse_version("2.2.1"), (semantic_version{2, 2, 1, "", ""}));
    EXPECT_EQ(parse_version("1.0.0-rc.1+b5"), (semantic_version{1, 0, 0, "rc.1", "b5"}));
    // Each text breaks one rule: nothing at all, a missing third number, a trailing dot, a leading
    // zero, a letter in place of a number, an empty pre-release, an empty build and a leading
    // space. The parser must refuse them rather than repair them.
    for (const char* bad : {"", "2.2", "2.2.1.", "02.2.1", "2.x.1", "2.2.1-", "2.2.1+", " 2.2.1"}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
}

TEST(WindowIcon, OwnImageOfTheRightShape) {
    const auto icon = default_window_icon();
    // 128 rows of 128 pixels at 4 bytes each make 65536 bytes.
    EXPECT_EQ(icon.size(), 65536u);
    // Alpha is the fourth byte of a pixel, so index 3 is the alpha of the first one.
    EXPECT_EQ(icon[3], 0) << "the corner is transparent";
    // Row 64, column 64: pixel 64 * 128 + 64 = 8256, which starts at byte 33024. Its alpha, at
    // byte 33027, must be fully opaque.
    const std::size_t centre = (64 * 128 + 64) * 4;
    EXPECT_EQ(icon[centre + 3], 255);
}

TEST(Permissions, CommandsPerPlugin) {
    // The counts add up to the 142 commands checked below, and the 16 keys match the number of
    // plugins. Allowing one more command means changing its plugin's count and the total.
    const std::map<std::string_view, int> expected = {
        {"app", 8},   {"dialog", 3}, {"event", 4},     {"http", 5},      {"image", 5},  {"menu", 22},
        {"notification", 16},        {"os", 7},        {"path", 8},      {"process", 2}, {"resources", 1},
        {"shell", 3}, {"store", 14}, {"tray", 12},     {"webview", 4},   {"window", 28},
    };
    std::map<std::string_view, int> counted;
    std::map<std::string_view, int> names;
    for (const auto& c : allowed_commands()) {
        ASSERT_TRUE(is_plugin_command(c.name)) << c.name;
        // Groups by the text before the first dot, so "http.fetch_send" counts towards "http".
        ++counted[c.name.substr(0, c.name.find('.'))];
        // The increment yields 1 the first time a name is seen and 2 at a repeat, so a duplicate
        // fails at its second entry and is named.
        EXPECT_EQ(++names[c.name], 1) << "listed twice: " << c.name;
    }
    // Comparing whole maps also catches a plugin that is missing from the list or one that is not
    // expected, not just a wrong count.
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(allowed_commands().size(), 142u);
    EXPECT_EQ(shell_plugins().size(), 16u);

    std::map<std::string_view, int> scoped;
    for (const auto& c : allowed_commands()) {
        // Scope 0 stands for a command without a scope. Collecting the rest and comparing the
        // whole map fails both when a command loses its scope and when another one gains one.
        if (c.scope) scoped[c.name] = c.scope;
    }
    const std::map<std::string_view, int> expected_scopes = {
        {"http.fetch", 1},        {"http.fetch_send", 2}, {"http.fetch_read_body", 3}, {"http.fetch_cancel", 4},
        {"http.fetch_cancel_body", 5}, {"shell.execute", 6}, {"shell.spawn", 7},
    };
    EXPECT_EQ(scoped, expected_scopes);
}

TEST(Permissions, Decisions) {
    // The set is resolved once for the window "main"; the rows then vary the command, the calling
    // window and the origin against it.
    const permission_set set = resolve_permissions("main");
    struct row {
        const char* command;
        const char* window;
        call_origin origin;
        permission_verdict verdict;
        int scope;
    };
    const auto own = call_origin::own_content;
    // The window label must match whole, so "main2" is refused like "second". "shell.kill" and its
    // neighbours are recognised as plugin commands but not granted. A name that is no plugin
    // command gets that verdict whatever the window and origin, as the "get_sign_salt" row from
    // "other" and outside content shows, so this check wins over the other two. "shell." has a
    // plugin's prefix but no command after it and counts as no plugin command.
    const row rows[] = {
        {"store.load", "main", own, permission_verdict::allowed, 0},
        {"shell.execute", "main", own, permission_verdict::allowed, 6},
        {"shell.spawn", "main", own, permission_verdict::allowed, 7},
        {"http.fetch", "main", own, permission_verdict::allowed, 1},
        {"window.is_visible", "main", own, permission_verdict::allowed, 0},
        {"store.load", "second", own, permission_verdict::other_window, 0},
        {"store.load", "main2", own, permission_verdict::other_window, 0},
        {"store.load", "main", call_origin::outside, permission_verdict::outside_content, 0},
        {"shell.kill", "main", own, permission_verdict::not_allowed, 0},
        {"shell.stdin_write", "main", own, permission_verdict::not_allowed, 0},
        {"window.set_size", "main", own, permission_verdict::not_allowed, 0},
        {"window.show", "main", own, permission_verdict::not_allowed, 0},
        {"window.set_focus", "main", own, permission_verdict::not_allowed, 0},
        {"get_sign_salt", "main", own, permission_verdict::not_plugin_command, 0},
        {"get_sign_salt", "other", call_origin::outside, permission_verdict::not_plugin_command, 0},
        {"unknown.command", "main", own, permission_verdict::not_plugin_command, 0},
        {"shell.", "main", own, permission_verdict::not_plugin_command, 0},
    };
    for (const auto& r : rows) {
        const auto d = check_permission(set, r.command, r.window, r.origin);
        EXPECT_EQ(d.verdict, r.verdict) << r.command << " from " << r.window;
        // Refused rows expect scope 0, so a refusal must not carry the scope of a command.
        EXPECT_EQ(d.scope, r.scope) << r.command;
    }
    // The text names the command and the window that asked, not the window that would have been
    // allowed.
    EXPECT_EQ(permission_refusal_text(permission_verdict::other_window, "store.load", "second"),
              "store.load not allowed on window second");
}

TEST(Patterns, GlobRules) {
    struct row {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const row rows[] = {
        {"main", "main", true},        {"main", "main2", false},       {"main", "", false},
        {"https://**", "https://a.b/c/d?x", true}, {"https://**", "https://", true},
        {"https://**", "http://a", false}, {"http://**", "https://a", false}, {"https://**", "file:///etc", false},
        {"a*c", "abc", true},          {"a*c", "a/c", false},          {"a**c", "a/b/c", true},
        {"*", "", true},               {"a*b*c", "axxbyyc", true},     {"a*b*c", "axxbyy", false},
    };
    for (const auto& r : rows) EXPECT_EQ(pattern_matches(r.pattern, r.text), r.matches) << r.pattern << " ~ " << r.text;
}

TEST(Scopes, UrlScopesAllowWebAddressesOnly) {
    // Scopes 1 to 5 are the ones the permission table gives to the five http commands, and each
    // must judge these addresses alike.
    for (int n = 1; n <= 5; ++n) {
        const command_scope* scope = find_command_scope(n);
        ASSERT_TRUE(scope);
        EXPECT_TRUE(url_in_scope(*scope, "https://api.example.com/v1?x=1"));
        // A numeric host, a port and plain http all pass; the refused addresses below differ from
        // the accepted ones in their scheme.
        EXPECT_TRUE(url_in_scope(*scope, "http://10.0.0.1:8080/"));
        EXPECT_FALSE(url_in_scope(*scope, "file:///C:/Windows/win.ini"));
        EXPECT_FALSE(url_in_scope(*scope, "data:text/plain,x"));
        EXPECT_FALSE(url_in_scope(*scope, "ftp://example.com/"));
    }
    // Zero means no scope and 8 is one past the highest number in the permission table; both must
    // give a null pointer rather than some default scope.
    EXPECT_FALSE(find_command_scope(0));
    EXPECT_FALSE(find_command_scope(8));
}

TEST(Scopes, NamedPrograms) {
    const command_scope& execute = *find_command_scope(scope_execute);
    const command_scope& spawn = *find_command_scope(scope_spawn);
    using args = std::vector<std::string>;
    // One call against one scope, with the program and arguments it must resolve to. The last
    // value in a call's braces is a flag that has to agree with the scope's entry.
    struct row {
        const command_scope* scope;
        program_call call;
        const char* program;  // nullptr: refused
        args expected_args;
        bool side_program;
    };
    // The name in a call selects an entry and is not the program itself: "get-uuid" runs
    // "powershell". A fixed entry supplies its own arguments and the call must bring none, so
    // "kill-velbo" with an empty list becomes taskkill with "/f", "/im", "velbo.exe". For the side
    // programs the call's arguments go through unchanged, including empty strings: "set", "1", "",
    // "" stays four arguments.
    const row rows[] = {
        {&execute, {"get-uuid", {}, false}, "powershell",
         {"-NoProfile", "-NonInteractive", "-Command", "[guid]::NewGuid().ToString()"}, false},
        {&execute, {"find-velbo", {}, false}, "tasklist", {"/FO", "LIST", "/FI", "ImageName eq velbo.exe"}, false},
        {&execute, {"excludedportrange", {}, false}, "netsh",
         {"interface", "ipv4", "show", "excludedportrange", "protocol=tcp"}, false},
        {&execute, {"sysproxy", {"set", "2", "127.0.0.1:11500", "localhost;127.*"}, true}, "sysproxy",
         {"set", "2", "127.0.0.1:11500", "localhost;127.*"}, true},
        {&execute, {"sysproxy", {"set", "1", "", ""}, true}, "sysproxy", {"set", "1", "", ""}, true},
        {&execute, {"kill-velbo", {}, false}, "taskkill", {"/f", "/im", "velbo.exe"}, false},
        {&execute, {"kill-vq-redir", {}, false}, "taskkill", {"/im", "vq_bridge_cli.exe"}, false},
        {&spawn, {"velbo", {"-s", "node", "-p", "443"}, true}, "velbo", {"-s", "node", "-p", "443"}, true},
        // Refused: names outside the scope, programs named directly, flags that
        // differ from the entry, arguments for fixed entries.
        {&execute, {"velbo", {}, true}, nullptr, {}, false},
        {&spawn, {"sysproxy", {"set", "1", "", ""}, true}, nullptr, {}, false},
        {&execute, {"tasklist", {}, false}, nullptr, {}, false},
        {&execute, {"cmd", {"/c", "calc"}, false}, nullptr, {}, false},
        {&execute, {"sysproxy", {"set", "1"}, false}, nullptr, {}, false},
        {&execute, {"kill-velbo", {}, true}, nullptr, {}, false},
        {&spawn, {"velbo", {}, false}, nullptr, {}, false},
        {&execute, {"kill-velbo", {"/im", "explorer.exe"}, false}, nullptr, {}, false},
        {&execute, {"find-velbo", {"&", "calc"}, false}, nullptr, {}, false},
        {&execute, {"", {}, false}, nullptr, {}, false},
        // A name must be an entry's whole name, letter case included.
        {&spawn, {"velbo2", {}, true}, nullptr, {}, false},
        {&spawn, {"velb", {}, true}, nullptr, {}, false},
        {&spawn, {"Velbo", {}, true}, nullptr, {}, false},
        {&spawn, {"velbo ", {}, true}, nullptr, {}, false},
        {&execute, {"sysproxy.exe", {"set", "1"}, true}, nullptr, {}, false},
        {&execute, {"kill-velbo-all", {}, false}, nullptr, {}, false},
        {&execute, {"kill", {}, false}, nullptr, {}, false},
        {&execute, {"KILL-VELBO", {}, false}, nullptr, {}, false},
    };
    for (const auto& r : rows) {
        const auto result = resolve_program(*r.scope, r.call);
        // Refused rows end here, because taking a resolved program out of a variant that holds a
        // refusal would throw.
        if (!r.program) {
            EXPECT_TRUE(std::holds_alternative<scope_refusal>(result)) << r.call.name;
            continue;
        }
        // The message reads the refusal's text, which works because a gtest message is evaluated
        // only when the assertion fails; on success that std::get would throw.
        ASSERT_TRUE(std::holds_alternative<resolved_program>(result))
            << r.call.name << ": " << std::get<scope_refusal>(result).text;
        const auto& p = std::get<resolved_program>(result);
        EXPECT_EQ(p.program, r.program);
        EXPECT_EQ(p.args, r.expected_args) << r.call.name;
        EXPECT_EQ(p.side_program, r.side_program);
    }
}

TEST(Scopes, OpenTargetRule) {
    struct row {
        const char* target;
        bool allowed;
    };
    const row rows[] = {
        {"https://www.example.com/pay", true}, {"http://example.com/x", true}, {"mailto:help@example.com", true},
        {"tel:10086x", true},                   {"https://", false},            {"https://x", false},
        {"file:///C:/Windows/System32/calc.exe", false}, {"C:\\Windows\\notepad.exe", false},
        {"javascript:alert(1)", false},         {"ftp://example.com/", false},  {" https://example.com", false},
        {"https:///etc/passwd", false},
    };
    for (const auto& r : rows) EXPECT_EQ(open_target_allowed(r.target), r.allowed) << r.target;
}

// An output that accepts a set number of appends and refuses the rest. Refused bytes are not kept,
// so text shows exactly how far a writer got.
class failing_output final : public byte_output {
public:
    explicit failing_output(int good_appends) : left_(good_appends) {}
    bool append(std::string_view bytes) override {
        // Tests the old value and then lowers it. Starting from 2, the first two calls see 2 and 1
        // and succeed, the third sees 0 and fails, and later ones see negative numbers and fail
        // too.
        if (left_-- <= 0) return false;
        text.append(bytes);
        return true;
    }
    std::string text;

private:
    int left_;
};

TEST(SingleInstancePayload, CompactJsonWithExactEscapes) {
    struct row {
        std::vector<std::string> args;
        std::string cwd;
        const char* json;
    };
    // The expected texts are mostly raw strings, so \t there is a backslash and a letter, while
    // the input holds a real tab. The row with DEL needs an ordinary literal because a raw one
    // cannot express that byte by an escape. The NUL input is built with an explicit length, as it
    // would otherwise end up as an empty string.
    const row rows[] = {
        {{"C:\\Program Files\\Pelorin\\qmvacc.exe", "--flag"}, "C:\\Work",
         R"({"args":["C:\\Program Files\\Pelorin\\qmvacc.exe","--flag"],"cwd":"C:\\Work"})"},
        {{}, "", R"({"args":[],"cwd":""})"},
        {{"a\tb"}, "x", R"({"args":["a\tb"],"cwd":"x"})"},
        {{std::string("\x01", 1), "\x1f"}, "", R"({"args":["\u0001","\u001f"],"cwd":""})"},
        {{"say \"hi\"", "back\\slash"}, "", R"({"args":["say \"hi\"","back\\slash"],"cwd":""})"},
        {{"\b\n\f\r"}, "", R"({"args":["\b\n\f\r"],"cwd":""})"},
        {{"加速器", "a/b\x7f"}, "D:\\工作", "{\"args\":[\"加速器\",\"a/b\x7f\"],\"cwd\":\"D:\\\\工作\"}"},
        {{std::string("\0", 1)}, "", R"({"args":["\u0000"],"cwd":""})"},
    };
    for (const auto& r : rows) {
        string_output out;
        EXPECT_TRUE(serialize_single_instance_payload({r.args, r.cwd}, out));
        EXPECT_EQ(out.text, r.json);
    }
}

TEST(SingleInstancePayload, StopsAtTheFirstFailedAppend) {
    // The two accepted appends are the opening with the bracket and the item "a". The third is the
    // comma before "b"; it is refused, so the text ends right after "a".
    failing_output out(2);
    EXPECT_FALSE(serialize_single_instance_payload({{"a", "b", "c"}, "d"}, out));
    EXPECT_EQ(out.text, R"({"args":["a")");
}

TEST(SecondInstanceLine, ListFormAndFolderUnchanged) {
    struct row {
        std::vector<std::string> args;
        std::string cwd;
        const char* line;
    };
    // Backslashes are doubled inside the list, but the folder after it is copied as it is. DEL and
    // U+0085, given as the bytes c2 85, are escaped in this form, although the JSON writer leaves
    // DEL alone. An empty folder leaves the line ending in a comma and a space.
    const row rows[] = {
        {{"C:\\Apps\\qmvacc.exe"}, "C:\\Users\\me", R"(Pelorin, ["C:\\Apps\\qmvacc.exe"], C:\Users\me)"},
        {{}, "", "Pelorin, [], "},
        {{"a", "qmvacc://open?x=\"1\""}, "/tmp", R"(Pelorin, ["a", "qmvacc://open?x=\"1\""], /tmp)"},
        {{"t\tn\nr\r", std::string("\0\x01\x1f\x7f", 4)}, "c", R"(Pelorin, ["t\tn\nr\r", "\0\u{1}\u{1f}\u{7f}"], c)"},
        {{"\xc2\x85", "加速"}, "工作", R"(Pelorin, ["\u{85}", "加速"], 工作)"},
    };
    for (const auto& r : rows) EXPECT_EQ(second_instance_line("Pelorin", r.args, r.cwd), r.line);
}

}  // namespace
}  // namespace qmvacc
