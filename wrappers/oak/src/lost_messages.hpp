#ifndef KELVARO_OAK_LOST_MESSAGES_HPP
#define KELVARO_OAK_LOST_MESSAGES_HPP

// Messages of one device stream that never reached the session: the device
// numbers each stream's messages, and drops the oldest of a full output queue
// when the host does not read it in time (or drops them itself when a node
// falls behind). A gap in the numbers is such a loss, said with a warning at
// the 1st, 10th, 100th ... message lost, so that a slow host cannot flood the
// log. One thread (the session's worker).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "util/error.hpp"

namespace kelvaro {
namespace daiPlugin {

class LostMessages {
public:
    // `what` names one message: "primary message", "gyroscope report".
    explicit LostMessages(std::string what) : what(std::move(what)) {}

    // The sequence number of the stream's next message.
    void check(std::int64_t sequence) {
        const std::int64_t last = lastSequence;
        const bool first = !seen;
        seen = true;
        lastSequence = sequence;
        // A repeated or smaller number (the device restarted its count) and a
        // jump no queue could have held are new numbering, not a loss.
        if (first || sequence <= last + 1 || sequence - last - 1 > MAX_GAP) return;
        const std::int64_t gap = sequence - last - 1;
        const std::size_t before = lost;
        lost += static_cast<std::size_t>(gap);
        if (before > 0 && decade(before) == decade(lost)) return;
        util::warnf("Lost %lld %s%s from the device (sequence numbers %lld to %lld), dropped before the session "
                    "read them (%zu lost in all)",
            static_cast<long long>(gap), what.c_str(), gap == 1 ? "" : "s", static_cast<long long>(last + 1),
            static_cast<long long>(sequence - 1), lost);
    }

    std::size_t count() const { return lost; }

private:
    static constexpr std::int64_t MAX_GAP = 1000000;
    static int decade(std::size_t n) {
        int d = 0;
        for (; n >= 10; n /= 10) ++d;
        return d;
    }

    const std::string what;
    bool seen = false;
    std::int64_t lastSequence = 0;
    std::size_t lost = 0;
};

} // namespace daiPlugin
} // namespace kelvaro

#endif
