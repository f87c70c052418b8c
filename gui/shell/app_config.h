// The program's whole configuration for its shell, compiled in: nothing of it
// is read from a file or changed while the program runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmvacc {

struct app_identity {
    std::string_view product_name;  // window title and package name
    std::string_view program_file_name;
    std::string_view version;
    std::string_view identifier;
};

// Every window setting the shell is given; what is not here keeps the
// shell's default. Sizes are logical pixels.
struct window_config {
    std::string_view label;
    std::string_view content;  // a file of the embedded content, not an outside address
    std::string_view title;
    double width = 0, height = 0;
    bool resizable = false;
    bool created_at_start = false;
    bool centred = false;  // false: no position given, the system places the window
    bool visible = false;
    bool focused = false, focusable = false;
    bool maximizable = false, minimizable = false, closable = false;
    bool decorations = false, shadow = false;
    bool file_drops = false;
    bool link_previews = false, general_autofill = false;
    bool fullscreen = false, maximized = false, transparent = false;
    bool always_on_top = false, always_on_bottom = false, on_all_workspaces = false;
    bool content_protected = false, skip_taskbar = false;
    bool hidden_title = false, accept_first_mouse = false;
    bool incognito = false, zoom_hotkeys = false, browser_extensions = false;
    bool https_scheme = false;
    bool script_disabled = false, input_accessory_view_disabled = false;
};

struct security_config {
    std::string_view content_security_policy;
    bool development_policy = false;  // no separate policy for development builds
    bool freeze_prototype = false;
    bool file_protocol = false;  // the shell's protocol for reading local files
    bool extra_headers = false;
    bool inline_capabilities = false;
};

struct content_config {
    std::string_view dist_folder;      // the page's files, relative to the configuration
    std::string_view development_url;  // development builds only
    bool inject_global_script = false;
};

struct side_program {
    std::string_view name;  // started as name + ".exe" from the folder of qmvacc.exe
    std::string_view what;
};

struct bundle_config {
    std::array<std::string_view, 1> icons;
    std::array<side_program, 2> side_programs;
};

struct app_config {
    app_identity identity;
    window_config window;  // the one window
    security_config security;
    content_config content;
    bundle_config bundle;
    std::string_view plugin_settings;  // JSON; nothing in the program reads it
};

const app_config& app_configuration();

struct semantic_version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release, build;
    friend bool operator==(const semantic_version&, const semantic_version&) = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]"; nullopt when the text is not one.
std::optional<semantic_version> parse_version(std::string_view text);

struct package_info {
    std::string name;
    semantic_version version;
    std::string description;
    std::string authors;
};

struct development_address {
    std::string scheme, host;
    std::uint16_t port = 0;
};

// "scheme://host:port[/]"; nullopt when the text is not one.
std::optional<development_address> parse_development_address(std::string_view text);

}  // namespace qmvacc
