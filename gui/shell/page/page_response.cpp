#include "shell/page/page_response.h"

#include "shell/page/page_files.h"

namespace qmvacc {

page_response page_response_for(const web_asset_table& assets, std::string_view content_security_policy,
                                std::string_view path) {
    std::optional<page_file> file = read_page_file(assets, path);
    if (!file) return {};
    return {200, "OK", std::move(file->mime_type), std::string(content_security_policy), std::move(file->bytes)};
}

std::string header_lines(const page_response& response) {
    if (response.status != 200) return {};
    return "Content-Type: " + response.content_type + "\r\nContent-Security-Policy: " +
           response.content_security_policy;
}

}  // namespace qmvacc
