#include "acl/acl_config.h"

namespace {
acl_config current;
}

void configure_acl(const acl_config& config) { current = config; }
const acl_config& acl_settings() { return current; }
