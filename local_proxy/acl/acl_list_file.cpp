/*
 * Reads an encrypted, gzip-compressed text file and passes its lines one by one to a callback. The
 * steps run in a fixed order: key and IV are derived from the password, the whole file is loaded
 * into one heap buffer and decrypted in that same buffer, then the plaintext is inflated window by
 * window into a line splitter. Lines go out while inflating is still under way, so a handler may
 * have seen many of them before a later error makes the call fail.
 */
#include "acl/acl_list_file.h"

#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "common/alloc.h"
#include "common/log.h"

namespace {

constexpr uint8_t kSalt[16] = {0x7e, 0x1c, 0x0b, 0x93, 0xa5, 0xd4, 0xf6, 0x62,
                               0x7a, 0x80, 0xc3, 0xe9, 0x1b, 0x5f, 0x0d, 0x48};
constexpr unsigned kIterations = 2000;
constexpr size_t kInflateWindow = 16384;

// Cuts inflated text into lines at CR or LF, dropping empty lines. A line
// longer than the limit is skipped whole, so no cut-off piece of it can read
// as a different rule.
class line_splitter {
public:
    line_splitter(acl_line_handler handler, void* user) : handler_(handler), user_(user) {}

    // 0, or -1 once the handler asked to stop.
    int feed(const uint8_t* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t c = data[i];
            if (c == '\r' || c == '\n') {
                if (end_line() != 0) return -1;
            } else {
                if (length_ < kAclMaxLineLength) line_[length_] = static_cast<char>(c);
                // Counts on past the limit although nothing more is stored: a 300-byte line keeps
                // 255 bytes but ends with length_ at 300, which is how end_line() knows to drop
                // it.
                ++length_;
            }
        }
        return 0;
    }

    // Hands over a pending last line that had no line end.
    int finish() { return end_line(); }

private:
    int end_line() {
        const size_t n = length_;
        // Reset ahead of every return, so a skipped or refused line leaves nothing behind; the LF
        // of a CR LF pair then finds length 0 and is ignored.
        length_ = 0;
        if (n == 0) return 0;
        if (n > kAclMaxLineLength) {
            LOGW_AS("vq_decrypt_file_foreach_line", "rule line of %zu bytes is longer than %zu, skipped", n,
                    kAclMaxLineLength);
            return 0;
        }
        return handler_(line_, static_cast<int>(n), user_) == 0 ? 0 : -1;
    }

    acl_line_handler handler_;
    void* user_;
    char line_[kAclMaxLineLength + 1] = {};
    size_t length_ = 0;  // bytes seen since the last line end, kept or not
};

// Freeing a context that was only initialised is allowed, so early returns clean up even when
// set-up failed.
struct mbedtls_md_guard {
    mbedtls_md_context_t ctx;
    mbedtls_md_guard() { mbedtls_md_init(&ctx); }
    ~mbedtls_md_guard() { mbedtls_md_free(&ctx); }
};

struct mbedtls_aes_guard {
    mbedtls_aes_context ctx;
    mbedtls_aes_guard() { mbedtls_aes_init(&ctx); }
    ~mbedtls_aes_guard() { mbedtls_aes_free(&ctx); }
};

struct inflater {
    // Zeroed fields select zlib's default allocators. inflateEnd may run only on a stream that
    // inflateInit2 accepted, hence the flag below.
    z_stream z{};
    bool ready = false;
    ~inflater() {
        if (ready) inflateEnd(&z);
    }
};

}  // namespace

int acl_list_derive_key(const char* password, acl_list_key* out) {
    const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    if (!password || !out || !sha256) return -1;
    mbedtls_md_guard md;
    if (mbedtls_md_setup(&md.ctx, sha256, 1) != 0) return -1;
    // One PBKDF2 output supplies both parts: bytes 0 to 31 are the AES-256 key, 32 to 47 the IV.
    uint8_t material[48];
    if (mbedtls_pkcs5_pbkdf2_hmac(&md.ctx, reinterpret_cast<const unsigned char*>(password), strlen(password), kSalt,
                                  sizeof kSalt, kIterations, sizeof material, material) != 0)
        return -1;
    memcpy(out->key, material, 32);
    memcpy(out->iv, material + 32, 16);
    return 0;
}

