// The page's files as a web view's window layer serves them: looked up in
// the embedded table and decompressed on each request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/web_assets.h"

namespace qmvacc {

struct page_file {
    std::string bytes;
    std::string mime_type;
};

// Nothing when no file has that path or its bytes do not decompress to the
// size the table gives.
std::optional<page_file> read_page_file(const web_asset_table& assets, std::string_view path);

}  // namespace qmvacc
