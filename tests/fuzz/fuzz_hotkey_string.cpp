// Hotkey texts from settings and actions: parsing, the canonical form and the binding.
#include <cstdlib>

#include "domain/hotkey_forms.hpp"
#include "fuzz_support.hpp"

QVX_FUZZ_TARGET(hotkey_string) {
    using namespace qvx::domain;
    const auto text = qvx::fuzz::as_text(data, size);
    if (auto parsed = parse_hotkey_string(text)) {
        // A formatted hotkey parses back to itself.
        auto again = parse_hotkey_string(format_hotkey(*parsed));
        if (!again || format_hotkey(*again) != format_hotkey(*parsed)) std::abort();
        (void)modifier_mask(*parsed);
    }
    (void)canonical_hotkey_form(text);
    (void)canonicalize_hotkey(text);
    (void)canonicalize_mouse_trigger(text);
    (void)parse_hotkey_list(text);
    (void)lookup_key_name(text);
    return 0;
}
