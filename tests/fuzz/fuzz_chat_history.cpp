// chat_history.json: the store reader, and its saved form reading back.
#include "domain/chat_records.hpp"
#include "fuzz_support.hpp"

QVX_FUZZ_TARGET(chat_history) {
    using namespace qvx::domain;
    qvx::fuzz::check_store_round_trip(qvx::fuzz::as_text(data, size), read_chat_history_store, chat_history_to_json);
    return 0;
}
