/*
 * Fills and clears the rule stores according to the settings, loading the geo file before the
 * encrypted list and reporting a failure of the first as -1, of the second as -2.
 */
#include "acl/acl_runtime.h"

#include "acl/acl_load.h"
#include "acl/acl_rule_fields.h"
#include "acl/geoip_acl.h"
#include "acl/host_acl.h"
#include "acl/ip_acl.h"
#include "common/log.h"
#include "acl/acl_config.h"

int init_acl_runtime() {
    const acl_config& c = acl_settings();
    if (c.ip_mode == 0 && c.host_mode == 0) return 0;
    // Done even when only host_mode is set, because a list file can hold IP rules too.
    ip_acl_init();
    if (c.ip_mode != 0 && c.geoip_path) {
        if (int r = vq_ipgeo_acl_init(c.geoip_path->c_str()); r != 0) {
            LOGE("vq_ipgeo_acl_init failed! r=%d", r);
            return -1;
        }
    }
    if (c.host_mode != 0 && c.list_path) {
        const char* password = c.list_password ? c.list_password->c_str() : "";
        if (int r = vq_secure_acl_init(c.list_path->c_str(), password); r != 0) {
            LOGE("vq_secure_acl_init failed! r=%d", r);
            return -2;
        }
    }
    return 0;
}

void free_acl_runtime() {
    host_acl_free();
    acl_groups_free();
    ip_acl_init();
    vq_ipgeo_acl_close();
}
