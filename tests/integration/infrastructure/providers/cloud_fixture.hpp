#pragma once
// An HTTPS loopback server with the tests' certificate authority and a provider config
// pointed at it, for the adapters of cloud services (which refuse plain HTTP).
#include <string>
#include <vector>

#include "domain/ai_provider.hpp"
#include "infrastructure/providers/http_client.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"

namespace qvx::testing {

struct CloudFixture {
    qvx::test::EnglishLocaleGuard english;
    LoopbackServer server{LoopbackServer::Scheme::Https};

    infrastructure::providers::HttpClientOptions tls() const {
        infrastructure::providers::HttpClientOptions o;
        o.trusted_ca_pem = server.ca_pem();
        return o;
    }
    domain::ProviderConfig config(const std::string& path, std::string model = "m-1",
                                  std::string key = "sk-cloud-key") const {
        domain::ProviderConfig c;
        c.model = std::move(model);
        c.api_key = std::move(key);
        c.endpoint = server.url(path);
        return c;
    }
    RecordedRequest last() const { return server.last_request().value_or(RecordedRequest{}); }
};

inline std::vector<domain::ProviderMessage> user_says(std::string text) {
    return {{"user", std::move(text), "", {}, {}}};
}

}  // namespace qvx::testing
