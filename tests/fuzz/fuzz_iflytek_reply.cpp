// One reply of the iFlytek dictation WebSocket, and the transcript it adds to.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "infrastructure/providers/iflytek_wire.hpp"

QVX_FUZZ_TARGET(iflytek_reply) {
    using namespace qvx::infrastructure::providers;
    auto reply = read_iflytek_response(qvx::fuzz::as_text(data, size));
    if (!reply) {
        if (reply.error().empty()) std::abort();
        return 0;
    }
    std::string transcript = "before ";
    auto step = append_iflytek_words(*reply, transcript);
    if (reply->code != 0) {
        // A failure code stops the dictation and adds nothing.
        if (step || transcript != "before ") std::abort();
        return 0;
    }
    if (!step || transcript != "before " + reply->words) std::abort();
    if ((*step == IFlytekStep::Finished) != (reply->has_data && reply->status == 2)) std::abort();
    return 0;
}
