#include "support/texture.hpp"

#include <algorithm>
#include <random>

#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace kelvaro {
namespace test {

cv::Mat makeNoiseTexture(int width, int height, unsigned seed, int cell) {
    KELVARO_ASSERT(width > 0 && height > 0 && cell > 0, 95001);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(0, 255);
    cv::Mat coarse(height / cell + 2, width / cell + 2, CV_8UC1);
    for (int r = 0; r < coarse.rows; ++r) {
        for (int c = 0; c < coarse.cols; ++c) coarse.at<unsigned char>(r, c) = static_cast<unsigned char>(value(rng));
    }
    cv::Mat fine;
    cv::resize(coarse, fine, cv::Size(coarse.cols * cell, coarse.rows * cell), 0, 0, cv::INTER_CUBIC);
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
    unsigned layerSeed = seed * 7919u + 1u;
    for (const Layer &layer : layers) {
        cv::Mat noise;
        makeNoiseTexture(width, height, layerSeed++, layer.cell).convertTo(noise, CV_32F);
        sum += layer.weight * noise;
    }
    cv::Scalar mean, deviation;
    cv::meanStdDev(sum, mean, deviation);
    const double scale = deviation[0] > 0 ? 50.0 / deviation[0] : 1.0;
    cv::Mat out;
    sum.convertTo(out, CV_32F, scale, 128.0 - scale * mean[0]);
    cv::min(out, 255.0, out);
    cv::max(out, 0.0, out);
    return out;
}

cv::Mat toCvMatrix(const Eigen::Matrix3d &h) {
    cv::Mat m(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m.at<double>(r, c) = h(r, c);
    }
    return m;
}

cv::Mat renderHomographyView(const cv::Mat &texture, const Eigen::Matrix3d &textureToImage, int width, int height) {
    Eigen::Matrix3d imageToFine;
    imageToFine << 2, 0, 0.5, 0, 2, 0.5, 0, 0, 1;
    cv::Mat fine, out;
    cv::warpPerspective(texture, fine, toCvMatrix(imageToFine * textureToImage), cv::Size(2 * width, 2 * height),
        cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    cv::resize(fine, out, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return out;
}

} // namespace test
} // namespace kelvaro
