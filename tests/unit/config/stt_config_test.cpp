/*
 * Checks how an audio configuration is read from JSON, given as an object, an array or null. The
 * helper read() turns each outcome into one line of text, so a single table covers accepted input
 * and errors alike.
 */
#include <gtest/gtest.h>

#include "config/stt_config.hpp"

namespace qvx::config {
namespace {

std::string read(std::string_view text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc) << doc.error();
    // The result has two layers: a failed read carries an error, while a successful one may still
    // hold no configuration, as for null.
    auto r = audio_config_from_json_value(json::Reader(), json::to_value_form(doc->root));
    if (!r) return r.error();
    if (!*r) return "none";
    const SttConfig& c = **r;
    return "langs=" + std::to_string(c.stt_languages.size()) + " in=" + c.selected_input_language +
           " rate=" + (c.sample_rate ? std::to_string(*c.sample_rate) : "-");
}

TEST(SttConfigRead, FormsAndErrors) {
    // A missing language list gives the six defaults, but an explicit empty list stays empty.
    // Unknown keys such as "language" are skipped. Twelve array elements are already too many.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", "none"},
        {"{}", "langs=6 in= rate=-"},
        {"[]", "langs=6 in= rate=-"},
        {R"({"stt_languages": [], "sample_rate": 48000, "language": "x"})", "langs=0 in= rate=48000"},
        {R"([[["de", "German"]], "de"])", "langs=1 in=de rate=-"},
        {R"({"sample_rate": null})", "langs=6 in= rate=-"},
        {R"({"sample_rate": 16000.0})", "invalid type: floating point `16000.0`, expected u32"},
        {R"({"noise_suppression": "true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"selected_input_language": null})", "invalid type: null, expected a string"},
        {R"({"stt_languages": null})", "invalid type: null, expected a sequence"},
        {R"("default")", "invalid type: string \"default\", expected struct SttConfig"},
        {"[[],\"\",\"\",null,null,null,null,null,null,null,null,null]",
         "invalid length 12, expected fewer elements in array"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
}

}  // namespace
}  // namespace qvx::config
