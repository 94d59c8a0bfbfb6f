#pragma once
// Process-wide network settings of the provider adapters that a connection cannot carry:
// an extra trust anchor and the address of the fixed-host dictation service. Both are
// empty in the program; tests that run the whole program point them at loopback fakes.
#include <optional>
#include <string>

namespace qvx::infrastructure::providers {

struct ProviderNetwork {
    // PEM trust anchor used by clients whose options name none.
    std::optional<std::string> trusted_ca_pem;
    // "host:port" that replaces the dictation service's fixed host everywhere: the address
    // connected to, the URL, the signature and the host query value.
    std::optional<std::string> dictation_address;
};

ProviderNetwork default_provider_network();
void set_default_provider_network(ProviderNetwork network);

}  // namespace qvx::infrastructure::providers
