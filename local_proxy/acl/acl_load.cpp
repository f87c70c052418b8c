/*
 * Loads one list file by dispatching each line on its first character, and drops the host tree and
 * group texts again if the read fails.
 */
#include "acl/acl_load.h"

#include <string_view>

#include "acl/acl_list_file.h"
#include "acl/acl_rule_fields.h"
#include "acl/host_acl.h"
#include "acl/ip_acl.h"

int acl_line_cb(const char* line, int len, void*) {
    if (!line || len < 1 || len > static_cast<int>(kAclMaxLineLength)) return 0;
    const std::string_view text(line, static_cast<size_t>(len));
    if (text[0] == '$') return parse_host_acl_line(text) < 0 ? -1 : 0;
    // The result is ignored: a refused IP rule does not stop the load, whereas a negative result
    // for a host rule does.
    if (text[0] >= '0' && text[0] <= '9') parse_ip_acl_line(text);
    return 0;
}

int vq_secure_acl_init(const char* path, const char* password) {
    if (!host_acl_create()) return -1;
    if (vq_decrypt_file_foreach_line(path, password, acl_line_cb, nullptr) != 0) {
        acl_groups_free();
        host_acl_free();
        return -2;
    }
    host_acl_shrink();
    return 0;
}
