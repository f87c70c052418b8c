// The application context: everything the shell is built from, fixed when
// the program is built except the page's files, which it is handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "shell/app_config.h"
#include "shell/command_scopes.h"
#include "shell/permissions.h"
#include "shell/web_assets.h"
#include "shell/window_icon.h"

namespace qmvacc {

struct app_context {
    const app_config& config;
    package_info package;
    development_address development;
    permission_set permissions;
    std::span<const command_scope> scopes;
    std::span<const std::uint8_t, window_icon_bytes> default_window_icon;
    web_asset_table assets;
};

// Builds the context from the constants; reads nothing at run time. Throws
// std::runtime_error when a constant does not parse.
app_context generate_app_context(web_asset_table assets);

// The body of the context thread (program_entry.h): generate_app_context,
// its result unchanged.
app_context context_thread_body(web_asset_table assets);

}  // namespace qmvacc
