// GBK through the C library's iconv.
#include <iconv.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace sys {

std::string decode_gbk(std::string_view bytes) {
    const iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes.size(), '?');
    std::string out;
    char buf[1024];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buf;
        std::size_t dst_left = sizeof(buf);
        const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        // A byte that starts no GBK character, or a character cut off at the end.
        out += "\xEF\xBF\xBD";
        ++in;
        --in_left;
    }
    iconv_close(cd);
    return out;
}

}  // namespace sys
