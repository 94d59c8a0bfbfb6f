#pragma once
// Template rendering for custom API steps: "{{#if name}}...{{/if}}" blocks, then
// "{{name}}" placeholders, filled from the run's variables.
//
// Rendering is single-pass: a value put into the text is never searched for
// placeholders again, so a prompt or a server reply holding "{{api_key}}" stays that
// literal text. ({{a}}{{b}} with a = "{{b}}" gives "{{b}}" followed by b's value.)
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "domain/ai_provider.hpp"
#include "infrastructure/custom_api/config.hpp"

namespace qvx::infrastructure::custom_api {

// Variable name → value, names compared byte for byte.
using CustomApiContext = std::map<std::string, std::string>;

// Largest text a template renders to (as large as the largest request the chat APIs
// take): a long value (a server's reply, a recording) behind many placeholders would
// otherwise be multiplied without end.
inline constexpr std::size_t kMaxRenderedTemplateBytes = 32u * 1024 * 1024;

// Missing names render empty (with one warning in the log per occurrence). With
// json_escape the values are escaped as the inside of a JSON string. A text past
// kMaxRenderedTemplateBytes fails.
Result<std::string> render_template(std::string_view tmpl, const CustomApiContext& context, bool json_escape);

// "", "0", "null" and "false" are false; every other text is true.
bool is_truthy_template_value(std::string_view value);

// Renders a step URL. `configured` names the variables whose values the user wrote
// into the configuration (its declared defaults, the vault): those go in as written
// and may give the scheme, host, port and path. Every other value (the prompt, the
// clipboard, what earlier steps extracted) is percent-encoded, and a placeholder or a
// block of such a value in the scheme or authority is refused, so run-time text can
// never choose where a request goes. The result still has to pass the endpoint rules.
Result<std::string> render_url_template(std::string_view tmpl, const CustomApiContext& context,
                                        const std::set<std::string>& configured);
// Every value counts as run-time text.
Result<std::string> render_url_template(std::string_view tmpl, const CustomApiContext& context);

// The header preview of the debug run: name as configured, value rendered (or the
// rendering's error), or "[REDACTED]" for names that look like credentials.
std::vector<std::pair<std::string, std::string>> redact_secret_fields(const std::vector<CustomApiKeyValue>& headers,
                                                                      const CustomApiContext& context,
                                                                      bool skip_content_type);

// False only when `skip_content_type` is set and the key, trimmed, is "content-type".
bool is_not_content_type_header(bool skip_content_type, const CustomApiKeyValue& header);

// "User: ..." and "Assistant: ..." lines; other roles are left out.
std::vector<std::string> format_chat_transcript_lines(const std::vector<domain::ProviderMessage>& messages);

}  // namespace qvx::infrastructure::custom_api
