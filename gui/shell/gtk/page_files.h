// The page's files as the custom scheme serves them: looked up in the
// embedded table and decompressed on each request.
#pragma once

#include <optional>
#include <string_view>

#include "shell/gtk/gtk_window_layer.h"
#include "shell/web_assets.h"

namespace qmvacc::gtk {

// Nothing when no file has that path or its bytes do not decompress to the
// size the table gives.
std::optional<page_file> read_page_file(const web_asset_table& assets, std::string_view path);

}  // namespace qmvacc::gtk
