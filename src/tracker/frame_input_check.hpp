#ifndef KELVARO_TRACKER_FRAME_INPUT_CHECK_HPP
#define KELVARO_TRACKER_FRAME_INPUT_CHECK_HPP

#include <cstddef>

namespace kelvaro {
struct InputFrame;
struct InputFrameSet;
namespace tracker {

// Bounds on caller-given counts, so that a corrupt record fails instead of
// allocating or reading without limit.
constexpr int MAX_INPUT_FRAMES = 64;
constexpr std::size_t MAX_INPUT_FEATURES = std::size_t(1) << 20;

// Checks what the frame code will read of a caller's frame record: a pixel
// layout and a stride that covers a row when there are pixels, finite
// values, and features given with a pointer and a bounded count. Throws
// "Kelvaro error: Invalid input frame: ..." otherwise.
void checkInputFrame(const InputFrame &frame);

// The frame list and the first `count` frame records (count < 0: all).
void checkInputFrameSet(const InputFrameSet &frameSet, int count);

} // namespace tracker
} // namespace kelvaro

#endif
