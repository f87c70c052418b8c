// The test node: accepts velbo's connections, takes off the obfuscation and
// the cipher, reads the authentication block and destination, checks the
// credentials and relays to the destination, all on one libev loop.
#pragma once

#include "node_config.h"

// Listens, prints "listen addr=... port=..." on standard output and serves
// until SIGINT or SIGTERM. Returns the process's exit status.
int run_node(const node_config& config);
