/*
 * Checks a precomputed table that fills each target pixel from a source position given by a
 * callback. A test builds the table with a source size, a target size, the callback and two
 * switches, for bilinear sampling and for half-pixel centres, then runs it on raw interleaved
 * bytes with optional validity output and source mask. Results are compared with hand-computed
 * pixels, with a direct calculation and with OpenCV. The last tests cover size limits, refused
 * pixel formats and rebuilding the table of an existing object.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/error_text.hpp"
#include "util/image_remap.hpp"

namespace {

using kelvaro::test::errorText;
using kelvaro::util::ImageRemap;
using Bytes = std::vector<std::uint8_t>;

// Positions that are not finite stand for a target pixel without a source.
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
constexpr float INF_F = std::numeric_limits<float>::infinity();

// A remap of a single target pixel sampling the given source position.
std::unique_ptr<ImageRemap> onePixel(int sw, int sh, float sx, float sy, bool bilinear, bool halfPixel) {
    // The lambda refers to parameters that are gone once this function returns, so the callback
    // has to be used up while the table is built and not during a later remap.
    return ImageRemap::create(sw, sh, 1, 1, [&](int, int) { return ImageRemap::Point{sx, sy}; }, bilinear,
        halfPixel);
}

TEST(ImageRemap, NearestRounding) {
    // 8 x 6 source whose pixel (x, y) holds 10 * y + x + 1, so the output
    // names the sampled pixel; 0 means no source.
    const int w = 8, h = 6;
    // The largest value is 10 * 5 + 7 + 1 = 58, so each pixel has its own value that fits a byte.
    Bytes source(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) source[x + w * y] = static_cast<std::uint8_t>(10 * y + x + 1);

    // Without half-pixel centres the sampled index is floor(s + 0.5): 3.49 gives 3, 3.5 gives 4,
    // and -0.5 still gives 0. With them it is floor(s), so 3.99 stays at 3 and -0.01 is already
    // outside. At the far edge 7.5 and 8.0 are the first positions outside a width of 8.
    const struct {
        float sx, sy;
        bool halfPixel;
        int x, y; // -1: no source
    } cases[] = {
        {-0.1f, 5, false, 0, 5},
        {3.49f, 2, false, 3, 2},
        {3.5f, 2, false, 4, 2},
        {3.99f, 2, true, 3, 2},
        {-0.5f, 0, false, 0, 0},
        {-0.51f, 0, false, -1, -1},
        {7.49f, 5.49f, false, 7, 5},
        {7.5f, 0, false, -1, -1},
        {0, 5.5f, false, -1, -1},
        {7.999f, 5.999f, true, 7, 5},
        {8.0f, 0, true, -1, -1},
        {-0.01f, 0, true, -1, -1},
        {NAN_F, 1, false, -1, -1},
        {1, INF_F, false, -1, -1},
        {-INF_F, 1, true, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.sx << ", " << c.sy << ") half=" << c.halfPixel);
        auto remap = onePixel(w, h, c.sx, c.sy, false, c.halfPixel);
        // Starting at 99, which is neither a pixel value nor a flag, shows whether both outputs
        // are written even when there is no source.
        std::uint8_t out = 99, valid = 99;
        remap->remap(source.data(), 1, 1, &out, &valid);
        // For (3.49, 2) the expected byte is 10 * 2 + 3 + 1 = 24.
        EXPECT_EQ(c.x < 0 ? 0 : 10 * c.y + c.x + 1, out);
        EXPECT_EQ(c.x < 0 ? 0 : 1, valid);
    }
}

TEST(ImageRemap, BilinearWeights) {
    // Each weight is read back exactly by remapping an image that is 255 at
    // one pixel and 0 elsewhere.
    const int w = 8, h = 6;
    // Three weights are cut down to whole 255ths and (x0, y0) receives what is left. For (2.25,
    // 3.5) the fractions are 0.25 and 0.5: 0.125 * 255 gives 31 twice, 0.375 * 255 gives 95, and
    // 255 - 31 - 95 - 31 = 98 remains. Half-pixel centres first subtract 0.5, so (2.75, 4.0) gives
    // the same weights. Unlike nearest sampling, a position just below 0 has no source at all.
    const struct {
        float sx, sy;
        bool halfPixel;
        int x0, y0; // -1: no source
        std::array<int, 4> weights; // (x0,y0), (x0+1,y0), (x0,y0+1), (x0+1,y0+1)
    } cases[] = {
        {2, 3, false, 2, 3, {255, 0, 0, 0}},
        {2.25f, 3.5f, false, 2, 3, {98, 31, 95, 31}},
        {2.75f, 4.0f, true, 2, 3, {98, 31, 95, 31}},
        {0.1f, 0.1f, false, 0, 0, {209, 22, 22, 2}},
        // Last column: the right neighbours are outside and their share goes
        // to (x0, y0).
        {7.5f, 2.5f, false, 7, 2, {192, 0, 63, 0}},
        // Last row.
        {1.5f, 5.25f, false, 1, 5, {160, 95, 0, 0}},
        {7.9f, 5.9f, false, 7, 5, {255, 0, 0, 0}},
        {0.5f, 0.5f, true, 0, 0, {255, 0, 0, 0}},
        {-0.1f, 5, false, -1, -1, {}},
        {0.4f, 0.5f, true, -1, -1, {}},
        {8.0f, 0, false, -1, -1, {}},
        {0, 6.0f, false, -1, -1, {}},
        {NAN_F, 0, false, -1, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.sx << ", " << c.sy << ") half=" << c.halfPixel);
        auto remap = onePixel(w, h, c.sx, c.sy, true, c.halfPixel);
        Bytes all(w * h, 255);
        std::uint8_t out = 99, valid = 99;
        remap->remap(all.data(), 1, 1, &out, &valid);
        EXPECT_EQ(c.x0 < 0 ? 0 : 1, valid);
        EXPECT_EQ(c.x0 < 0 ? 0 : 255, out); // weights sum to 255
        // Without a source there are no weights to read back.
        if (c.x0 < 0) continue;
        const int dx[4] = {0, 1, 0, 1}, dy[4] = {0, 0, 1, 1};
        for (int k = 0; k < 4; ++k) {
            const int x = c.x0 + dx[k], y = c.y0 + dy[k];
            // A neighbour past the edge must be skipped, as its index would name another pixel:
            // column 8 of row 2 is column 0 of row 3.
            if (x >= w || y >= h) continue;
            Bytes impulse(w * h, 0);
            impulse[x + w * y] = 255;
            // With 255 in one pixel the output is weight * 255 / 255, the weight itself. The
            // validity output is left out here, as it is optional.
            remap->remap(impulse.data(), 1, 1, &out);
            EXPECT_EQ(c.weights[k], out) << "cell " << k;
        }
    }
}

// Source position of target pixel (x, y): a rotation with scale and offset
// that leaves part of the target without a source.
ImageRemap::Point warp(int x, int y) {
    // Target (0, 0) maps to (4.3, -3.1), above the source, so even the first pixel has none.
    const float a = 0.3f;
    return {0.9f * (std::cos(a) * x - std::sin(a) * y) + 4.3f, 0.9f * (std::sin(a) * x + std::cos(a) * y) - 3.1f};
}

// Channels are interleaved. The generator's sequence is fixed by the C++ standard, so a seed gives
// the same image on every platform.
Bytes randomImage(int w, int h, int channels, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes image(static_cast<std::size_t>(w) * h * channels);
    for (auto &b : image) b = static_cast<std::uint8_t>(rng() & 0xff);
    return image;
}

TEST(ImageRemap, NearestMatchesDirectSampling) {
    const int sw = 23, sh = 17, tw = 29, th = 21;
    const Bytes source = randomImage(sw, sh, 1, 1);
    for (bool halfPixel : {false, true}) {
        SCOPED_TRACE(halfPixel);
        auto remap = ImageRemap::create(sw, sh, tw, th, warp, false, halfPixel);
        Bytes out(tw * th, 99), valid(tw * th, 99);
        remap->remap(source.data(), 1, 1, out.data(), valid.data());
        int inside = 0;
        for (int y = 0; y < th; ++y) {
            for (int x = 0; x < tw; ++x) {
                const auto p = warp(x, y);
                const float shift = halfPixel ? 0.0f : 0.5f;
                // The floor has to come before the cast: a cast alone cuts towards zero and would
                // turn -0.3 into column 0, inside the image.
                const int sx = static_cast<int>(std::floor(p.x + shift));
                const int sy = static_cast<int>(std::floor(p.y + shift));
                const bool ok = sx >= 0 && sy >= 0 && sx < sw && sy < sh;
                inside += ok;
                ASSERT_EQ(ok ? source[sx + sw * sy] : 0, out[x + tw * y]) << x << "," << y;
                ASSERT_EQ(ok ? 1 : 0, valid[x + tw * y]) << x << "," << y;
            }
        }
        // The warp must exercise both kinds of pixel.
        EXPECT_GT(inside, tw * th / 4);
        EXPECT_LT(inside, tw * th);
    }
}

TEST(ImageRemap, BilinearWithinTruncationOfExactInterpolation) {
    // Exact bilinear interpolation in double precision, with the weight of
    // neighbours outside the source given to (x0, y0). The table truncates
    // three weights to 1/255 and the result to an integer, which bounds the
    // difference by the local contrast.
    const int sw = 23, sh = 17, tw = 29, th = 21;
    const Bytes source = randomImage(sw, sh, 1, 2);
    for (bool halfPixel : {false, true}) {
        SCOPED_TRACE(halfPixel);
        auto remap = ImageRemap::create(sw, sh, tw, th, warp, true, halfPixel);
        Bytes out(tw * th, 99);
        remap->remap(source.data(), 1, 1, out.data());
        for (int y = 0; y < th; ++y) {
            for (int x = 0; x < tw; ++x) {
                auto p = warp(x, y);
                const double sx = p.x - (halfPixel ? 0.5 : 0.0), sy = p.y - (halfPixel ? 0.5 : 0.0);
                const std::uint8_t got = out[x + tw * y];
                // Tested on the unrounded position, because the casts below would pull values
                // between -1 and 0 into the first row or column.
                if (!(sx >= 0 && sy >= 0 && sx < sw && sy < sh)) {
                    ASSERT_EQ(0, got) << x << "," << y;
                    continue;
                }
                const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
                const double fx = sx - x0, fy = sy - y0;
                const double a[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
                const int dx[4] = {0, 1, 0, 1}, dy[4] = {0, 0, 1, 1};
                const double s0 = source[x0 + sw * y0];
                double exact = 0, contrast = 0;
                for (int k = 0; k < 4; ++k) {
                    const int cx = x0 + dx[k], cy = y0 + dy[k];
                    // Putting s0 in place of a missing neighbour has the same effect as handing
                    // its weight to (x0, y0).
                    const double s = cx < sw && cy < sh ? source[cx + sw * cy] : s0;
                    exact += a[k] * s;
                    contrast += std::abs(s - s0);
                }
                // Each truncated weight loses less than 1/255, and that share moves to (x0, y0),
                // so the error stays below the summed contrast over 255. The small constant covers
                // floating point rounding. Truncating the result can lose up to one more grey
                // level, but only downwards, hence the extra 1 in the lower bound alone.
                const double slack = contrast / 255.0 + 1e-3;
                ASSERT_GE(got, exact - slack - 1.0) << x << "," << y;
                ASSERT_LE(got, exact + slack) << x << "," << y;
            }
        }
    }
}

TEST(ImageRemap, AgreesWithOpenCvRemap) {
    // Without half-pixel centres the table uses OpenCV's pixel convention.
    // Nearest sampling is identical away from exact .5 ties (which the warp
    // avoids); bilinear interior pixels agree within the rounding of the two
    // fixed-point schemes on a smooth image.
    const int sw = 64, sh = 48, tw = 80, th = 60;
    cv::Mat source(sh, sw, CV_8UC1);
    // Values reach 2 * 63 + 47 + 20 = 193, so the ramp does not wrap around in a byte, which would
    // create sharp edges.
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) source.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(2 * x + y + 20);
    cv::Mat mapX(th, tw, CV_32FC1), mapY(th, tw, CV_32FC1);
    for (int y = 0; y < th; ++y) {
        for (int x = 0; x < tw; ++x) {
            const auto p = warp(x, y);
            mapX.at<float>(y, x) = p.x;
            mapY.at<float>(y, x) = p.y;
        }
    }
    // Reads the positions from the maps given to OpenCV, so both sides sample from the same
    // floats. Mat::at takes the row first, hence the swapped arguments.
    const auto lookup = [&](int x, int y) {
        return ImageRemap::Point{mapX.at<float>(y, x), mapY.at<float>(y, x)};
    };

    cv::Mat expected;
    cv::remap(source, expected, mapX, mapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    // Allocated in one piece, so its rows follow each other without padding, as the raw pointer
    // passed to remap requires.
    cv::Mat got(th, tw, CV_8UC1);
    ImageRemap::create(sw, sh, tw, th, lookup, false, false)->remap(source.data, 1, 1, got.data);
    // The infinity norm is the largest single difference, so 0 means that no pixel differs.
    EXPECT_EQ(0, cv::norm(expected, got, cv::NORM_INF));

    cv::remap(source, expected, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    ImageRemap::create(sw, sh, tw, th, lookup, true, false)->remap(source.data, 1, 1, got.data);
    int compared = 0;
    for (int y = 0; y < th; ++y) {
        for (int x = 0; x < tw; ++x) {
            const float sx = mapX.at<float>(y, x), sy = mapY.at<float>(y, x);
            // The last row and column are left out because the two treat the edge differently:
            // OpenCV blends in the constant border value 0, while the table gives the missing
            // share to (x0, y0).
            if (!(sx >= 0 && sy >= 0 && sx < sw - 1 && sy < sh - 1)) continue;
            ++compared;
            ASSERT_NEAR(expected.at<std::uint8_t>(y, x), got.at<std::uint8_t>(y, x), 2) << x << "," << y;
        }
    }
    // Guards against a loop that skips nearly everything: more than 1200 of the 4800 pixels have
    // to be compared.
    EXPECT_GT(compared, tw * th / 4);
}

TEST(ImageRemap, MultiByteChannelsAreIndependent) {
    const int sw = 23, sh = 17, tw = 29, th = 21;
    for (bool bilinear : {false, true}) {
        for (int p = 2; p <= 4; ++p) {
            SCOPED_TRACE(testing::Message() << "bilinear=" << bilinear << " p=" << p);
            const Bytes source = randomImage(sw, sh, p, 3 + p);
            // One table serves both the interleaved image and its single planes, as the pixel size
            // is only given to remap.
            auto remap = ImageRemap::create(sw, sh, tw, th, warp, bilinear, false);
            Bytes out(tw * th * p, 99);
            remap->remap(source.data(), p, 1, out.data());
            for (int c = 0; c < p; ++c) {
                Bytes plane(sw * sh), planeOut(tw * th);
                // Pulls channel c out of the interleaved image; remapping it alone must give the
                // bytes found at that channel of the combined result.
                for (int i = 0; i < sw * sh; ++i) plane[i] = source[p * i + c];
                remap->remap(plane.data(), 1, 1, planeOut.data());
                for (int i = 0; i < tw * th; ++i) ASSERT_EQ(planeOut[i], out[p * i + c]) << "channel " << c;
            }
        }
    }
    // Two 16-bit channels are copied as four bytes by a nearest table.
    const Bytes source = randomImage(sw, sh, 4, 9);
    Bytes asBytes(tw * th * 4), asShorts(tw * th * 4);
    auto remap = ImageRemap::create(sw, sh, tw, th, warp, false, false);
    remap->remap(source.data(), 4, 1, asBytes.data());
    remap->remap(source.data(), 2, 2, asShorts.data());
    EXPECT_EQ(asBytes, asShorts);
}

TEST(ImageRemap, SourceMask) {
    const int w = 4, h = 3;
    Bytes source(w * h, 200);
    Bytes mask(w * h, 1);
    mask[2 + w * 1] = 0; // pixel (2, 1)

    // Nearest: a masked source pixel makes the target pixel invalid.
    std::uint8_t out = 99, valid = 99;
    // (2.2, 0.8) rounds to the masked pixel (2, 1).
    onePixel(w, h, 2.2f, 0.8f, false, false)->remap(source.data(), 1, 1, &out, &valid, mask.data());
    EXPECT_EQ(0, out);
    EXPECT_EQ(0, valid);

    // Bilinear at (1.5, 0.5): (x0, y0) = (1, 0) is valid; the masked
    // neighbour (2, 1) is dropped without renormalising, darkening the pixel.
    auto bilinear = onePixel(w, h, 1.5f, 0.5f, true, false);
    bilinear->remap(source.data(), 1, 1, &out, &valid, mask.data());
    EXPECT_EQ(1, valid);
    // 192 * 200 / 255 is 150 after truncation, where the unmasked pixel would be 200.
    EXPECT_EQ((63 + 63 + 66) * 200 / 255, out); // weights (66, 63, 63, 63) without the last

    // Masking (x0, y0) itself invalidates the pixel.
    mask[1] = 0;
    // Index 1 is pixel (1, 0). The mask is read on each call, so the same table now gives an
    // invalid pixel.
    bilinear->remap(source.data(), 1, 1, &out, &valid, mask.data());
    EXPECT_EQ(0, out);
    EXPECT_EQ(0, valid);
}

TEST(ImageRemap, SizeLimits) {
    const auto identity = [](int x, int y) { return ImageRemap::Point{float(x), float(y)}; };
    // 65535 itself is still allowed, for source and target alike. The other image is kept tiny so
    // that the tables stay small.
    EXPECT_NO_THROW(ImageRemap::create(65535, 100, 1, 1, identity, true, false));
    EXPECT_NO_THROW(ImageRemap::create(2, 2, 65535, 1, identity, false, false));
    EXPECT_EQ("Kelvaro error: Source image is too large (65536x100). Maximum=65535",
        errorText([&] { ImageRemap::create(65536, 100, 1, 1, identity, true, false); }));
    // Source and target are both too large here, and the message names the source, so that one is
    // checked first.
    EXPECT_EQ("Kelvaro error: Source image is too large (10x70000). Maximum=65535",
        errorText([&] { ImageRemap::create(10, 70000, 70000, 1, identity, true, false); }));
    EXPECT_EQ("Kelvaro error: Target image is too large (100x65536). Maximum=65535",
        errorText([&] { ImageRemap::create(10, 10, 100, 65536, identity, false, false); }));
    EXPECT_THROW(ImageRemap::create(-1, 10, 1, 1, identity, false, false), std::runtime_error);
    // The product of -3 and -4 is a plausible 12, so each side has to be checked by itself and not
    // just the pixel count.
    EXPECT_THROW(ImageRemap::create(10, 10, -3, -4, identity, false, false), std::runtime_error);

    // A failed rebuild leaves an object that refuses to remap instead of
    // reading a table of the wrong size.
    auto remap = ImageRemap::create(4, 4, 4, 4, identity, false, false);
    EXPECT_THROW(remap->initialize(4, 4, 70000, 4, identity, false, false), std::runtime_error);
    Bytes source(16, 1), target(16, 0);
    EXPECT_THROW(remap->remap(source.data(), 1, 1, target.data()), std::out_of_range);
}

TEST(ImageRemap, UnsupportedPixelFormats) {
    const auto identity = [](int x, int y) { return ImageRemap::Point{float(x), float(y)}; };
    auto nearest = ImageRemap::create(2, 2, 2, 2, identity, false, false);
    auto bilinear = ImageRemap::create(2, 2, 2, 2, identity, true, false);
    // Eight bytes per pixel is more than the largest format tried below, 3 channels of 2 bytes.
    Bytes source(2 * 2 * 8, 7);
    const struct {
        const ImageRemap *remap;
        int channels, bytesPerChannel;
        const char *error;
    } cases[] = {
        {bilinear.get(), 2, 2, "Kelvaro error: x:232"},
        {bilinear.get(), 1, 2, "Kelvaro error: x:232"},
        {nearest.get(), 3, 2, "Kelvaro error: unsupported bytes per pixel"},
        {nearest.get(), 5, 1, "Kelvaro error: unsupported bytes per pixel"},
        {bilinear.get(), 0, 1, "Kelvaro error: unsupported bytes per pixel"},
        {nearest.get(), -2, -2, "Kelvaro error: unsupported bytes per pixel"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << "x" << c.bytesPerChannel);
        Bytes target(2 * 2 * 8, 55);
        const auto call = [&] { c.remap->remap(source.data(), c.channels, c.bytesPerChannel, target.data()); };
        // The call must fail before the first write, which the unchanged 55s confirm afterwards.
        EXPECT_EQ(c.error, errorText(call));
        EXPECT_EQ(Bytes(target.size(), 55), target); // nothing written
    }
}

TEST(ImageRemap, InitializeReplacesTable) {
    auto remap = ImageRemap::create(
        4, 1, 2, 1, [](int x, int) { return ImageRemap::Point{float(x), 0}; }, false, false);
    const Bytes source = {10, 20, 30, 40};
    Bytes out(3, 0);
    // Target width, direction and sampling mode all change. The new positions 3, 2 and 1 are whole
    // numbers, so bilinear sampling gives full weight to one pixel and returns 40, 30, 20; the old
    // table would have written 10, 20 and left the third byte at 0.
    remap->initialize(
        4, 1, 3, 1, [](int x, int) { return ImageRemap::Point{3.0f - x, 0}; }, true, false);
    remap->remap(source.data(), 1, 1, out.data());
    EXPECT_EQ((Bytes{40, 30, 20}), out);
}

} // namespace
