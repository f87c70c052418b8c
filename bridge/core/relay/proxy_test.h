// The host's proxy check: one CONNECT through a proxy config.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vqb {

// 0 when the proxy accepted a CONNECT to the target, else -1 (or the CONNECT's
// result); the outcome as text in `result` when given and not of size 0.
int32_t test_proxy_config(uint32_t config_id, const char* target_host, uint16_t target_port, char* result,
                          size_t result_size);

}  // namespace vqb
