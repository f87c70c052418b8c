#include "acl/acl_runtime.h"

#include "acl/acl_load.h"
#include "acl/acl_rule_fields.h"
#include "acl/geoip_acl.h"
#include "acl/host_acl.h"
#include "acl/ip_acl.h"
#include "common/log.h"
#include "options.h"

int init_acl_runtime() {
    const velbo_options& o = g_options;
    if (o.ip_acl_mode == 0 && o.host_acl_mode == 0) return 0;
    ip_acl_init();
    if (o.ip_acl_mode != 0 && o.ipgeo_acl_conf) {
        if (int r = vq_ipgeo_acl_init(o.ipgeo_acl_conf->c_str()); r != 0) {
            LOGE("vq_ipgeo_acl_init failed! r=%d", r);
            return -1;
        }
    }
    if (o.host_acl_mode != 0 && o.host_acl_conf) {
        const char* password = o.acl_password ? o.acl_password->c_str() : "";
        if (int r = vq_secure_acl_init(o.host_acl_conf->c_str(), password); r != 0) {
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
