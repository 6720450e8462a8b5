// The texture atlas: cell reuse and growth, refused images, colour patches
// and blended faces.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "kelvaro/bitmap.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/texture_renderer.hpp"
#include "tests/error_text.hpp"

namespace texture_renderer_test {
namespace {

using kelvaro::Bitmap;
using kelvaro::ColorFormat;
using kelvaro::reconstruction::TextureRenderer;
using kelvaro::reconstruction::TexturedTriangle;
using kelvaro::reconstruction::ViewCandidate;
using Rgb = std::array<std::uint8_t, 3>;
using Uv = std::array<float, 2>;

// Fills a packed image with one colour. A GRAY image takes the first component alone, and the
// fourth channel of RGBA is set to 255. Other formats would be treated as three bytes per pixel,
// so use it for GRAY, RGB and RGBA.
std::unique_ptr<Bitmap> uniformImage(int width, int height, ColorFormat format, const Rgb &rgb) {
    std::unique_ptr<Bitmap> image = Bitmap::create(width, height, format);
    const int channels = format == ColorFormat::GRAY ? 1 : format == ColorFormat::RGBA ? 4 : 3;
    std::uint8_t *data = image->getData();
    for (int i = 0; i < width * height; ++i) {
        for (int c = 0; c < channels; ++c) data[i * channels + c] = c < 3 ? rgb[c] : 255;
    }
    return image;
}

// OpenCV keeps the channels in blue, green, red order, so they are swapped to compare with Rgb.
// The arguments are row first, then column, the reverse of x and y.
Rgb rgbAt(const cv::Mat &bgr, int row, int column) {
    const cv::Vec3b p = bgr.at<cv::Vec3b>(row, column);
    return {p[2], p[1], p[0]};
}

// 10 x 8 images under a 25-pixel limit: a 2 x 2 grid of 10 x 8 cells.
struct SmallAtlas : ::testing::Test {
    SmallAtlas() {
        // The limit must be set before the renderer is created from these parameters. Two images
        // side by side take 20 pixels, and doubling to four would take 40, more than 25.
        parameters.meshMaxTextureSize = 25;
        renderer = kelvaro::reconstruction::createTextureRenderer(parameters);
    }
    void add(std::int32_t id, const Rgb &rgb) { renderer->addKeyFrame(id, *uniformImage(10, 8, ColorFormat::RGB, rgb)); }
    // The v coordinate runs upwards, so image position (0, 1) is the top-left corner and the
    // result shows which cell an image occupies.
    Uv cornerOf(std::int32_t id) { return renderer->atlasUv(id, {0.0f, 1.0f}); }

