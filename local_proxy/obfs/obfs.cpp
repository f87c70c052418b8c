/*
 * Keeps one constant record for each plugin, with empty settings, and hands out copies filled with
 * the caller's settings, so the shared records stay unchanged.
 */
#include "obfs/obfs.h"

#include "obfs/http_obfs.h"
#include "obfs/tls_obfs.h"

const obfs_plugin http_obfs_plugin{"http", {}, {}, {}, 80, http_wrap_request, http_strip_header};
const obfs_plugin tls_obfs_plugin{"tls", {}, {}, {}, 443, tls_wrap_request, tls_unwrap_response};

std::optional<obfs_plugin> bind_obfs_plugin(std::string_view name, std::string host, std::string uri,
                                            std::string method, uint16_t port) {
    // A match returns at once, so the arguments are moved from at most once.
    for (const obfs_plugin* p : {&http_obfs_plugin, &tls_obfs_plugin}) {
        if (name != p->name) continue;
        obfs_plugin bound = *p;
        bound.host = std::move(host);
        bound.uri = std::move(uri);
        bound.method = std::move(method);
        bound.port = port;
        return bound;
    }
    return std::nullopt;
}
