// The "tls" obfuscation: the first ciphertext toward the node travels inside an
// imitated TLS 1.2 ClientHello (as its session ticket, with the obfuscation
// host as server name), later writes as application-data records; the node's
// imitated ServerHello is skipped and its records' bodies joined again. No real
// TLS is done.
#pragma once

#include "obfs/obfs.h"

// Send stage 0: replaces the data by the ClientHello carrying it (stage -> 1).
// Stage 1: one application-data record per call. The new length, or
// kObfsError with the buffer unchanged. A negative stage passes (0).
int tls_wrap_request(const obfs_plugin& plugin, byte_buffer* buf, int32_t capacity, obfs_state* state);

// The most ciphertext the next tls_wrap_request may carry so that the record
// it makes stays within 16384 body bytes (the hello's own fields count too).
int32_t tls_request_room(const obfs_plugin& plugin, const obfs_state* state);

// Puts the 5-byte application-data record header in front of the data: the new
// length, or kObfsError (growth failed, or more data than one record holds).
int tls_frame_data(byte_buffer* buf, int32_t capacity);

// Reduces the node's bytes to bare ciphertext: 0; kObfsMoreInput when the
// first read is too short to hold the 107-byte answer prefix and one more
// byte; kObfsError on a malformed answer. A negative receive stage passes (0).
int tls_unwrap_response(const obfs_plugin& plugin, byte_buffer* buf, int32_t capacity, obfs_state* state);

// Removes record headers from the data from `start` on, keeping the bodies in
// order; headers may be split anywhere across calls. 0, or kObfsError on a
// header other than 17 03 03 or a record over 16384 bytes.
int tls_parse_records(byte_buffer* buf, int32_t start, tls_frame& frame);
