/*
 * Keeps one process-wide MaxMind database and tells whether an address has a country code in it.
 * The open flag is set only after a successful open, and both lookup and close test it before they
 * touch the handle. Neither is guarded by a lock, so opening and closing must not overlap a
 * lookup.
 */
#include "acl/geoip_acl.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"

namespace {

MMDB_s geo_db;
bool geo_open = false;

// The else branch may assume IPv6 because vq_ipgeo_acl_action has turned away other families
// before it calls this.
void address_text(const sockaddr* addr, char (&out)[INET6_ADDRSTRLEN]) {
    out[0] = '\0';
    if (addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, out, sizeof out);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, out, sizeof out);
}

}  // namespace

int vq_ipgeo_acl_init(const char* path) {
    // Closing first keeps the old mapping from being lost when the handle is overwritten. After a
    // failed open no database is left, not the previous one.
    vq_ipgeo_acl_close();
    if (!path) return -1;
    const int status = MMDB_open(path, MMDB_MODE_MMAP, &geo_db);
    if (status != MMDB_SUCCESS) {
        // Logging may change errno, so it is saved before the first message.
        const int saved_errno = errno;
        LOGE("Can't open %s-%s", log_escape(path).c_str(), MMDB_strerror(status));
        if (status == MMDB_IO_ERROR) LOGE("GEOIP2 IO error:%s", strerror(saved_errno));
        return -1;
    }
    geo_open = true;
    return 0;
}

int vq_ipgeo_acl_action(const sockaddr* addr) {
    // The library reads any family other than IPv6 as IPv4.
    if (!geo_open || !addr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) return -1;
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s result = MMDB_lookup_sockaddr(&geo_db, addr, &mmdb_error);
    if (mmdb_error != MMDB_SUCCESS) {
        char text[INET6_ADDRSTRLEN];
        address_text(addr, text);
        LOGW("Got an error from libmaxminddb: %s ip[%s]", MMDB_strerror(mmdb_error), text);
        return -1;
    }
    if (!result.found_entry) return -1;
    MMDB_entry_data_s code{};
    // libmaxminddb reports a path it cannot walk (a missing "country" or
    // "iso_code" included) as an error: then the registered country counts.
    if (MMDB_get_value(&result.entry, &code, "country", "iso_code", nullptr) != MMDB_SUCCESS &&
        MMDB_get_value(&result.entry, &code, "registered_country", "iso_code", nullptr) != MMDB_SUCCESS)
        return -1;
    // A code stored as a number is found without error, so the registered country is not tried and
    // the type test gives -1.
    return code.has_data && code.type == MMDB_DATA_TYPE_UTF8_STRING ? 0 : -1;
}

void vq_ipgeo_acl_close() {
    if (!geo_open) return;
    MMDB_close(&geo_db);
    geo_open = false;
}
