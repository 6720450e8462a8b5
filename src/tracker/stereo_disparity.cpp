/*
 * Matches two images with OpenCV's block matcher and turns the resulting disparities into 3D
 * points, distances or coloured pictures. Disparities are stored as signed 16-bit sixteenths of a
 * pixel, so every reader scales them by 0.0625 first. A 4x4 matrix maps (x, y, disparity, 1) to a
 * homogeneous point. The readers depend only on that matrix and the image size, not on the
 * matcher, so they accept a suitable bitmap without a preceding compute call.
 */
#include "tracker/stereo_disparity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

StereoDisparity::~StereoDisparity() = default;

// A tenth of the width, rounded up to a multiple of 32, which also satisfies the matcher's need
// for a multiple of 16. A width of 752 gives 75.2 / 32 = 2.35, rounded up to 3, hence 96.
int StereoDisparity::disparityCount(int width) {
    return static_cast<int>(32.0f * std::ceil(static_cast<float>(width) * 0.1f * 0.03125f));
}

namespace {

int clampByte(float v) { return std::min(255, std::max(0, static_cast<int>(v))); }

// The pixel loops use cv::Mat::at, which checks neither type nor bounds in release builds, so a
// mismatch has to be stopped here.
void checkDisparityBitmap(const cv::Mat &mat, int width, int height) {
    if (mat.type() != CV_16SC1 || mat.cols != width || mat.rows != height) {
        util::throwErrorf("Disparity bitmap must be %d x %d signed 16-bit", width, height);
    }
}

void checkVisualizationBitmap(const cv::Mat &mat, int width, int height) {
    if (mat.type() != CV_8UC4 || mat.cols != width || mat.rows != height) {
        util::throwErrorf("Disparity drawing needs a %d x %d 4-channel 8-bit bitmap", width, height);
    }
}

class OpenCvStereoDisparity : public StereoDisparity {
public:
    // The fixed-size Eigen matrix members may need stricter alignment than plain new gives before
    // C++17.
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    OpenCvStereoDisparity(int width, int height, const Eigen::Matrix4d &disparityToDepth)
        : width(width), height(height), disparityToDepth(disparityToDepth),
          disparityToDepthFloat(disparityToDepth.cast<float>()), disparities(disparityCount(width)),
          pool([width, height] { return util::Bitmap::create(width, height, 1, util::ChannelDataType::INT16); },
              "disparity image factory", 0) {}

    ~OpenCvStereoDisparity() override = default;

    std::unique_ptr<util::Bitmap> createVisualizationBitmap() override {
        return util::Bitmap::create(width, height, 4, util::ChannelDataType::UINT8);
    }

    std::shared_ptr<util::Bitmap> compute(const util::Bitmap &first, const util::Bitmap &second) override {
        // Created on first use, so an instance that only reads disparities never sets up a
        // matcher.
        if (!matcher) {
            matcher = cv::StereoBM::create(disparities, 21);
            // Connected patches of similar disparity up to this size are treated as noise and
            // invalidated; the range below limits the variation within a patch.
            matcher->setSpeckleWindowSize(500);
            matcher->setSpeckleRange(10);
        }
        std::shared_ptr<util::Bitmap> out = pool.next();
        // Held by reference so that the matcher's result lands in the pooled bitmap itself.
        cv::Mat &mat = out->asMat();
        matcher->compute(first.asMat(), second.asMat(), mat);
        return out;
    }

    // Returns the squared distance from the origin, or -1 when there is no point, in which case
    // the output point is left untouched. Pixel coordinates are truncated, so 10.9 reads column
    // 10.
    float getPoint(const util::Bitmap &disparity, const float pixel[2], Eigen::Vector3f &point) override {
        const int x = static_cast<int>(pixel[0]);
        const int y = static_cast<int>(pixel[1]);
        if (x < 0 || y < 0 || x >= width || y >= height) return -1.0f;
        const cv::Mat &mat = disparity.asMat();
        // A query never throws: a bitmap that is not this matcher's output
        // has no disparity to read.
        if (mat.type() != CV_16SC1 || mat.cols != width || mat.rows != height) return -1.0f;
        const float d = static_cast<float>(mat.at<std::int16_t>(y, x)) * 0.0625f;
        // Unmatched pixels are negative, and anything below one whole pixel is refused as well: a
        // raw 15 is 0.9375 and fails, a raw 16 is 1.0 and passes.
        if (d <= 0 || d < 1) return -1.0f;
        const Eigen::Vector4f v = disparityToDepthFloat * Eigen::Vector4f(float(x), float(y), d, 1.0f);
        const Eigen::Vector3f p = v.head<3>() / v(3);
        // A zero fourth component yields infinity or NaN, which must be caught before the result
        // is assigned.
        if (!p.allFinite()) return -1.0f;
        point = p;
        return point.squaredNorm();
    }

