/*
 * Keeps one process-wide configuration, empty until set, which readers get by reference.
 */
#include "acl/acl_config.h"

namespace {
acl_config current_acl;
}

void configure_acl(const acl_config& config) { current_acl = config; }
const acl_config& acl_settings() { return current_acl; }
