// The build-time asset table, checked on a fixture folder: brotli data that
// decompresses to each file, and the policy hashes of inline scripts and styles.
#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <mbedtls/base64.h>
#include <mbedtls/sha256.h>

#include <string>

#include "shell/page/page_response.h"
#include "shell/web_assets.h"
#include "system/files.h"

namespace qmvacc {

web_asset_table fixture_web_assets();

namespace {

std::string decompress(const web_asset& asset) {
    std::string out(asset.size, '\0');
    std::size_t size = out.size();
    const auto rc = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                            reinterpret_cast<std::uint8_t*>(out.data()));
    EXPECT_EQ(rc, BROTLI_DECODER_RESULT_SUCCESS);
    out.resize(size);
    return out;
}

std::string policy_hash(std::string_view text) {
    unsigned char digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, 0);
    unsigned char b64[64];
    std::size_t n = 0;
    mbedtls_base64_encode(b64, sizeof(b64), &n, digest, sizeof(digest));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

TEST(WebAssets, EveryFileCompressedAndFoundByItsPath) {
    const auto table = fixture_web_assets();
    ASSERT_EQ(table.assets().size(), 2u);
    for (const char* path : {"/index.html", "/assets/app.js"}) {
        const web_asset* asset = table.find(path);
        ASSERT_TRUE(asset) << path;
        const auto file = sys::read_file(std::string(PELORIN_WEB_FIXTURE) + path);
        ASSERT_TRUE(file);
        EXPECT_EQ(decompress(*asset), *file) << path;
    }
    EXPECT_EQ(table.find("/assets/app.js")->mime_type, "text/javascript");
    EXPECT_FALSE(table.find("/missing.html"));
    EXPECT_FALSE(table.find("assets/app.js"));
}

TEST(WebAssets, PolicyHashesOfInlineScriptsAndStyles) {
    const web_asset* index = fixture_web_assets().find("/index.html");
    ASSERT_TRUE(index);
    ASSERT_EQ(index->script_hashes.size(), 2u) << "the script with src has none";
    EXPECT_EQ(index->script_hashes[0], policy_hash("window.started = \"启动\";"));
    EXPECT_EQ(index->script_hashes[1], policy_hash("\n  document.title = \"t\";\n"));
    ASSERT_EQ(index->style_hashes.size(), 1u);
    EXPECT_EQ(index->style_hashes[0], policy_hash("body { color: #123; }"));
    EXPECT_TRUE(fixture_web_assets().find("/assets/app.js")->script_hashes.empty());
}

TEST(PageResponse, AFileWithItsTypeAndThePolicyElseNotFound) {
    const auto table = fixture_web_assets();
    const auto index = page_response_for(table, "default-src 'self'", "/index.html");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.reason, "OK");
    EXPECT_EQ(index.body, *sys::read_file(std::string(PELORIN_WEB_FIXTURE) + "/index.html"));
    EXPECT_EQ(header_lines(index), "Content-Type: text/html\r\nContent-Security-Policy: default-src 'self'");
    EXPECT_EQ(page_response_for(table, "x", "/assets/app.js").content_type, "text/javascript");

    for (const char* path : {"/missing.html", "assets/app.js", "/", "", "/index.html/", "/assets"}) {
        const auto missing = page_response_for(table, "default-src 'self'", path);
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(missing.reason, "Not Found");
        EXPECT_EQ(missing.body, "");
        EXPECT_EQ(header_lines(missing), "");
    }

    // Bytes that do not decompress to the size the table gives are no file.
    web_asset damaged = *table.find("/index.html");
    damaged.size += 1;
    EXPECT_EQ(page_response_for(web_asset_table(std::span(&damaged, 1)), "x", "/index.html").status, 404);
}

TEST(WebAssets, TheProgramsPageIsEmbedded) {
    const web_asset* index = embedded_web_assets().find("/index.html");
    ASSERT_TRUE(index);
    EXPECT_NE(decompress(*index).find("Pelorin"), std::string::npos);
}

}  // namespace
}  // namespace qmvacc
