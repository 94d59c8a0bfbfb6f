#pragma once
// An extra request field of a connection: sent as a header, a query parameter or a body member.
#include <array>
#include <string>
#include <string_view>

#include "domain/enum_names.hpp"

namespace qvx::domain {

enum class FieldTransport { Header, Query, Body };
using CustomFieldTransport = FieldTransport;

template <>
struct EnumNames<FieldTransport> {
    static constexpr std::array<std::string_view, 3> names{"header", "query", "body"};
};

struct CustomRequestField {
    std::string name;
    std::string value;
    FieldTransport transport = FieldTransport::Header;
    bool is_secret = false;
    // A secret value the secret store could not take yet (a keyring still locked): it stays
    // in connections.json as it was until a later start moves it. Never read from a file.
    bool held_in_file = false;
    bool operator==(const CustomRequestField&) const = default;
};

// How a connection authenticates.
enum class AuthMethod { ApiKey, OAuth2, None };

template <>
struct EnumNames<AuthMethod> {
    static constexpr std::array<std::string_view, 3> names{"api_key", "oauth2", "none"};
};

constexpr std::string_view auth_method_name(AuthMethod m) {
    switch (m) {
        case AuthMethod::ApiKey: return "api_key";
        case AuthMethod::OAuth2: return "oauth2";
        case AuthMethod::None: return "none";
    }
    return "api_key";
}

}  // namespace qvx::domain
