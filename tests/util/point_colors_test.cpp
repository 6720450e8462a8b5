/*
 * Exercises a colour store that keeps bytes in one flat array together with a channel count. The
 * first add sets that count, and later reads use it to find a point's bytes, so the tests cover
 * grey, RGB, two-channel and unset stores. Reads past the last whole point must throw, while a
 * store with no channels has nothing to read and does not throw.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "util/point_colors.hpp"

namespace {

using kelvaro::util::PointColors;

TEST(PointColors, FloatComponentsTruncateAndClamp) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Components are scaled by 255 and cut, not rounded: 0.5 gives 127.5 and so 127, 0.999 gives
    // 254.7 and so 254, and 0.0039 gives 0.99 and so 0. Values beyond the range, infinities
    // included, go to the nearer end, and NaN becomes 0.
    const struct {
        std::array<float, 3> in;
        std::array<int, 3> out;
    } cases[] = {
        {{1.2f, 0.5f, -0.1f}, {255, 127, 0}},
        {{0.0f, 1.0f, 0.999f}, {0, 255, 254}},
        {{1.0f / 255.0f, 0.0039f, 2.0f / 255.0f}, {1, 0, 2}},
        {{inf, -inf, nan}, {255, 0, 0}},
    };
    for (const auto &c : cases) {
        // A new store for each case, so the channel count comes from this add and the point is at
        // index 0.
        PointColors colors;
        colors.addRgbFloat(c.in.data());
        ASSERT_EQ(3, colors.channels);
        ASSERT_EQ(1u, colors.size());
        std::uint8_t rgb[3];
        colors.getRgb(rgb, 0);
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(c.out[k], rgb[k]);
        }
    }
}

TEST(PointColors, GreyPointsReadAsRepeatedBytes) {
    PointColors colors;
    EXPECT_TRUE(colors.empty());
    colors.addGray(10);
    colors.addGray(0x1fe); // only the low byte is kept
    EXPECT_EQ(1, colors.channels);
    EXPECT_EQ(2u, colors.size());
    EXPECT_FALSE(colors.empty());
    std::uint8_t rgb[3] = {0, 0, 0};
    colors.getRgb(rgb, 1);
    EXPECT_EQ(0xfe, rgb[0]);
    EXPECT_EQ(0xfe, rgb[1]);
    EXPECT_EQ(0xfe, rgb[2]);
    const auto f = colors.getRgbFloat(0);
    for (float v : f) EXPECT_FLOAT_EQ(10.0f / 255.0f, v);
    EXPECT_THROW(colors.getRgb(rgb, 2), std::out_of_range);
}

TEST(PointColors, FirstAddFixesChannelCountAndClearResets) {
    PointColors colors;
    const std::uint8_t red[3] = {200, 1, 2};
    colors.addRgb(red);
    colors.addGray(7); // appended under the RGB count: a partial point
    EXPECT_EQ(3, colors.channels);
    EXPECT_EQ(4u, colors.data.size());
    // Only whole points count: 4 bytes at 3 channels make 1 point, with one byte left over.
    EXPECT_EQ(1u, colors.size());
    std::uint8_t rgb[3];
    colors.getRgb(rgb, 0);
    EXPECT_EQ(200, rgb[0]);
    EXPECT_EQ(1, rgb[1]);
    EXPECT_EQ(2, rgb[2]);
    // The partial point must not be readable.
    EXPECT_THROW(colors.getRgb(rgb, 1), std::out_of_range);

    colors.clear();
    EXPECT_TRUE(colors.empty());
    EXPECT_EQ(0, colors.channels);
    EXPECT_EQ(0u, colors.size());
    // With no channels the float read returns zeros, whereas the byte read below leaves the
    // caller's buffer as it was, so 4, 5 and 6 survive.
    const auto none = colors.getRgbFloat(0);
    EXPECT_EQ(0.0f, none[0] + none[1] + none[2]);
    std::uint8_t kept[3] = {4, 5, 6};
    colors.getRgb(kept, 0); // no channels: nothing to read, nothing thrown
    EXPECT_EQ(4 + 5 + 6, kept[0] + kept[1] + kept[2]);
    colors.addGray(3);
    EXPECT_EQ(1, colors.channels);
}

TEST(PointColors, StoresFilledByFieldsStayWithinTheirBytes) {
    PointColors colors;
    colors.channels = 3;
    // Emptiness depends on the stored bytes, not on the channel count being set.
    EXPECT_TRUE(colors.empty());
    EXPECT_EQ(0u, colors.size());

    // A two-channel store written by a loader: only each point's own two
    // bytes are read.
    colors.channels = 2;
    colors.data = {1, 2, 3, 4};
    std::uint8_t rgb[3] = {9, 9, 9};
    // Point 1 starts at byte 1 * 2 = 2, giving 3 and 4. The third output is set to 0, replacing
    // the 9 that was there.
    colors.getRgb(rgb, 1);
    EXPECT_EQ(3, rgb[0]);
    EXPECT_EQ(4, rgb[1]);
    EXPECT_EQ(0, rgb[2]);
}

} // namespace
