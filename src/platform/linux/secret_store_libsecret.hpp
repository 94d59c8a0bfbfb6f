#pragma once
// The credential store on Linux: the Secret Service (gnome-keyring, KWallet's bridge and
// others) through libsecret. Entries carry the attributes "service" and "account".
//
// libsecret's calls can block (a locked keyring asks the user to unlock it), so every call
// runs on a thread of its own and is waited for at most `timeout`; a call that does not
// answer in time is cancelled and reported as unavailable. Before each call the bus daemon is
// asked whether a Secret Service exists at all, so a system without one is told at once.
#include <chrono>

#include "platform/secret_store.hpp"

namespace qvx::platform {

class LibsecretSecretStore final : public SecretStore {
public:
    explicit LibsecretSecretStore(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    SecretReadResult read(std::string_view service, std::string_view account) override;
    SecretWriteResult write(std::string_view service, std::string_view account, std::string_view secret,
                            std::string_view label) override;
    SecretDeleteResult remove(std::string_view service, std::string_view account) override;
    // Unlocks the default collection and any locked collection or item holding our
    // entries; the Secret Service may prompt the user for it.
    SecretWriteResult unlock() override;
    SecretListResult list_accounts(std::string_view service) override;
    SecretProbeResult probe(std::string_view service, std::string_view account) override;
    // No session bus, or no owner of org.freedesktop.secrets and none the bus could start:
    // no service, told by the bus daemon at once.
    SecretWriteResult check_service() override;

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace qvx::platform
