/*
 * Turns the compiled-in configuration into the context the shell starts from. The version and the
 * development address are parsed first, so a malformed constant throws before anything else is
 * assembled; the permissions then follow from the window's label.
 */
#include "shell/app_context.h"

#include <stdexcept>

namespace qmvacc {

app_context generate_app_context(web_asset_table assets) {
    const app_config& config = app_configuration();
    const auto version = parse_version(config.identity.version);
    if (!version) throw std::runtime_error("the version is not a semantic version");
    const auto development = parse_development_address(config.content.development_url);
    if (!development) throw std::runtime_error("the development address does not parse");
    package_info package{std::string(config.identity.product_name), *version,
                         std::string(config.identity.product_name), "Pelorin developers"};
    // config is bound as a reference, which holds because app_configuration returns an object with
    // static lifetime.
    return app_context{config,         std::move(package),    *development, resolve_permissions(config.window.label),
                       command_scopes(), default_window_icon(), assets};
}

app_context context_thread_body(web_asset_table assets) { return generate_app_context(assets); }

}  // namespace qmvacc
