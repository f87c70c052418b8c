// The page's files, built into the program: each brotli-compressed at build
// time and found by its path from the content's root ("/index.html").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qmvacc {

struct web_asset {
    std::string_view path;       // "/index.html"
    std::string_view mime_type;  // by the file's extension
    std::span<const std::uint8_t> brotli;
    std::size_t size = 0;  // decompressed
    // For an HTML file: "'sha256-...'" of each inline script and style, in
    // the form a content security policy names them.
    std::span<const std::string_view> script_hashes;
    std::span<const std::string_view> style_hashes;
};

class web_asset_table {
public:
    web_asset_table() = default;
    explicit web_asset_table(std::span<const web_asset> assets) : assets_(assets) {}

    // nullptr when no file has that path.
    const web_asset* find(std::string_view path) const;
    std::span<const web_asset> assets() const { return assets_; }

private:
    std::span<const web_asset> assets_;
};

// The program's own page (generated at build time from gui/web).
web_asset_table embedded_web_assets();

}  // namespace qmvacc
