// Encrypted rule-list files: AES-256-CBC over a PKCS#7-padded gzip stream of
// text lines, key and IV from PBKDF2-HMAC-SHA-256 over the file's own name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

// Longest line handed to a line handler; longer lines are skipped.
constexpr size_t kAclMaxLineLength = 255;

// Receives one line (1 to 255 bytes, not NUL-terminated); 0 to go on, non-zero
// to stop the read.
using acl_line_handler = int (*)(const char* line, int len, void* user);

// 0 when every line went to the handler and each returned 0; -1 otherwise,
// after logging the failed step.
int vq_decrypt_file_foreach_line(const char* path, const char* password, acl_line_handler handler, void* user);

struct free_deleter {
    void operator()(void* p) const { free(p); }
};
using malloc_bytes = std::unique_ptr<uint8_t, free_deleter>;

// The whole file, or nullptr with *size 0 (missing file logged; empty file silent).
malloc_bytes crypt_read_file(const char* path, size_t* size);

// The steps of vq_decrypt_file_foreach_line, each usable on its own (the
// benchmark times them separately). They log nothing.
struct acl_list_key {
    uint8_t key[32];
    uint8_t iv[16];
};
// 0, or -1 when the digest library fails.
int acl_list_derive_key(const char* password, acl_list_key* out);
// Decrypts in place and checks the padding; the plaintext length (padding
// removed), or -1 for a size that is not a non-zero multiple of 16, a failed
// key set-up or bad padding.
long acl_list_decrypt(std::span<uint8_t> data, const acl_list_key& key);
// Inflates a gzip stream (every member) and hands its lines over. 0, -1 for a
// handler that stopped, -2 for a stream the inflater refuses or that ends early.
int acl_list_inflate_lines(std::span<const uint8_t> gzip, acl_line_handler handler, void* user);
