#include "shell/app_context.h"

#include <exception>
#include <optional>
#include <stdexcept>

#include "system/thread.h"

namespace qmvacc {

app_context generate_app_context(web_asset_table assets) {
    const app_config& config = app_configuration();
    const auto version = parse_version(config.identity.version);
    if (!version) throw std::runtime_error("the version is not a semantic version");
    const auto development = parse_development_address(config.content.development_url);
    if (!development) throw std::runtime_error("the development address does not parse");
    package_info package{std::string(config.identity.product_name), *version,
                         std::string(config.identity.product_name), "Pelorin developers"};
    return app_context{config,         std::move(package),    *development, resolve_permissions(config.window.label),
                       command_scopes(), default_window_icon(), assets};
}

app_context context_thread_body(web_asset_table assets) { return generate_app_context(assets); }

std::variant<app_context, std::string> create_app_context(web_asset_table assets) {
    std::optional<app_context> context;
    std::string failure = "building the generated application context failed";
    const bool ran = sys::run_on_thread(context_thread_stack_bytes, "app-context", [&] {
        try {
            context.emplace(context_thread_body(assets));
        } catch (const std::exception& e) {
            failure += std::string(": ") + e.what();
        }
    });
    if (!ran) return std::string("unable to create thread with 8MiB stack");
    if (!context) return failure;
    return std::move(*context);
}

}  // namespace qmvacc
