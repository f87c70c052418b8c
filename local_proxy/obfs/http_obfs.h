// The "http" obfuscation: the first ciphertext toward the node goes out behind
// a WebSocket upgrade request of a command-line HTTP client, and the node's
// response header is stripped from the first bytes it sends back.
#pragma once

#include <string>

#include "obfs/obfs.h"

// Puts the request header in front of the first data of a connection (send
// stage 0 -> 1); later data passes unchanged (0). The new length, or
// kObfsError with the buffer unchanged when no header can be built.
int http_wrap_request(const obfs_plugin& plugin, byte_buffer* buf, int32_t capacity, obfs_state* state);

// Removes everything up to and including the first "\r\n\r\n" of the node's
// first read (receive stage 0 -> 1): 0, or kObfsMoreInput with the buffer
// unchanged when the blank line has not arrived. Later reads pass unchanged.
int http_strip_header(const obfs_plugin& plugin, byte_buffer* buf, int32_t capacity, obfs_state* state);

// Why the plugin's host, uri or method cannot go into the request header (a
// CR, LF or NUL, or too long for its field), as a log-safe text; empty when
// they fit.
std::string http_obfs_settings_fault(const obfs_plugin& plugin);

#ifdef VELBO_TEST_SEAMS  // test builds only, never the shipped program
// Forgets the process's drawn client version, so the next header draws again.
void http_obfs_reset_version_for_testing();
#endif
