#include "relay/relay_config.h"

namespace {
relay_config current_relay;
}

void configure_relay(const relay_config& config) { current_relay = config; }
const relay_config& relay_settings() { return current_relay; }
