// What qmvacc reads from outside: HttpRequest and HttpResponse records as
// JSON text (relay replies), UDP relay datagrams, and response bodies in the
// character set a server names. The first byte chooses the reader; a reader
// may reject its input but must not crash or leak.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "command/http_records.h"
#include "commands/udp_relay/udp_protocol.h"
#include "system/charset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            try {
                qmvacc::parse_http_request(rest);
            } catch (const qmvacc::json_read_error&) {
            }
            break;
        case 1:
            try {
                const auto response = qmvacc::parse_http_response(rest);
                qmvacc::to_json(response);
            } catch (const qmvacc::json_read_error&) {
            }
            break;
        case 2:
            qmvacc::decode_packet(std::span(data + 1, size - 1));
            break;
        case 3: {
            // A label of up to 31 bytes, then the body.
            const std::size_t label_size = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]) % 32;
            const std::string_view after = rest.empty() ? rest : rest.substr(1);
            const std::string_view label = after.substr(0, label_size);
            sys::decode_text(after.substr(label.size()), label);
            break;
        }
    }
    return 0;
}
