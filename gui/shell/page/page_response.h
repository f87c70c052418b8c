// What a web view answers for a file of the program's own page: the file
// with its content type and the page's content security policy, or a 404.
// The same for every web view, whatever carries it.
#pragma once

#include <string>
#include <string_view>

#include "shell/web_assets.h"

namespace qmvacc {

struct page_response {
    int status = 404;
    std::string reason = "Not Found";
    std::string content_type;             // empty with a 404
    std::string content_security_policy;  // empty with a 404
    std::string body;
};

page_response page_response_for(const web_asset_table& assets, std::string_view content_security_policy,
                                std::string_view path);

// The response's header lines, "Name: value" joined by CRLF, as WebView2 takes them.
std::string header_lines(const page_response& response);

}  // namespace qmvacc
