/*
 * Paints random grey textures from a seed and warps them through a homography into camera views.
 * The noise texture is a building block: the layered texture sums three of them at different cell
 * sizes and normalises the contrast. The sharp texture is drawn on its own, as grain, then shapes,
 * then grain again. Random draws follow a fixed order, so inserting or reordering one changes the
 * image for every seed.
 */
#include "support/texture.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace kelvaro {
namespace test {

cv::Mat makeNoiseTexture(int width, int height, unsigned seed, int cell) {
    KELVARO_ASSERT(width > 0 && height > 0 && cell > 0, 95001);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(0, 255);
    // Two spare cells leave room for the inset crop below. Width 100 with cell 6 gives 18 cells or
    // 108 pixels, and the crop covers 6 to 106.
    cv::Mat coarse(height / cell + 2, width / cell + 2, CV_8UC1);
    for (int r = 0; r < coarse.rows; ++r) {
        for (int c = 0; c < coarse.cols; ++c) coarse.at<unsigned char>(r, c) = static_cast<unsigned char>(value(rng));
    }
    cv::Mat fine;
    cv::resize(coarse, fine, cv::Size(coarse.cols * cell, coarse.rows * cell), 0, 0, cv::INTER_CUBIC);
    // Starting one cell in skips the rim, where the interpolation has no full neighbourhood. The
    // clone drops the larger buffer.
    return fine(cv::Rect(cell, cell, width, height)).clone();
}

cv::Mat makeLayeredTexture(int width, int height, unsigned seed) {
    struct Layer {
        int cell;
        float weight;
    };
    // Fine detail dominates (corners), coarser layers keep large-scale
    // structure visible on the upper pyramid levels.
    const Layer layers[] = {{5, 0.55f}, {19, 0.3f}, {71, 0.15f}};
    cv::Mat sum = cv::Mat::zeros(height, width, CV_32F);
    // Each layer takes the next seed, so the layers do not share one pattern at different scales.
    unsigned layerSeed = seed * 7919u + 1u;
    for (const Layer &layer : layers) {
        cv::Mat noise;
        makeNoiseTexture(width, height, layerSeed++, layer.cell).convertTo(noise, CV_32F);
        sum += layer.weight * noise;
    }
    cv::Scalar mean, deviation;
    cv::meanStdDev(sum, mean, deviation);
    // A constant image, such as a single pixel, has no deviation to divide by and keeps its
    // contrast.
    const double scale = deviation[0] > 0 ? 50.0 / deviation[0] : 1.0;
    cv::Mat out;
    // Maps the mean to 128 and the deviation to 50. With mean 120 and deviation 25 the scale is 2,
    // and 145 becomes 290 - 112 = 178. Clamping afterwards shifts both figures slightly.
    sum.convertTo(out, CV_32F, scale, 128.0 - scale * mean[0]);
    cv::min(out, 255.0, out);
    cv::max(out, 0.0, out);
    return out;
}

cv::Mat makeSharpTexture(int width, int height, unsigned seed) {
    KELVARO_ASSERT(width > 0 && height > 0, 95002);
    std::mt19937 rng(seed * 2246822519u + 3u);
    std::uniform_real_distribution<float> grain(-22.0f, 22.0f);
    cv::Mat out(height, width, CV_32F);
    for (int r = 0; r < height; ++r) {
        float *row = out.ptr<float>(r);
        for (int c = 0; c < width; ++c) row[c] = 128.0f + grain(rng);
    }
    // About one shape per 400 texels: with sizes of 3 to 40 texels they
    // overlap, so corners of many angles and contrasts appear.
    std::uniform_int_distribution<int> kind(0, 3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int shapes = std::max(1, width * height / 400);
    const auto fillRotated = [&out](const cv::RotatedRect &rect, const cv::Scalar &colour) {
        cv::Point2f corners[4];
        rect.points(corners);
        // Corners are rounded to whole texels here, which keeps the edges hard together with the
        // LINE_8 drawing.
        const std::vector<cv::Point> polygon(corners, corners + 4);
        cv::fillConvexPoly(out, polygon, colour, cv::LINE_8);
    };
    for (int i = 0; i < shapes; ++i) {
        // Half the shapes are dark (18 to 38), half light (218 to 238), so both stand out from the
        // ground around 128.
        const double level = unit(rng) < 0.5 ? 18.0 + 20.0 * unit(rng) : 218.0 + 20.0 * unit(rng);
        const cv::Scalar colour(level);
        const cv::Point2f centre(static_cast<float>(unit(rng) * width), static_cast<float>(unit(rng) * height));
        // The product of two uniform draws favours small shapes: the mean size is about 12, not
        // the middle of the range.
        const float size = static_cast<float>(3.0 + 37.0 * unit(rng) * unit(rng));
        switch (kind(rng)) {
        case 0:
            cv::circle(out, centre, std::max(1, static_cast<int>(size / 2)), colour, cv::FILLED, cv::LINE_8);
            break;
        // Size 12 gives a bar 30 long and 2 thick; smaller ones keep the thickness of 2.
        case 1: {
            // A thin bar: long edges, few corners.
            const cv::RotatedRect bar(centre, cv::Size2f(size * 2.5f, std::max(2.0f, size / 6)),
                static_cast<float>(180.0 * unit(rng)));
            fillRotated(bar, colour);
            break;
        }
        case 2: {
            const cv::RotatedRect box(centre, cv::Size2f(size, size * static_cast<float>(0.4 + unit(rng))),
                static_cast<float>(90.0 * unit(rng)));
            fillRotated(box, colour);
            break;
        }
        default:
            cv::rectangle(out, cv::Rect(static_cast<int>(centre.x), static_cast<int>(centre.y),
                                  std::max(1, static_cast<int>(size)), std::max(1, static_cast<int>(size * 0.7f))),
                colour, cv::FILLED, cv::LINE_8);
            break;
        }
    }
    // Grain on the shapes too: no flat area stays flat.
    for (int r = 0; r < height; ++r) {
        float *row = out.ptr<float>(r);
        // The second grain is at most 8.8 levels either way, well below the contrast of the
        // shapes.
        for (int c = 0; c < width; ++c) row[c] = std::min(255.0f, std::max(0.0f, row[c] + 0.4f * grain(rng)));
    }
    return out;
}

// Copies by index because Eigen stores columns first by default and OpenCV rows first.
cv::Mat toCvMatrix(const Eigen::Matrix3d &h) {
    cv::Mat m(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m.at<double>(r, c) = h(r, c);
    }
    return m;
}

cv::Mat renderHomographyView(const cv::Mat &texture, const Eigen::Matrix3d &textureToImage, int width, int height) {
    Eigen::Matrix3d imageToFine;
    // Image pixel 10 maps to 20.5, midway between fine pixels 20 and 21, which the area resize
    // averages back into pixel 10. Without the 0.5 the view would be shifted by a quarter pixel.
    imageToFine << 2, 0, 0.5, 0, 2, 0.5, 0, 0, 1;
    cv::Mat fine, out;
    // The product applies the homography first, then the doubling. Mirroring beyond the texture
    // avoids a black border, whose edge would add false corners.
    cv::warpPerspective(texture, fine, toCvMatrix(imageToFine * textureToImage), cv::Size(2 * width, 2 * height),
        cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    cv::resize(fine, out, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return out;
}

} // namespace test
} // namespace kelvaro
