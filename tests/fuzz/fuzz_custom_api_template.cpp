// The templates of a custom API step (body, headers, URL) filled from the run's
// variables, which hold the user's text and earlier servers' replies. The input is the
// template, then NUL-separated variable names and values.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "infrastructure/custom_api/template.hpp"
#include "infrastructure/locale/utf8.hpp"

QVX_FUZZ_TARGET(custom_api_template) {
    using namespace qvx::infrastructure::custom_api;
    auto parts = qvx::fuzz::split_at_nul(qvx::fuzz::as_text(data, size));
    const std::string_view tmpl = parts.first;
    CustomApiContext context;
    std::string_view rest = parts.second;
    std::string first_value;
    while (!rest.empty()) {
        auto name = qvx::fuzz::split_at_nul(rest);
        auto value = qvx::fuzz::split_at_nul(name.second);
        if (context.empty()) first_value = std::string(value.first);
        context[std::string(name.first)] = std::string(value.first);
        rest = value.second;
    }
    for (bool json_escape : {false, true}) {
        auto text = render_template(tmpl, context, json_escape);
        if (text ? text->size() > kMaxRenderedTemplateBytes : text.error().empty()) std::abort();
    }

    // Variables never move a request to another scheme or host: the URL keeps the
    // template's text up to the end of its authority.
    if (auto url = render_url_template(tmpl, context)) {
        // Only an http(s) URL can be sent (the endpoint rules refuse every other scheme):
        // its scheme and authority are the template's own text, as written.
        const std::string& u = *url;
        if (u.starts_with("https://") || u.starts_with("http://")) {
            const std::size_t at = u.find("://") + 3;
            const std::size_t head = std::min(u.find_first_of("/?#", at), u.size());
            if (tmpl.substr(0, head) != std::string_view(u).substr(0, head)) std::abort();
        }
    }

    // A value put into a JSON string stays that string.
    if (qvx::infrastructure::locale::is_valid_utf8(first_value)) {
        const auto body = render_template(R"({"v":"{{v}}"})", {{"v", first_value}}, true);
        if (!body) std::abort();
        auto parsed = nlohmann::json::parse(*body, nullptr, false);
        if (parsed.is_discarded() || parsed["v"] != first_value) std::abort();
    }
    return 0;
}
