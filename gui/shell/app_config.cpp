/*
 * Holds the shell's configuration as one compile-time constant and parses the two texts in it that
 * have a structure, the version and the development address. Both parsers take pieces off the
 * front of a string_view, answer nullopt at the first mismatch, and succeed only when no text is
 * left over. The helpers for version numbers and dots shorten the caller's view only when they
 * succeed, so they can be chained with ||.
 */
#include "shell/app_config.h"

#include <charconv>

namespace qmvacc {
namespace {

constexpr app_config configuration{
    .identity = {.product_name = "Pelorin", .program_file_name = "qmvacc", .version = "2.2.1",
                 .identifier = "com.orlent.qmv"},
    .window = {.label = "main", .content = "index.html", .title = "Pelorin", .width = 440, .height = 680,
               .resizable = false, .created_at_start = true, .centred = false, .visible = true, .focused = true,
               .focusable = true, .maximizable = true, .minimizable = true, .closable = true, .decorations = true,
               .shadow = true, .file_drops = true, .link_previews = true, .general_autofill = true},
    .security = {.content_security_policy = "default-src * data: blob: 'unsafe-inline' 'unsafe-eval' 'unsafe-hashes';"},
    .content = {.dist_folder = "../dist", .development_url = "http://localhost:1420"},
    .bundle = {.icons = {"icons/tray.ico"},
               .side_programs = {{{"velbo", "the local proxy client"},
                                  {"sysproxy", "the tool that sets or clears the system proxy"}}}},
    .plugin_settings = R"({"deep-link":{"desktop":{"schemes":["qmvacc"]}}})",
};

bool read_number(std::string_view& text, std::uint64_t& value) {
    // No leading zeros in a version number, but "0" itself.
    if (text.empty() || (text.size() > 1 && text[0] == '0' && text[1] >= '0' && text[1] <= '9')) return false;
    // from_chars takes no sign or blank for an unsigned type, and a number beyond 64 bits comes
    // back as an error in ec.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool read_dot(std::string_view& text) {
    if (!text.starts_with('.')) return false;
    text.remove_prefix(1);
    return true;
}

bool identifier_text(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        if (!ok) return false;
    }
    // Dots separate identifiers, so a dot at either end or two in a row would mean an empty one:
    // "rc.1" passes, "rc..1" does not.
    return !text.starts_with('.') && !text.ends_with('.') && text.find("..") == std::string_view::npos;
}

}  // namespace

const app_config& app_configuration() { return configuration; }

std::optional<semantic_version> parse_version(std::string_view text) {
    semantic_version v;
    if (!read_number(text, v.major) || !read_dot(text) || !read_number(text, v.minor) || !read_dot(text) ||
        !read_number(text, v.patch)) {
        return std::nullopt;
    }
    // The build part is cut off first because it may contain '-' itself: in "1.2.3-rc.1+b-5" the
    // build is "b-5" and "-rc.1" remains for the next step. A second '+' stays in the build text
    // and is refused by identifier_text.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!identifier_text(v.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (text.starts_with('-')) {
        v.pre_release = std::string(text.substr(1));
        if (!identifier_text(v.pre_release)) return std::nullopt;
        text = {};
    }
    // Catches text stuck to the patch number, such as the "x" of "1.2.3x".
    if (!text.empty()) return std::nullopt;
    return v;
}

std::optional<development_address> parse_development_address(std::string_view text) {
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    development_address address{std::string(text.substr(0, scheme_end)), {}, 0};
    text.remove_prefix(scheme_end + 3);
    // Just one closing slash is dropped; a path after the port stays in the port text and fails
    // the end check below.
    if (text.ends_with('/')) text.remove_suffix(1);
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    address.host = std::string(text.substr(0, colon));
    const auto port = text.substr(colon + 1);
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), address.port);
    if (ec != std::errc() || end != port.data() + port.size() || address.port == 0) return std::nullopt;
    if (address.host.find_first_of("/?#@ ") != std::string::npos) return std::nullopt;
    return address;
}

}  // namespace qmvacc