    float getDistance(const util::Bitmap &disparity, const float pixel[2]) override {
        Eigen::Vector3f scratch;
        const float r = getPoint(disparity, pixel, scratch);
        // The negative marker is passed through, as its square root would be NaN.
        return r >= 0 ? std::sqrt(r) : r;
    }

    void drawDisparity(const util::Bitmap &disparity, util::Bitmap &output) override {
        const cv::Mat &in = disparity.asMat();
        checkDisparityBitmap(in, width, height);
        cv::Mat &out = output.asMat();
        checkVisualizationBitmap(out, width, height);
        // The three channels saturate at the full, two thirds and one third of the disparity
        // range. With 96 disparities e is 32, and a disparity of 16 gives 42, 63 and 127.
        const double e = disparities / 3.0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const float d = static_cast<float>(in.at<std::int16_t>(y, x)) * 0.0625f;
                cv::Vec4b &px = out.at<cv::Vec4b>(y, x);
                if (d <= 0) {
                    px = cv::Vec4b(0xAA, 0xAA, 0xAA, 0xFF);
                } else if (d < 1) {
                    // Positive but below the one pixel that getPoint requires, so it gets a colour
                    // of its own.
                    px = cv::Vec4b(0x00, 0x00, 0xFF, 0xFF);
                } else {
                    px = cv::Vec4b(static_cast<std::uint8_t>(clampByte(static_cast<float>(d * 255 / (3 * e)))),
                        static_cast<std::uint8_t>(clampByte(static_cast<float>(d * 255 / (2 * e)))),
                        static_cast<std::uint8_t>(clampByte(static_cast<float>(d * 255 / e))), 255);
                }
            }
        }
    }

    void drawDepth(const util::Bitmap &disparity, util::Bitmap &output) override {
        const cv::Mat &in = disparity.asMat();
        checkDisparityBitmap(in, width, height);
        cv::Mat &out = output.asMat();
        checkVisualizationBitmap(out, width, height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const float d = static_cast<float>(in.at<std::int16_t>(y, x)) * 0.0625f;
                const Eigen::Vector4d h(x, y, d, 1.0);
                // Only the third and fourth rows are needed for depth along the camera axis.
                // Unlike getPoint, no minimum disparity applies here; the sign and finiteness of
                // the result decide.
                const double p = disparityToDepth.row(2).dot(h);
                const double q = disparityToDepth.row(3).dot(h);
                const float z = static_cast<float>(p / q);
                cv::Vec4b &px = out.at<cv::Vec4b>(y, x);
                if (!(z > 0) || !std::isfinite(z)) {
                    // A zero disparity puts the point at infinity (or NaN
                    // without an offset): no depth to colour.
                    px = cv::Vec4b(0xAA, 0xAA, 0xAA, 0xFF);
                } else if (z < 1) {
                    px = cv::Vec4b(0x00, 0x00, 0xFF, 0xFF);
                } else {
                    // The channels saturate at depths of about 40, 26.7 and 13.3 in the matrix's
                    // units, so brighter means farther. A depth of 10 gives 63, 95 and 191.
                    const float m = z * 255.0f;
                    px = cv::Vec4b(static_cast<std::uint8_t>(clampByte(m / 40.0f)),
                        static_cast<std::uint8_t>(clampByte(m / 26.666666f)),
                        static_cast<std::uint8_t>(clampByte(m / 13.333333f)), 255);
                }
            }
        }
    }

private:
    int width;
    int height;
    Eigen::Matrix4d disparityToDepth;
    // Single-precision copy for getPoint, while drawDepth uses the double matrix.
    Eigen::Matrix4f disparityToDepthFloat;
    int disparities;
    util::Allocator<util::Bitmap> pool;
    cv::Ptr<cv::StereoBM> matcher;
};

} // namespace

std::unique_ptr<StereoDisparity> StereoDisparity::build(int width, int height, const Eigen::Matrix4d &disparityToDepth) {
    // A positive width also guarantees at least 32 disparities, so the colour scale never divides
    // by zero.
    if (width <= 0 || height <= 0) util::throwErrorf("Stereo disparity of a %d x %d image", width, height);
    return std::make_unique<OpenCvStereoDisparity>(width, height, disparityToDepth);
}

} // namespace tracker
} // namespace kelvaro
