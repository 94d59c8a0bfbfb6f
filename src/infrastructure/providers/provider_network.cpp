/*
 * Holds one process-wide ProviderNetwork behind a mutex, both created on first use. Reading
 * returns a copy made under the lock, so a later change leaves settings already fetched untouched.
 */
#include "infrastructure/providers/provider_network.hpp"

#include <mutex>

namespace qvx::infrastructure::providers {

namespace {
std::mutex& network_mutex() {
    static std::mutex m;
    return m;
}
ProviderNetwork& network() {
    static ProviderNetwork n;
    return n;
}
}  // namespace

ProviderNetwork default_provider_network() {
    std::lock_guard lock(network_mutex());
    return network();
}

void set_default_provider_network(ProviderNetwork n) {
    std::lock_guard lock(network_mutex());
    network() = std::move(n);
}

}  // namespace qvx::infrastructure::providers
