// Character sets through iconv.
#include <iconv.h>

#include <cerrno>
#include <memory>

#include "system/charset_labels.h"
#include "system/text_encoding.h"

namespace sys {

std::string convert_to_utf8(std::string_view bytes, const charset& set) {
    const iconv_t cd = iconv_open("UTF-8", set.iconv_name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
    const std::unique_ptr<void, int (*)(iconv_t)> closer(cd, iconv_close);
    std::string out;
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());  // iconv's interface; it does not write there
    std::size_t in_left = bytes.size();
    // A final call with no input flushes a stateful encoding's shift sequence.
    for (bool flushing = false;;) {
        char* to = buffer;
        std::size_t to_left = sizeof buffer;
        const std::size_t rc = flushing ? iconv(cd, nullptr, nullptr, &to, &to_left) : iconv(cd, &in, &in_left, &to, &to_left);
        out.append(buffer, to - buffer);
        if (rc != static_cast<std::size_t>(-1)) {
            if (flushing) break;
            flushing = true;
            continue;
        }
        if (errno == E2BIG) continue;
        // EILSEQ: a byte that starts no valid sequence; EINVAL: the input ends
        // inside one. Either way one replacement, then go on after the byte.
        out += "\xEF\xBF\xBD";
        if (errno == EINVAL) {
            in_left = 0;
        } else {
            ++in;
            --in_left;
        }
        if (flushing) break;
    }
    return out;
}

}  // namespace sys
