#pragma once
// OAuth2 client-credentials tokens for Azure OpenAI connections: the credential of one
// request, the process-wide token cache, its invalidation and eviction, and the loop that
// renews tokens shortly before they run out.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/wake_event.hpp"
#include "domain/ai_provider.hpp"
#include "infrastructure/providers/http_client.hpp"

namespace qvx::infrastructure::providers {

inline constexpr double kOAuth2MaxLifetimeSeconds = 3600;
inline constexpr double kOAuth2HandOutMarginSeconds = 60;
inline constexpr double kOAuth2RefreshWindowSeconds = 600;
inline constexpr std::chrono::seconds kOAuth2TokenTimeout{15};
inline constexpr std::chrono::seconds kOAuth2RefreshPause{60};

struct AzureCredential {
    std::string secret;                  // the API key or the access token
    std::optional<std::string> app_key;  // OAuth2 only, when not empty
};

struct CachedOAuth2Token {
    std::string access_token;
    std::string basic_credential;
    std::string token_url;
    double expires_at = 0;  // seconds since the Unix epoch
};

// One process-wide map from "token URL|connection id" to its token.
class OAuth2TokenCache {
public:
    std::optional<std::string> valid_token(const std::string& key, const std::string& basic, double now);
    void store(const std::string& key, CachedOAuth2Token token, double now);
    bool remove(const std::string& key);
    // Entries with 0 < expires_at - now < the refresh window, copied.
    std::map<std::string, CachedOAuth2Token> due_for_refresh(double now);
    // Replaces the token of an entry that still holds the same Basic credential.
    bool renew(const std::string& key, const std::string& basic, std::string access_token, double expires_at);
    void clear();
    std::size_t size();

private:
    void drop_expired(double now);
    std::mutex mutex_;
    std::map<std::string, CachedOAuth2Token> entries_;
};

OAuth2TokenCache& oauth2_token_cache();

struct FetchedToken {
    std::string access_token;
    double lifetime_seconds = kOAuth2MaxLifetimeSeconds;  // min(expires_in, 3600)
};

// client_id ":" client_secret, each form-urlencoded first, in Base64.
std::string oauth2_basic_credential(std::string_view client_id, std::string_view client_secret);
std::string oauth2_cache_key(const domain::ProviderConfig& config);

// One token request (15 s limit) with the options' trust settings.
domain::ProviderResult<FetchedToken> fetch_oauth2_token(const HttpClientOptions& options, const std::string& token_url,
                                                        const std::string& basic_credential);
// The token of a token endpoint's reply (its lifetime from "expires_in", at most an hour),
// or the failure its status or body gives.
domain::ProviderResult<FetchedToken> read_oauth2_token_reply(long status, std::string_view body);

// The request's credential: the API key unchanged outside OAuth2 mode, else a cached or
// freshly fetched token with the connection's app key.
domain::ProviderResult<AzureCredential> azure_oauth2_token(const HttpClientOptions& options,
                                                           const domain::ProviderConfig& config,
                                                           Clock& clock = default_clock());

void invalidate_oauth2_token(const domain::ProviderConfig& config);
void azure_evict_connection(const std::string& connection_id, const std::optional<std::string>& token_url);

// One scan of the refresh loop: renews every token that runs out within ten minutes.
void refresh_oauth2_tokens_once(const HttpClientOptions& options, Clock& clock);
// Scans after every pause until `stop` is set.
void run_oauth2_refresh_loop(WakeEvent& stop, Clock& clock, std::chrono::nanoseconds pause = kOAuth2RefreshPause);

}  // namespace qvx::infrastructure::providers
