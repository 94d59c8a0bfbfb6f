/*
 * Makes random UUID text with libuuid; the buffer holds 36 characters plus terminator.
 */
#include "domain/uuid_text.hpp"

#include <uuid/uuid.h>

namespace qvx::domain {

std::string new_uuid_text() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    char text[37] = {};
    uuid_unparse_lower(bytes, text);
    return std::string(text, 36);
}

}  // namespace qvx::domain
