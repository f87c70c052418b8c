/*
 * Puts an HTTP upgrade request in front of the first data a connection sends and cuts the header
 * off the first data it receives. Each direction has its own stage in obfs_state, which moves from
 * 0 to 1 on success; from then on bytes pass untouched. The settings check measures its header
 * with the same format_header that builds the real one, so both follow one format. The drawn
 * version numbers are shared by all connections without a lock, so wrapping must stay on one
 * thread.
 */
#include "obfs/http_obfs.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "common/base64.h"
#include "common/log.h"
#include "common/random_source.h"

namespace {

constexpr const char* kRequestFormat =
    "%s %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: curl/7.%d.%d\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nContent-Length: %lu\r\n\r\n";
constexpr size_t kHostFieldSize = 256;  // room for 255 characters
constexpr size_t kHeaderSize = 512;     // room for 511 characters
constexpr size_t kKeyBytes = 16;        // 24 characters of Base64
constexpr int kMaxMinor = 50;
constexpr int kMaxPatch = 1;

// The imitated client's version, drawn once per process; a drawn 0 is drawn
// again for the next connection.
int version_minor = 0;
int version_patch = 0;

std::string host_field(const obfs_plugin& p) {
    return p.port == 80 ? p.host : p.host + ":" + std::to_string(p.port);
}

// The header's length; written to `out` when it fits `size`.
int format_header(char* out, size_t size, const obfs_plugin& p, const std::string& host, int minor, int patch,
                  const char* key, unsigned long content_length) {
    return snprintf(out, size, kRequestFormat, p.method.c_str(), p.uri.c_str(), host.c_str(), minor, patch, key,
                    content_length);
}

}  // namespace

int http_wrap_request(const obfs_plugin& p, byte_buffer* buf, int32_t capacity, obfs_state* state) {
    if (!state || state->send_stage != 0) return 0;
    if (!buf || buf->len < 0) return kObfsError;
    // The remainder covers 0 to 50, both ends included: a drawn 98 gives 98 % 51 = 47.
    if (version_minor == 0) version_minor = runtime_rand() % (kMaxMinor + 1);
    if (version_patch == 0) version_patch = runtime_rand() % (kMaxPatch + 1);

    const std::string host = host_field(p);
    if (host.size() >= kHostFieldSize) return kObfsError;
    unsigned char raw_key[kKeyBytes];
    char key[64];
    if (random_bytes(raw_key, sizeof raw_key) != 0 || !base64_encode(key, sizeof key, raw_key, sizeof raw_key))
        return kObfsError;
    char header[kHeaderSize];
    const int n = format_header(header, sizeof header, p, host, version_minor, version_patch, key,
                                static_cast<unsigned long>(buf->len));
    // snprintf returns the length the whole header needs, even when it was cut short. A result of
    // 512 is already too long, since the closing NUL needs a byte too.
    if (n < 0 || static_cast<size_t>(n) >= sizeof header) return kObfsError;

    const byte_buffer head{0, n, sizeof header, header};
    if (buffer_prepend(buf, &head, capacity) < 0) return kObfsError;
    // Set only once the header is in the buffer, so after a failure the connection still counts as
    // having sent nothing.
    state->send_stage = 1;
    return buf->len;
}

int http_strip_header(const obfs_plugin&, byte_buffer* buf, int32_t, obfs_state* state) {
    if (!state || state->recv_stage != 0) return 0;
    if (!buf) return kObfsError;
    if (buf->len <= 0) return kObfsMoreInput;
    // Starts at idx, so bytes already consumed are not searched.
    const std::string_view held(buf->data + buf->idx, static_cast<size_t>(buf->len));
    const size_t blank_line = held.find("\r\n\r\n");
    if (blank_line == std::string_view::npos) return kObfsMoreInput;
    // The 4 covers the blank line itself. In "HTTP/1.1 400 Bad Request\r\n\r\nX" it is found at
    // 24, so 28 bytes go and "X" stays; the status is not looked at.
    buffer_consume(buf, static_cast<int32_t>(blank_line + 4));
    buffer_compact(buf);
    state->recv_stage = 1;
    return 0;
}

std::string http_obfs_settings_fault(const obfs_plugin& p) {
    const std::pair<const char*, const std::string*> settings[] = {
        {"--obfs-host", &p.host}, {"--obfs-http-uri", &p.uri}, {"--obfs-http-method", &p.method}};
    for (const auto& [option, value] : settings)
        if (value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return std::string(option) + " holds CR, LF or NUL: " + log_escape(*value);
    const std::string host = host_field(p);
    if (host.size() >= kHostFieldSize)
        return "--obfs-host too long for the Host header (" + std::to_string(host.size()) + " characters, at most " +
               std::to_string(kHostFieldSize - 1) + ")";
    // The longest header these settings can give: the widest version and body length.
    const std::string widest_key((kKeyBytes + 2) / 3 * 4, 'A');
    // With a null buffer of size 0 snprintf only counts. INT32_MAX has ten digits, the most a
    // 32-bit body length can take.
    const int longest = format_header(nullptr, 0, p, host, kMaxMinor, kMaxPatch, widest_key.c_str(), INT32_MAX);
    if (longest < 0 || static_cast<size_t>(longest) >= kHeaderSize)
        return "--obfs-host, --obfs-http-uri and --obfs-http-method too long for the request header (" +
               std::to_string(longest) + " bytes, at most " + std::to_string(kHeaderSize - 1) + ")";
    return {};
}

#ifdef VELBO_TEST_SEAMS
void http_obfs_reset_version_for_testing() {
    version_minor = 0;
    version_patch = 0;
}
#endif
