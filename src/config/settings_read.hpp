#pragma once
// Reading the settings record from a JSON value (value form: no positions).
#include <vector>

#include "config/settings_schema.hpp"
#include "core/json/reader.hpp"
#include "core/result.hpp"
#include "domain/stt_config.hpp"

namespace qvx::config {

// The whole record. Strict about kinds, lenient about absence: missing keys take
// their defaults, unreadable keys are skipped; the first wrong value fails the
// read with its error text. curated_stt_languages is empty and read_only false.
Result<SettingsSchema> deserialize_settings(const json::Node& value);

// The 104 keys the reader accepts at the top level, in record order (the order of
// the array form; curated_stt_languages is not among them).
std::vector<std::string_view> readable_settings_keys();

// The language list of stt_languages (array of {code, name} objects or [code, name] pairs).
Result<std::vector<SttLanguage>> read_stt_languages(const json::Reader& r, const json::Node& value);

}  // namespace qvx::config

namespace qvx::json {

template <>
struct Codec<config::AppConfig> {
    static Result<void> read(const Reader& r, const Node& n, config::AppConfig& out);
};
template <>
struct Codec<config::MainTriggerConfig> {
    static Result<void> read(const Reader& r, const Node& n, config::MainTriggerConfig& out);
};
template <>
struct Codec<config::ActionsConfig> {
    static Result<void> read(const Reader& r, const Node& n, config::ActionsConfig& out);
};
template <>
struct Codec<config::RoutingDefaults> {
    static Result<void> read(const Reader& r, const Node& n, config::RoutingDefaults& out);
};
template <>
struct Codec<config::HistoryConfig> {
    static Result<void> read(const Reader& r, const Node& n, config::HistoryConfig& out);
};
template <>
struct Codec<config::PrivacyConfig> {
    static Result<void> read(const Reader& r, const Node& n, config::PrivacyConfig& out);
};
template <>
struct Codec<config::AudioConfig> {
    static Result<void> read(const Reader& r, const Node& n, config::AudioConfig& out);
};
template <>
struct Codec<config::LoggingConfig> {
    static Result<void> read(const Reader& r, const Node& n, config::LoggingConfig& out);
};
template <>
struct Codec<config::SafetyConfig> {
    static Result<void> read(const Reader& r, const Node& n, config::SafetyConfig& out);
};

}  // namespace qvx::json
