#include "shell/page/page_files.h"

#include <brotli/decode.h>

namespace qmvacc {

std::optional<page_file> read_page_file(const web_asset_table& assets, std::string_view path) {
    const web_asset* asset = assets.find(path);
    if (asset == nullptr) return std::nullopt;
    page_file file{std::string(asset->size, '\0'), std::string(asset->mime_type)};
    std::size_t size = file.bytes.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &size,
                                reinterpret_cast<std::uint8_t*>(file.bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset->size) return std::nullopt;
    return file;
}

}  // namespace qmvacc
