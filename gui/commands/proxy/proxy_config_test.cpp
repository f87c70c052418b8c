/*
 * Checks the registry decoders on hand-built values, then the reading of a real key on Windows and
 * the open error elsewhere. The table tests need no registry: they feed type and raw bytes
 * straight to `decode_proxy_enable` and `decode_registry_text`. The `RegistryKey` fixture writes
 * values under a key of its own and reads them back through `read_proxy_config`, so the user's
 * actual proxy settings are not touched.
 */
#include "commands/proxy/proxy_config.h"

#include <gtest/gtest.h>

#include "testing/command_test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qmvacc {

// Readable failures.
void PrintTo(const SystemProxyConfig& config, std::ostream* out) { *out << to_json(config).dump(); }

namespace {

using sys::registry_value;
namespace reg = sys::reg_type;

// Writes the low byte first whatever the host's byte order, and adds no terminator; a case that
// wants NULs puts them in the text.
std::string utf16le(std::u16string_view text) {
    std::string out;
    for (const char16_t u : text) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

TEST(ProxyConfig, ProxyEnableDecoding) {
    struct enable_case {
        const char* name;
        std::optional<registry_value> value;
        bool enabled;
    };
    // The lengths are given because the data holds NULs: built from the bare literal, "\1\0\0\0"
    // would end after one byte. The same four bytes 00 00 00 01 count as enabled under both byte
    // orders.
    const enable_case cases[] = {
        {"dword 1", registry_value{reg::dword, std::string("\1\0\0\0", 4)}, true},
        {"dword 0", registry_value{reg::dword, std::string(4, '\0')}, false},
        {"dword high byte", registry_value{reg::dword, std::string("\0\0\0\1", 4)}, true},
        {"big-endian 1", registry_value{reg::dword_big_endian, std::string("\0\0\0\1", 4)}, true},
        {"text 1", registry_value{reg::sz, utf16le(u"1")}, false},
        {"qword 1", registry_value{reg::qword, std::string("\1\0\0\0\0\0\0\0", 8)}, false},
        {"dword of 3 bytes", registry_value{reg::dword, std::string("\1\0\0", 3)}, false},
        {"missing", std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_proxy_enable(c.value), c.enabled) << c.name;
}

TEST(ProxyConfig, TextDecoding) {
    struct text_case {
        const char* name;
        std::optional<registry_value> value;
        std::optional<std::string> text;
    };
    // Explicit lengths keep the embedded NULs: 19 is 9 for "localhost", 1 NUL, 7 for "<local>" and
    // 2 NULs. A leftover odd byte is dropped, and a lone surrogate becomes U+FFFD, the bytes EF BF
    // BD.
    const text_case cases[] = {
        {"sz", registry_value{reg::sz, utf16le(u"127.0.0.1:11500")}, "127.0.0.1:11500"},
        {"trailing NULs", registry_value{reg::sz, utf16le(std::u16string(u"a=b\0\0\0", 6))}, "a=b"},
        {"expand_sz not expanded", registry_value{reg::expand_sz, utf16le(u"%SystemRoot%\\pac")}, "%SystemRoot%\\pac"},
        {"multi_sz", registry_value{reg::multi_sz, utf16le(std::u16string(u"localhost\0<local>\0\0", 19))},
         "localhost\n<local>"},
        {"empty", registry_value{reg::sz, ""}, std::nullopt},
        {"only NULs", registry_value{reg::sz, utf16le(std::u16string(2, u'\0'))}, std::nullopt},
        {"odd last byte", registry_value{reg::sz, utf16le(u"ab") + "x"}, "ab"},
        {"lone surrogate", registry_value{reg::sz, utf16le(std::u16string{u'a', char16_t(0xDC00)})}, "a\xef\xbf\xbd"},
        {"non-ASCII", registry_value{reg::sz, utf16le(u"代理:80")}, "代理:80"},
        {"dword", registry_value{reg::dword, std::string(4, '\1')}, std::nullopt},
        {"binary", registry_value{reg::binary, utf16le(u"x")}, std::nullopt},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_registry_text(c.value), c.text) << c.name;
}

TEST(ProxyConfig, RecordKeysInOrder) {
    // Compares the text, so key order and the null for an absent member are both fixed.
    EXPECT_EQ(to_json_text(to_json(SystemProxyConfig{true, "h:1", std::nullopt, "http://p/x.pac"})),
              R"({"enabled":true,"proxy_server":"h:1","proxy_override":null,"auto_config_url":"http://p/x.pac"})");
}

TEST(ProxyConfig, MissingKeyFailsWithTheOpenError) {
    // Runs on every platform: "not found" is error 2 both as a Windows code and as ENOENT.
    const auto config = read_proxy_config("Software\\Pelorin\\NoSuchKey");
    ASSERT_TRUE(std::holds_alternative<command_error>(config));
    const std::string& text = std::get<command_error>(config).text;
    EXPECT_TRUE(text.starts_with("打开注册表失败: ")) << text;
    EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
}

#ifdef _WIN32
// A key of the test's own under HKEY_CURRENT_USER, removed afterwards.
class RegistryKey : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    // Closes the handle, then deletes the key with its values, so the next test starts from an
    // empty one.
    void TearDown() override {
        RegCloseKey(key_);
        RegDeleteTreeW(HKEY_CURRENT_USER, path);
    }
    void set(const wchar_t* name, DWORD type, const std::string& data) {
        // Stores exactly the bytes given, so a value lacks its terminator unless the caller adds
        // one. A failed assertion here leaves only this helper; the test body goes on.
        ASSERT_EQ(RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                 static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
    }

    // Both constants must spell the same key: the wide one is for the Windows calls, the UTF-8 one
    // for `read_proxy_config`.
    static constexpr const wchar_t* path = L"Software\\Pelorin\\ProxyConfigTest";
    static constexpr const char* path_utf8 = "Software\\Pelorin\\ProxyConfigTest";
    HKEY key_ = nullptr;
};

TEST_F(RegistryKey, ReadsEachValueType) {
    // The URL is 19 + 3000 characters, 6040 bytes with its terminator. In the list value below,
    // the literal is split after "\0" because a following "1" would be read as part of the octal
    // escape.
    const std::u16string long_url = u"http://pac.example/" + std::u16string(3000, u'p');  // past the first buffer
    set(L"ProxyEnable", REG_DWORD, std::string("\1\0\0\0", 4));
    set(L"ProxyServer", REG_SZ, utf16le(std::u16string(u"127.0.0.1:11500\0\0", 17)));
    set(L"ProxyOverride", REG_MULTI_SZ, utf16le(std::u16string(u"localhost\0" u"192.168.*\0\0", 21)));
    set(L"AutoConfigURL", REG_EXPAND_SZ, utf16le(long_url + u'\0'));
    auto config = read_proxy_config(path_utf8);
    ASSERT_TRUE(std::holds_alternative<SystemProxyConfig>(config));
    EXPECT_EQ(std::get<SystemProxyConfig>(config),
              (SystemProxyConfig{true, "127.0.0.1:11500", "localhost\n192.168.*",
                                 "http://pac.example/" + std::string(3000, 'p')}));

    set(L"ProxyEnable", REG_DWORD_BIG_ENDIAN, std::string("\0\0\0\0", 4));
    set(L"ProxyServer", REG_SZ, "");
    set(L"ProxyOverride", REG_BINARY, "ab");
    // By now each value is unusable in its own way: a zero number, empty text, a binary type and a
    // missing entry. Together they must give the default record, not an error.
    RegDeleteValueW(key_, L"AutoConfigURL");
    config = read_proxy_config(path_utf8);
    ASSERT_TRUE(std::holds_alternative<SystemProxyConfig>(config));
    EXPECT_EQ(std::get<SystemProxyConfig>(config), SystemProxyConfig{});

    set(L"ProxyEnable", REG_QWORD, std::string("\1\0\0\0\0\0\0\0", 8));
    // Only the type and size differ from an enabled value here, since the number stored is 1.
    EXPECT_FALSE(std::get<SystemProxyConfig>(read_proxy_config(path_utf8)).enabled);
}
#else
TEST(ProxyConfig, CommandAnswersTheOpenErrorWithoutARegistry) {
    command_runtime runtime;
    EXPECT_EQ(error_text_of(run_command(runtime, "get_proxy_config", json::object())),
              "打开注册表失败: No such file or directory (os error 2)");
}
#endif

}  // namespace

}  // namespace qmvacc
