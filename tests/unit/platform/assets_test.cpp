/*
 * Checks that an asset table finds its entries by request path and that their Brotli data unpacks
 * to the original bytes, using a small table compressed on the spot.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <random>

#include "platform/assets.hpp"

namespace qvx::platform {
namespace {

// size goes in as the room available and comes out as the length written, so the string must be
// cut to it.
std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

TEST(EmbeddedAssets, LookupAndRoundTrip) {
    std::string page = "<!doctype html><title>x</title>";
    std::string binary(200000, '\0');
    // The fixed seed gives the same bytes on each run, and random bytes hardly compress.
    std::mt19937 rng(7);
    for (auto& c : binary) c = static_cast<char>(rng());
    std::string page_z = compress(page), binary_z = compress(binary), empty_z = compress("");
    const EmbeddedAsset entries[] = {
        {"/index.html", "text/html", reinterpret_cast<const unsigned char*>(page_z.data()), page_z.size()},
        {"/assets/blob.bin", "application/octet-stream", reinterpret_cast<const unsigned char*>(binary_z.data()),
         binary_z.size()},
        {"/empty.txt", "text/plain", reinterpret_cast<const unsigned char*>(empty_z.data()), empty_z.size()},
    };
    AssetTable table{entries, 3};

    // Comparing addresses proves that the table's own entry is returned. Queries and fragments are
    // ignored, "/" means the index page, and ".." is not resolved.
    EXPECT_EQ(find_asset(table, "/"), &entries[0]);
    EXPECT_EQ(find_asset(table, "/index.html#result-overlay"), &entries[0]);
    EXPECT_EQ(find_asset(table, "/assets/blob.bin?v=1"), &entries[1]);
    EXPECT_EQ(find_asset(table, "/missing.js"), nullptr);
    EXPECT_EQ(find_asset(table, "/assets/../index.html"), nullptr);

    EXPECT_EQ(decompress_asset(entries[0]).value(), page);
    EXPECT_EQ(decompress_asset(entries[1]).value(), binary);
    EXPECT_EQ(decompress_asset(entries[2]).value(), "");

    // Half a stream must give an error and not the part unpacked so far.
    std::string broken = page_z.substr(0, page_z.size() / 2);
    EmbeddedAsset truncated{"/x", "text/html", reinterpret_cast<const unsigned char*>(broken.data()), broken.size()};
    EXPECT_FALSE(decompress_asset(truncated));
}

}  // namespace
}  // namespace qvx::platform
