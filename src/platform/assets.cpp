/*
 * Finds a table entry by request path and unpacks its Brotli data in memory. The lookup returns a
 * pointer into the caller's table, or null when no path matches; the decoder takes such an entry
 * and returns all of its bytes, or an error.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <cstring>

namespace qvx::platform {

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
    auto cut = path.find_first_of("?#");
    if (cut != std::string_view::npos) path = path.substr(0, cut);
    // This comes after the cut, so "/?v=1" becomes "/" and then "/index.html".
    if (path.empty() || path == "/") path = "/index.html";
    for (std::size_t i = 0; i < table.count; ++i) {
        if (path == table.entries[i].path) return &table.entries[i];
    }
    return nullptr;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return fail("brotli: out of memory");
    std::string out;
    std::size_t available_in = asset.size;
    const uint8_t* next_in = asset.data;
    BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    char buffer[65536];
    while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = sizeof buffer;
        uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
        rc = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(buffer, sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Input that stops early leaves the loop asking for more input, so it fails here too and the
    // partial output is dropped.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS) return fail(std::string("brotli: cannot decode ") + asset.path);
    return out;
}

}  // namespace qvx::platform
