#include "relay/relay_config.h"

namespace {
relay_config current;
}

void configure_relay(const relay_config& config) { current = config; }
const relay_config& relay_settings() { return current; }