long acl_list_decrypt(std::span<uint8_t> data, const acl_list_key& key) {
    if (data.empty() || data.size() % 16 != 0) return -1;
    mbedtls_aes_guard aes;
    if (mbedtls_aes_setkey_dec(&aes.ctx, key.key, 256) != 0) return -1;
    // The CBC call updates the IV it is given, so it works on a copy and the caller's key stays
    // reusable.
    uint8_t iv[16];
    memcpy(iv, key.iv, sizeof iv);
    // CBC decryption keeps each ciphertext block before overwriting it, so it
    // runs in place.
    if (mbedtls_aes_crypt_cbc(&aes.ctx, MBEDTLS_AES_DECRYPT, data.size(), iv, data.data(), data.data()) != 0)
        return -1;
    // The last byte gives the padding length: 32 bytes ending in 5 must hold 5 at offsets 27 to
    // 31, and 27 is returned. A 16-byte result filled with the value 16 gives 0, which is not an
    // error here.
    const uint8_t p = data.back();
    if (p < 1 || p > 16) return -1;
    for (size_t i = data.size() - p; i < data.size(); ++i)
        if (data[i] != p) return -1;
    return static_cast<long>(data.size() - p);
}

int acl_list_inflate_lines(std::span<const uint8_t> gzip, acl_line_handler handler, void* user) {
    inflater inf;
    if (inflateInit2(&inf.z, 16 + MAX_WBITS) != Z_OK) return -2;  // gzip wrapper only
    inf.ready = true;
    inf.z.next_in = const_cast<Bytef*>(gzip.data());
    inf.z.avail_in = static_cast<uInt>(gzip.size());
    // Lives outside the loop so that a line may span two windows or two gzip members.
    line_splitter lines(handler, user);
    uint8_t window[kInflateWindow];
    for (;;) {
        inf.z.next_out = window;
        inf.z.avail_out = kInflateWindow;
        const int rc = inflate(&inf.z, Z_NO_FLUSH);
        // Output is handed over before rc is examined, as inflate may have produced text in the
        // same call that ends or fails.
        if (lines.feed(window, kInflateWindow - inf.z.avail_out) != 0) return -1;
        if (rc == Z_OK) continue;
        if (rc != Z_STREAM_END) return -2;  // data, memory or dictionary error; Z_BUF_ERROR: cut short
        if (inf.z.avail_in == 0) break;
        // Another gzip member follows, as in concatenated .gz files.
        if (inflateReset(&inf.z) != Z_OK) return -2;
    }
    return lines.finish() == 0 ? 0 : -1;
}

malloc_bytes crypt_read_file(const char* path, size_t* size) {
    if (size) *size = 0;
    if (!path || !size) return nullptr;
    FILE* f = fopen(path, "rb");
    if (!f) {
        LOGE("file[%s] NOT found!", log_escape(path).c_str());
        return nullptr;
    }
    malloc_bytes data;
    long n = -1;
    if (fseek(f, 0, SEEK_END) == 0) n = ftell(f);
    // A failed seek or ftell (-1) and an empty file (0) both skip the read and return nullptr
    // without a log line.
    if (n > 0 && fseek(f, 0, SEEK_SET) == 0) {
        data.reset(static_cast<uint8_t*>(safe_malloc(static_cast<size_t>(n))));
        if (data && fread(data.get(), 1, static_cast<size_t>(n), f) == static_cast<size_t>(n))
            *size = static_cast<size_t>(n);
        else
            data.reset();
    }
    fclose(f);
    return data;
}

int vq_decrypt_file_foreach_line(const char* path, const char* password, acl_line_handler handler, void* user) {
    if (!path || !password || !handler) return -1;
    acl_list_key key;
    if (acl_list_derive_key(password, &key) != 0) {
        LOGE("Key derivation failed.");
        return -1;
    }
    size_t size = 0;
    malloc_bytes file = crypt_read_file(path, &size);
    if (!file) {
        LOGW("Failed to read encrypted file.");
        return -1;
    }
    const long plain = acl_list_decrypt({file.get(), size}, key);
    if (plain < 0) {
        LOGW("Decryption failed. Wrong password?");
        return -1;
    }
    switch (acl_list_inflate_lines({file.get(), static_cast<size_t>(plain)}, handler, user)) {
        case 0: return 0;
        // Only the inflater's failure is logged; a handler's stop ends the read silently.
        case -2: LOGW("Decompression failed."); return -1;
        default: return -1;
    }
}
