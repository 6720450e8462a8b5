/*
 * Resamples depth maps into the pixel grid of a target camera. The first call traces each target
 * pixel's ray into the source camera and stores the hit as a pair of lookup maps; that call and
 * the later ones only remap through them with nearest-neighbour sampling. The table, the output
 * pool and the remembered input layout belong together and are set up once, so an instance serves
 * one source layout for its whole life.
 */
#include "tracker/depth_undistorter.hpp"

#include <Eigen/Core>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tracker/camera.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

DepthUndistorter::~DepthUndistorter() = default;

namespace {

class DepthUndistorterImpl : public DepthUndistorter {
public:
    // The parameter hides the member of the same name and has been moved from, so the body has to
    // go through this->target.
    explicit DepthUndistorterImpl(std::shared_ptr<const Camera> target) : target(std::move(target)) {
        if (!this->target) util::throwError("Depth undistortion needs a target camera");
        this->target->getImageSize(width, height);
    }

    const std::shared_ptr<const Camera> &getCamera() const override { return target; }

    std::shared_ptr<util::Bitmap> undistort(const util::Bitmap &depth, const Camera &source) override {
        const cv::Mat &in = depth.asMat();
        if (in.empty() || in.channels() != 1 || (in.depth() != CV_8U && in.depth() != CV_16U)) {
            util::throwErrorf("Depth undistortion supports 8- or 16-bit one-channel maps (got %d channels of type %d)",
                in.channels(), in.depth());
        }
        // The pool doubles as the sign that the table exists. It is set only after buildTable()
        // has returned, so if that throws, the next call builds again.
        if (!pool) {
            buildTable(source, in.cols, in.rows);
            const int w = width, h = height, type = in.type();
            // Size and type are captured by value, so the pool's builder does not depend on this
            // object's members.
            pool = std::make_unique<util::Allocator<util::Bitmap>>(
                [w, h, type] { return util::Bitmap::createLike(cv::Mat(h, w, type)); }, "Depth undistorter map", 0);
            sourceType = in.type();
            sourceSize = in.size();
        } else if (in.type() != sourceType || in.size() != sourceSize) {
            // The table holds pixel positions for one source size, and the pooled maps have one
            // sample type, so a different input cannot reuse either.
            util::throwErrorf("Depth undistorter input changed from %d x %d to %d x %d (or its sample type)",
                sourceSize.width, sourceSize.height, in.cols, in.rows);
        }
        std::shared_ptr<util::Bitmap> out = pool->next();
        // remap writes each target pixel, border value included, so a reused map needs no clearing
        // first.
        cv::remap(in, out->asMat(), mapX, mapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
        return out;
    }

private:
    // Per target pixel the source pixel of its ray; (-1, -1) where there is
    // none, which the constant border turns into 0.
    void buildTable(const Camera &source, int sourceWidth, int sourceHeight) {
        mapX.create(height, width, CV_32FC1);
        mapY.create(height, width, CV_32FC1);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                Eigen::Vector3d ray;
                Eigen::Vector2d pixel(-1, -1);
                // The target ray goes to the source camera unrotated and unshifted, so both
                // cameras are taken to share centre and axes. The half-pixel margins accept
                // positions whose nearest pixel exists: with a source width of 640, 639.4 rounds
                // to 639 and is kept, while 639.6 is refused.
                const bool ok = target->pixelToRay(Eigen::Vector2d(x, y), ray) && source.rayToPixel(ray, pixel)
                    && pixel.allFinite() && pixel.x() > -0.5 && pixel.y() > -0.5 && pixel.x() < sourceWidth - 0.5
                    && pixel.y() < sourceHeight - 0.5;
                mapX.at<float>(y, x) = ok ? static_cast<float>(pixel.x()) : -1.0f;
                mapY.at<float>(y, x) = ok ? static_cast<float>(pixel.y()) : -1.0f;
            }
        }
    }

    std::shared_ptr<const Camera> target;
    // Size of the target image, and with it of the table and of each output map.
    int width = 0;
    int height = 0;
    cv::Mat mapX;
    cv::Mat mapY;
    int sourceType = -1;
    cv::Size sourceSize;
    std::unique_ptr<util::Allocator<util::Bitmap>> pool;
};

} // namespace

std::unique_ptr<DepthUndistorter> DepthUndistorter::build(std::shared_ptr<const Camera> target) {
    return std::make_unique<DepthUndistorterImpl>(std::move(target));
}

} // namespace tracker
} // namespace kelvaro
