#pragma once
// The template gallery on the maker's server: the manifest of ready configurations and
// the fetch of one of them. Only HTTPS addresses on the gallery's own host are fetched;
// a redirect to another host is refused and bodies are capped while they are read.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "infrastructure/custom_api/config.hpp"
#include "infrastructure/providers/http_client.hpp"

namespace qvx::infrastructure::custom_api {

inline constexpr std::size_t kTemplateGalleryMaxBytes = 1'048'576;
inline constexpr std::size_t kTemplateMaxBytes = 524'288;
inline constexpr std::size_t kTemplateMaxSteps = 10;
inline constexpr std::chrono::seconds kTemplateRequestTimeout{10};

struct CustomApiTemplateEntry {
    std::string id;
    std::string name;
    std::string description;
    std::string author;
    std::vector<std::string> tags;
    std::string url;
    bool operator==(const CustomApiTemplateEntry&) const = default;
};

// Where the gallery lives: TEMPLATE_BASE_URL, an HTTPS folder "/templates/" (the build
// setting QVX_TEMPLATE_BASE_URL), and the client settings of its requests.
struct TemplateGallerySource {
    std::string base_url;
    providers::HttpClientOptions client;
};
TemplateGallerySource default_template_gallery_source();

Result<std::vector<CustomApiTemplateEntry>> fetch_template_gallery(const TemplateGallerySource& source);
Result<CustomApiConfig> fetch_template(const TemplateGallerySource& source, std::string_view url);

nlohmann::ordered_json template_entries_to_json(const std::vector<CustomApiTemplateEntry>& entries);

}  // namespace qvx::infrastructure::custom_api
