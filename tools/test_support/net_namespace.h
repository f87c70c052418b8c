// Network tests that need fixed ports or addresses run in a network namespace
// of their own, so nothing they bind touches the host or other tests.
#pragma once

#include <string>

// Moves the calling process (single-threaded, before any socket is opened)
// into a new network namespace with its loopback interface up and the ports
// the kernel picks for unbound sockets above every fixed port tests bind. As root this
// is a plain network namespace; otherwise a user namespace is tried as well.
// Returns false and the reason in `error` when neither works.
bool enter_private_network_namespace(std::string* error);