    kelvaro::odometry::ParametersSlam parameters;
    std::unique_ptr<TextureRenderer> renderer;
};

TEST_F(SmallAtlas, FreedCellsAreReusedNewestFirstAndAFullAtlasDoublesItsGrid) {
    const Rgb colors[4] = {{200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {90, 90, 90}};
    // Cells fill row by row: ids 1 and 2 take the top row, 3 and 4 the bottom row.
    for (int id = 1; id <= 4; ++id) add(id, colors[id - 1]);
    EXPECT_EQ(cornerOf(1), (Uv{0.0f, 1.0f}));
    EXPECT_EQ(cornerOf(4), (Uv{0.5f, 0.5f}));

    renderer->removeKeyFrame(2);
    renderer->removeKeyFrame(3);
    add(5, {10, 20, 30});
    add(6, {40, 50, 60});
    EXPECT_EQ(cornerOf(5), (Uv{0.0f, 0.5f})); // the cell of 3, freed last
    EXPECT_EQ(cornerOf(6), (Uv{0.5f, 1.0f})); // the cell of 2
    EXPECT_THROW(renderer->atlasUv(2, {0.0f, 0.0f}), std::out_of_range);

    // Full: the grid doubles, old cells keep their place in the top-left
    // quadrant at half size, the new image takes the block to its right.
    add(7, {70, 80, 90});
    EXPECT_EQ(cornerOf(1), (Uv{0.0f, 1.0f}));
    // Doubling the grid halves the distance from the top-left corner: u goes from 0.5 to 0.25, and
    // v from 1 - 0.5 to 1 - 0.25. Atlas coordinates fetched before an image is added may therefore
    // be out of date afterwards.
    EXPECT_EQ(cornerOf(4), (Uv{0.25f, 0.75f}));
    EXPECT_EQ(cornerOf(7), (Uv{0.5f, 1.0f}));
    renderer->resetTexture();
    const cv::Mat &texture = renderer->texture();
    // The texture stays 20 x 16 when the grid doubles to 4 x 4, so a cell shrinks to 5 x 4 pixels.
    // The size is asserted first because the pixel reads below depend on it.
    ASSERT_EQ(texture.size(), cv::Size(20, 16));
    EXPECT_EQ(rgbAt(texture, 1, 2), colors[0]);          // id 1, cell (0, 0) of 5 x 4
    EXPECT_EQ(rgbAt(texture, 6, 7), colors[3]);          // id 4, cell (1, 1)
    EXPECT_EQ(rgbAt(texture, 2, 12), (Rgb{70, 80, 90})); // id 7, cell (2, 0)
    EXPECT_EQ(rgbAt(texture, 12, 12), (Rgb{0, 0, 0}));   // never used
    // Id 0 yields the origin instead of an exception, unlike an id that has been removed.
    EXPECT_EQ(renderer->atlasUv(0, {0.3f, 0.7f}), (Uv{0.0f, 0.0f}));
}

TEST_F(SmallAtlas, RefusedImagesTakeNoCell) {
    // The first accepted image fixes the size that later ones must have, which the first case
    // relies on.
    add(1, {1, 2, 3});
    struct Case {
        const char *name;
        int width, height;
        ColorFormat format;
        std::string error;
    };
    const Case cases[] = {
        {"other size", 12, 8, ColorFormat::RGB,
            "Kelvaro error: texture image size 12x8 differs from the first texture image's 10x8"},
        {"two channels", 10, 8, ColorFormat::YUYV, "Kelvaro error: invalid channels"},
        {"16-bit", 10, 8, ColorFormat::GRAY16, "Kelvaro error: texture image must have 8-bit channels"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Bitmap> image = Bitmap::create(c.width, c.height, c.format);
        EXPECT_EQ(kelvaro::test::errorText<std::runtime_error>([&] { renderer->addKeyFrame(9, *image); }), c.error);
        // The refused id must stay unknown, so a failed call may not leave a half-registered
        // entry.
        EXPECT_THROW(renderer->atlasUv(9, {0.0f, 0.0f}), std::out_of_range);
    }
    // Grey and RGBA images are stored as colour; the next cell is still the
    // second one.
    renderer->addKeyFrame(2, *uniformImage(10, 8, ColorFormat::GRAY, {77, 0, 0}));
    renderer->addKeyFrame(3, *uniformImage(10, 8, ColorFormat::RGBA, {5, 6, 7}));
    // Id 2 sits in the second cell, which shows that the three refused images before it used up
    // none.
    EXPECT_EQ(cornerOf(2), (Uv{0.5f, 1.0f}));
    renderer->resetTexture();
    EXPECT_EQ(rgbAt(renderer->texture(), 3, 14), (Rgb{77, 77, 77}));
    // Id 3 has the third cell, which covers rows 8 to 15 of the left column. Its alpha channel is
    // dropped.
    EXPECT_EQ(rgbAt(renderer->texture(), 11, 3), (Rgb{5, 6, 7}));
}

TEST(TextureRenderer, FirstImageAsLargeAsTheTextureLimitNamesTheSetting) {
    kelvaro::odometry::ParametersSlam parameters;
    parameters.meshMaxTextureSize = 25;
    auto renderer = kelvaro::reconstruction::createTextureRenderer(parameters);
    // The width equals the limit and the height is far below it, so the limit has to be strictly
    // larger than both sides of the image.
    EXPECT_EQ(kelvaro::test::errorText<std::runtime_error>(
                  [&] { renderer->addKeyFrame(1, *uniformImage(25, 4, ColorFormat::RGB, {1, 1, 1})); }),
        "Kelvaro error: meshMaxTextureSize (25) must be larger than the colour images (25x4)");
    std::unique_ptr<Bitmap> empty = Bitmap::create(0, 0, ColorFormat::RGB);
    EXPECT_NE(kelvaro::test::errorText<std::runtime_error>([&] { renderer->addKeyFrame(1, *empty); }).find("empty"),
        std::string::npos);
    // Patches before any image have nowhere to go and change nothing.
    ViewCandidate patch;
    patch.isColorPatch = true;
    EXPECT_EQ(renderer->addColorPatch(patch)[0], (Uv{0.0f, 0.0f}));
    EXPECT_TRUE(renderer->texture().empty());
}

TEST_F(SmallAtlas, ColorPatchesUseFreedCellsFirst) {
    add(1, {0, 0, 0});
    add(2, {0, 0, 0});
    renderer->removeKeyFrame(2);
    // Space for the patches is reserved and the texture reset before any patch is added. The cell
    // of id 2 was freed earlier, so it is available for them.
    renderer->reserveColorPatches(3);
    renderer->resetTexture();
    ViewCandidate patch;
    patch.isColorPatch = true;
    patch.patchColors = {Rgb{255, 0, 0}, Rgb{0, 255, 0}, Rgb{0, 0, 255}};
    const auto uv = renderer->addColorPatch(patch);
    // First patch: index 1 of the freed cell (1, 0), pixel (10 + 2, 0).
    const cv::Mat &texture = renderer->texture();
    // A patch covers 2 x 2 pixels: the three corner colours go to the top left, top right and
    // bottom left. The fourth pixel is the mean of the second and third colours, (0, 127.5, 127.5)
    // before rounding.
    EXPECT_EQ(rgbAt(texture, 0, 12), (Rgb{255, 0, 0}));
    EXPECT_EQ(rgbAt(texture, 0, 13), (Rgb{0, 255, 0}));
    EXPECT_EQ(rgbAt(texture, 1, 12), (Rgb{0, 0, 255}));
    EXPECT_EQ(rgbAt(texture, 1, 13), (Rgb{0, 128, 128})); // halves, ties to even
    // Coordinates point at pixel centres, hence the added half: column 12 of 20 gives 12.5 / 20.
    // For v the row is counted from the top and subtracted from 1.
    EXPECT_FLOAT_EQ(uv[0][0], 12.5f / 20.0f);
    EXPECT_FLOAT_EQ(uv[0][1], 1.0f - 0.5f / 16.0f);
    EXPECT_FLOAT_EQ(uv[2][1], 1.0f - 1.5f / 16.0f);
}

TEST_F(SmallAtlas, BlendedFaceIsTheWeightedSumOfItsViewsInsideTheTriangle) {
    add(1, {200, 0, 0});
    add(2, {0, 100, 50});
    TexturedTriangle target;
    target.keyFrameId = 1;
    // In the 10 x 8 cell these corners lie at x, y = (1, 0.8), (9, 0.8) and (1, 7.2), so the right
    // angle is at the top left and the lower right half stays outside.
    target.imageUv = {{{0.1f, 0.9f}, {0.9f, 0.9f}, {0.1f, 0.1f}}};
    ViewCandidate first, second;
    first.viewId = 1;
    second.viewId = 2;
    first.imageUv = second.imageUv = target.imageUv;
    first.weight = second.weight = 0.5f;
    renderer->resetTexture();
    // Draws into the cell of the target's key frame. With weights of 0.5 the result is half of
    // (200, 0, 0) plus half of (0, 100, 50), or (100, 50, 25), while pixels outside the triangle
    // keep the stored image.
    renderer->renderBlendedFace(target, {first, second});
    const cv::Mat &texture = renderer->texture();
    EXPECT_EQ(rgbAt(texture, 2, 2), (Rgb{100, 50, 25}));   // inside, near the right angle
    EXPECT_EQ(rgbAt(texture, 6, 8), (Rgb{200, 0, 0}));     // beyond the hypotenuse
    EXPECT_EQ(rgbAt(texture, 2, 12), (Rgb{0, 100, 50}));   // the second view's cell

    // A colour patch paints the face from its corner colours.
    ViewCandidate patch;
    patch.isColorPatch = true;
    patch.patchColors = {Rgb{0, 0, 250}, Rgb{0, 0, 250}, Rgb{0, 0, 250}};
    // Resetting again clears the earlier blend, so the pixel checked next comes from the patch
    // alone.
    renderer->resetTexture();
    renderer->renderBlendedFace(target, {patch});
    EXPECT_EQ(rgbAt(renderer->texture(), 2, 2), (Rgb{0, 0, 250}));
}

} // namespace
} // namespace texture_renderer_test
