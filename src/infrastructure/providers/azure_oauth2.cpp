/*
 * Supplies the secret for an Azure request: the configured key itself, or an OAuth2 token from a
 * cache shared by the whole process. A request checks its credentials and token URL, looks in the
 * cache, and on a miss fetches a token and stores it. A separate loop copies the entries close to
 * expiry, fetches new tokens without holding the cache lock, and writes each back only if its
 * entry still matches. Expiry times are epoch seconds read from the Clock passed in.
 */
#include "infrastructure/providers/azure_oauth2.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "infrastructure/maintenance/crypto_text.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/endpoint_rules.hpp"
#include "infrastructure/providers/provider_errors.hpp"

namespace qvx::infrastructure::providers {

using domain::ActionErrorKind;
using locale::fill_placeholder;
using locale::translate_key;

namespace {

double seconds_now(Clock& clock) {
    return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

domain::ProviderError token_failed(std::string_view status_code, std::string_view detail) {
    std::string message = fill_placeholder(translate_key("error.provider_oauth_token_failed"), "{status_code}", status_code);
    // The detail can hold text from a server, so it is filled in last: a "{status_code}" inside it
    // is left as it stands.
    message = fill_placeholder(message, "{detail}", detail);
    return domain::ProviderError{std::move(message), std::nullopt, ActionErrorKind::ProviderError, std::nullopt};
}

tl::unexpected<domain::ProviderError> auth_missing(const char* key) {
    return domain::provider_failure(translate_key(key), ActionErrorKind::AuthMissing);
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank becomes "+".
std::string form_urlencode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Bytes above 0x7F would be negative as a signed char, which isalnum does not allow. Each
        // byte is encoded by itself: "a b/c" becomes "a+b%2Fc".
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

// ---- cache ----

void OAuth2TokenCache::drop_expired(double now) {
    // Takes no lock itself: callers must already hold mutex_, which cannot be locked twice by one
    // thread.
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

std::optional<std::string> OAuth2TokenCache::valid_token(const std::string& key, const std::string& basic, double now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    auto it = entries_.find(key);
    // A token close to its end counts as a miss, so that it does not run out on the way to the
    // server. With expires_at 1000 it is handed out up to 939 and refused from 940, though the
    // entry stays until 1000. An entry made with other credentials is a miss too.
    if (it == entries_.end() || it->second.basic_credential != basic ||
        now >= it->second.expires_at - kOAuth2HandOutMarginSeconds)
        return std::nullopt;
    return it->second.access_token;
}

void OAuth2TokenCache::store(const std::string& key, CachedOAuth2Token token, double now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    // There is one entry per key, so a token for changed credentials overwrites the old one.
    entries_[key] = std::move(token);
}

bool OAuth2TokenCache::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    return entries_.erase(key) > 0;
}

std::map<std::string, CachedOAuth2Token> OAuth2TokenCache::due_for_refresh(double now) {
    std::lock_guard lock(mutex_);
    // Copies let the caller make its slow token requests after the lock is released.
    std::map<std::string, CachedOAuth2Token> due;
    for (const auto& [key, token] : entries_) {
        const double left = token.expires_at - now;
        // With expires_at 1000, an entry is due at 401 (599 left) but not yet at 400 (600 left),
        // and no longer at 1000.
        if (left > 0 && left < kOAuth2RefreshWindowSeconds) due.emplace(key, token);
    }
    return due;
}

bool OAuth2TokenCache::renew(const std::string& key, const std::string& basic, std::string access_token,
                             double expires_at) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // While the new token was being fetched, the entry may have been removed or stored again for
    // other credentials. The new token is then dropped, so a refresh does not bring back an
    // evicted connection.
    if (it == entries_.end() || it->second.basic_credential != basic) return false;
    it->second.access_token = std::move(access_token);
    it->second.expires_at = expires_at;
    return true;
}

void OAuth2TokenCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::size_t OAuth2TokenCache::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

OAuth2TokenCache& oauth2_token_cache() {
    // Initialised once on first use, even when several threads call at the same time.
    static OAuth2TokenCache cache;
    return cache;
}

// ---- credentials and the token request ----

std::string oauth2_basic_credential(std::string_view client_id, std::string_view client_secret) {
    // Encoding each part first turns a ":" inside the id into "%3A", so the one plain colon marks
    // where the secret begins.
    return maintenance::base64_encode(form_urlencode(client_id) + ":" + form_urlencode(client_secret));
}

std::string oauth2_cache_key(const domain::ProviderConfig& config) {
    return config.token_url.value_or("") + "|" + config.connection_id;
}

domain::ProviderResult<FetchedToken> fetch_oauth2_token(const HttpClientOptions& options, const std::string& token_url,
                                                        const std::string& basic_credential) {
    // Checked here as well because the refresh scan calls this directly, without the checks in
    // azure_oauth2_token.
    auto url = guarded_endpoint(token_url, false);
    if (!url) return tl::unexpected(url.error());
    // A copy, so that the token time limit does not change the caller's options.
    HttpClientOptions limited = options;
    limited.total_timeout = kOAuth2TokenTimeout;
    auto client = build_provider_http_client(limited);
    if (!client) return tl::unexpected(client.error());
    HttpRequest request(std::move(*url));
    add_request_header(request, "Accept", "*/*");
    add_request_header(request, "Content-Type", "application/x-www-form-urlencoded");
    add_header_owned(request, "Authorization", "Basic " + basic_credential);
    request.body = "grant_type=client_credentials";
    auto response = client->send(request);
    if (!response) {
        TransportError error = std::move(response.error());
        // Must run before describe(), while the error is still structured, so that the message is
        // built without the URL's credentials.
        strip_url_credentials(error);
        return tl::unexpected(token_failed("error", network_detail(error.describe())));
    }
    return read_oauth2_token_reply(response->status, response->body);
}

domain::ProviderResult<FetchedToken> read_oauth2_token_reply(long status, std::string_view body) {
    const std::string text = decode_utf8_lossy(body);
    if (status < 200 || status > 299)
        return tl::unexpected(token_failed("HTTP " + std::to_string(status), network_detail(text)));
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return tl::unexpected(token_failed("error", "the token reply is not JSON"));
    auto token = parsed.is_object() ? parsed.find("access_token") : parsed.end();
    if (!parsed.is_object() || token == parsed.end() || !token->is_string())
        return tl::unexpected(token_failed("error", "missing access_token in response"));
    // The one-hour default stands when "expires_in" is missing, not a number, negative or not
    // finite.
    FetchedToken fetched{token->get<std::string>(), kOAuth2MaxLifetimeSeconds};
    // A token never outlives what its issuer grants, nor an hour.
    if (auto expires = parsed.find("expires_in"); expires != parsed.end() && expires->is_number()) {
        const double granted = expires->get<double>();
        // A granted 7200 becomes 3600, 300 stays 300, and -5 leaves the default of 3600.
        if (std::isfinite(granted) && granted >= 0) fetched.lifetime_seconds = std::min(granted, kOAuth2MaxLifetimeSeconds);
    }
    return fetched;
}

domain::ProviderResult<AzureCredential> azure_oauth2_token(const HttpClientOptions& options,
                                                           const domain::ProviderConfig& config, Clock& clock) {
    if (config.auth_method != domain::AuthMethod::OAuth2) return AzureCredential{config.api_key, std::nullopt};
    // In OAuth2 mode the api_key field holds a JSON object with client_id, client_secret and an
    // optional app_key. Text that is not JSON gives a discarded value, for which text_member
    // returns null, so it ends as missing credentials. The returned pointers point into secret,
    // which must stay unchanged while they are used.
    auto secret = nlohmann::json::parse(config.api_key, nullptr, false);
    auto text_member = [&](const char* name) -> const std::string* {
        if (!secret.is_object()) return nullptr;
        auto it = secret.find(name);
        return it != secret.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* client_id = text_member("client_id");
    const std::string* client_secret = text_member("client_secret");
    if (!client_id || !client_secret) return auth_missing("error.provider_oauth_credentials");
    const std::string* app_key_text = text_member("app_key");
    std::optional<std::string> app_key;
    if (app_key_text && !app_key_text->empty()) app_key = *app_key_text;

    if (!config.token_url) return auth_missing("error.provider_oauth_token_url");
    const std::string& token_url = *config.token_url;
    // The prefix test is case-sensitive and comes on top of the shared endpoint rule; a refusal by
    // either gives the same message.
    if (token_url.rfind("https://", 0) != 0 || require_https_endpoint(token_url, false))
        return auth_missing("error.provider_oauth_https_required");

    const std::string basic = oauth2_basic_credential(*client_id, *client_secret);
    const std::string key = oauth2_cache_key(config);
    // Read before the request, so the stored expiry errs on the early side: at 1000 with a
    // lifetime of 3600 it is 4600, however long the reply took.
    const double now = seconds_now(clock);
    auto& cache = oauth2_token_cache();
    if (auto cached = cache.valid_token(key, basic, now)) return AzureCredential{std::move(*cached), app_key};
    // No lock is held during the request: two callers that miss at the same time both fetch, and
    // the later store wins.
    auto fetched = fetch_oauth2_token(options, token_url, basic);
    if (!fetched) return tl::unexpected(fetched.error());
    // The token is copied into the cache because the return below moves it out.
    cache.store(key, CachedOAuth2Token{fetched->access_token, basic, token_url, now + fetched->lifetime_seconds}, now);
    return AzureCredential{std::move(fetched->access_token), app_key};
}

void invalidate_oauth2_token(const domain::ProviderConfig& config) { oauth2_token_cache().remove(oauth2_cache_key(config)); }

void azure_evict_connection(const std::string& connection_id, const std::optional<std::string>& token_url) {
    // azure_oauth2_token stores nothing for a connection without a token URL, so there is nothing
    // to remove.
    if (!token_url) return;
    // This key must keep the same layout as oauth2_cache_key, or the entry is not found.
    if (oauth2_token_cache().remove(*token_url + "|" + connection_id))
        log::info("Evicted OAuth2 token cache for deleted connection");
}

// ---- the refresh loop ----

void refresh_oauth2_tokens_once(const HttpClientOptions& options, Clock& clock) {
    auto& cache = oauth2_token_cache();
    for (const auto& [key, entry] : cache.due_for_refresh(seconds_now(clock))) {
        auto fetched = fetch_oauth2_token(options, entry.token_url, entry.basic_credential);
        if (!fetched) {
            log::warn("Proactive OAuth2 token refresh failed (will retry next cycle): {}", fetched.error().message);
            // The old entry is left alone, so it can still be handed out and is picked up by the
            // next scan while it lasts.
            continue;
        }
        // The clock is read again for each entry, since the requests before it in the same scan
        // take time.
        const double expires_at = seconds_now(clock) + fetched->lifetime_seconds;
        if (cache.renew(key, entry.basic_credential, std::move(fetched->access_token), expires_at))
            log::info("Proactively refreshed OAuth2 token (next expiry in {}min)",
                      static_cast<long>(fetched->lifetime_seconds / 60));
    }
}

// The wait comes before the scan, so the first scan runs one pause after the start, and setting
// stop during a pause ends the loop without another scan.
void run_oauth2_refresh_loop(WakeEvent& stop, Clock& clock, std::chrono::nanoseconds pause) {
    while (!stop.wait_for(pause)) refresh_oauth2_tokens_once(HttpClientOptions{}, clock);
}

}  // namespace qvx::infrastructure::providers
