// Test helper: the ids the proxy-config table holds, in its order, and the
// table emptied, for fixtures that leave none behind.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "policy/proxy_configs.h"
#include "runtime/locks.h"
#include "vq_bridge_core.h"

namespace vqb {

inline std::vector<uint32_t> proxy_config_ids() {
    std::shared_lock lock(rules_lock());
    std::vector<uint32_t> ids;
    for (const proxy_config& c : proxy_configs_locked()) ids.push_back(c.id);
    return ids;
}

inline void delete_every_proxy_config() {
    for (const uint32_t id : proxy_config_ids()) VQBridge_DeleteProxyConfig(id);
}

}  // namespace vqb
