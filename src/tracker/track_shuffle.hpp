#ifndef KELVARO_TRACKER_TRACK_SHUFFLE_HPP
#define KELVARO_TRACKER_TRACK_SHUFFLE_HPP

#include <cstddef>
#include <random>
#include <utility>
#include <vector>

namespace kelvaro {
namespace tracker {

// The trackers' one shuffle, fixed so that a seed gives the same tracks on
// every platform: for i from the size down to 2, swap element i-1 with
// element u mod i, u the next 32-bit number of the generator.
template <typename T>
void shuffleList(std::vector<T> &list, std::mt19937 &generator) {
    for (std::size_t i = list.size(); i >= 2; --i) {
        const std::size_t j = static_cast<std::size_t>(generator()) % i;
        std::swap(list[i - 1], list[j]);
    }
}

} // namespace tracker
} // namespace kelvaro

#endif
