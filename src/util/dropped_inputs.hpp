#ifndef KELVARO_UTIL_DROPPED_INPUTS_HPP
#define KELVARO_UTIL_DROPPED_INPUTS_HPP

// Counts the inputs of one kind dropped for one reason. Warns at the 1st,
// 10th, 100th ... drop with the count, so a flaky sensor cannot flood the
// log. Any thread.

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

#include "util/error.hpp"

namespace kelvaro {
namespace util {

class DroppedInputs {
public:
    // `what` completes "Ignoring ..." in the warning.
    explicit DroppedInputs(std::string what) : what(std::move(what)) {}
    // True when the input may pass; drops it otherwise.
    bool check(bool good) {
        if (good) return true;
        std::size_t n = 0;
        if (drop(n)) warnf("Ignoring %s (count %zu)", what.c_str(), n);
        return false;
    }
    // Counts one drop; true when this one is to be warned about, with the
    // count so far in `n`.
    bool drop(std::size_t &n) {
        n = count.fetch_add(1, std::memory_order_relaxed) + 1;
        std::size_t m = n;
        while (m % 10 == 0) m /= 10;
        return m == 1;
    }

private:
    const std::string what;
    std::atomic<std::size_t> count{0};
};

} // namespace util
} // namespace kelvaro

#endif
