// The strict JSON reader: any text gives a tree or a positioned error; a tree written
// back out parses again to the same value.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/json/node.hpp"
#include "core/json/writer.hpp"
#include "fuzz_support.hpp"

QVX_FUZZ_TARGET(json) {
    auto doc = qvx::json::parse(qvx::fuzz::as_text(data, size));
    if (!doc) {
        if (doc.error().find(" at line ") == std::string::npos) std::abort();  // every syntax error has a position
        return 0;
    }
    nlohmann::json value = qvx::json::to_nlohmann(doc->root);
    std::string written;
    try {
        written = qvx::json::write_compact(value);
    } catch (const nlohmann::json::exception&) {
        std::abort();  // the reader let through what the writer cannot write
    }
    auto again = qvx::json::parse(written);
    if (!again) std::abort();
    if (qvx::json::to_nlohmann(again->root) != value) std::abort();
    return 0;
}
