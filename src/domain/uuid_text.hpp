#pragma once
#include <string>

namespace qvx::domain {

// A fresh random version-4 UUID as 36-character lowercase hyphenated text.
std::string new_uuid_text();

}  // namespace qvx::domain
