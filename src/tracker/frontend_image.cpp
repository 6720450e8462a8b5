/*
 * Lets an external front end do feature detection and tracking behind the Image interface. The
 * factory has a plain factory prepare the image, then wraps it in an object that passes pixels and
 * points to the front end and converts the answers back. Wrapped images of one factory share the
 * front end, point buffers and flags through a raw pointer. The factory must therefore outlive
 * their detection and tracking calls, and such calls must not overlap in time.
 */
#include <algorithm>

#include <opencv2/core.hpp>

#include "kelvaro/vio.hpp"
#include "tracker/image_factory.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

Image::FrontendFactory::~FrontendFactory() = default;

namespace {

// Shared by all images of one factory. The tracked flags are rewritten by
// every tracking call.
struct FrontendState {
    const odometry::Parameters *parameters;
    std::unique_ptr<Frontend> frontend;
    // One flag per source point, in the same order; true becomes TRACKED.
    std::vector<bool> trackedFlags;
    // The front end's own point type, reused between calls.
    std::vector<Frontend::Point> fromPoints;
    std::vector<Frontend::Point> toPoints;
};

// Resizing to the input's count drops leftovers from the previous call while keeping the buffer's
// capacity for reuse.
void toFrontendPoints(const std::vector<Feature::Point> &in, std::vector<Frontend::Point> &out) {
    out.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = {in[i].x, in[i].y};
}

void fromFrontendPoints(const std::vector<Frontend::Point> &in, std::vector<Feature::Point> &out) {
    out.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = {in[i].x, in[i].y};
}

class FrontendBase : public CpuImage {
public:
    // The base class reads innerImage before it is moved into inner, since bases are initialised
    // first. The camera is then taken through inner, so inner must stay declared ahead of camera.
    FrontendBase(std::unique_ptr<Image> innerImage, FrontendState &state)
        : CpuImage(innerImage->width, innerImage->height, innerImage->cameraIndex), inner(std::move(innerImage)),
          camera(inner->getCamera()), state(&state) {}

    void detectFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &outPoints,
        odometry::FrameVisualization *) override {
        util::Bitmap &bitmap = *inner->getSharedBitmap();
        // The buffer is shared with tracking, so points of an earlier call are removed before the
        // front end sees it.
        state->toPoints.clear();
        state->frontend->detect(bitmap.getWidth(), bitmap.getHeight(), bitmap.asMat().data, state->toPoints);
        fromFrontendPoints(state->toPoints, outPoints);
    }

    // outPoints is both input and output: on entry it holds the initial guesses, which reach the
    // front end together with useInitialGuess. Source and target must both be images of this
    // wrapper type.
    void trackFeatures(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &outPoints, std::vector<int> &status, bool useInitialGuess, int) override {
        auto *other = dynamic_cast<FrontendBase *>(&source);
        if (!other) util::throwError("Front-end images track against front-end images only");
        const util::Bitmap &from = other->inner->getBitmap();
        const std::uint8_t *a = from.asMat().data;
        const std::uint8_t *b = inner->getBitmap().asMat().data;
        // Equal data pointers mean that an image would be tracked against its own pixels.
        if (a == b) KELVARO_FAIL(162);
        std::vector<bool> &flags = state->trackedFlags;
        flags.clear();
        toFrontendPoints(sourcePoints, state->fromPoints);
        toFrontendPoints(outPoints, state->toPoints);
        state->frontend->track(
            from.getWidth(), from.getHeight(), a, b, state->fromPoints, state->toPoints, flags, useInitialGuess);
        fromFrontendPoints(state->toPoints, outPoints);
        // The tracker reads one point and one status per source point: a
        // front end that answers for fewer is not trusted with the rest
        // (lost, left in place) and answers beyond them are dropped.
        const std::size_t n = sourcePoints.size();
        if (outPoints.size() > n) outPoints.resize(n);
        while (outPoints.size() < n) outPoints.push_back(sourcePoints[outPoints.size()]);
        // FLOW is the default, so points without a flag keep it. With five source points and three
        // returned points and flags, the last two get their source positions and status FLOW.
        status.assign(n, static_cast<int>(TrackStatus::FLOW));
        for (std::size_t i = 0; i < n && i < flags.size(); ++i) {
            if (flags[i]) status[i] = static_cast<int>(TrackStatus::TRACKED);
        }
    }

    void computeStereoDepth(Image &) override {}
    // These images hold no depth: the two queries fail instead of inventing a value,
    // computeStereoDepth does nothing and getDepthFrame returns null.
    std::shared_ptr<util::PointCloud> getPointCloud() override { KELVARO_FAIL(380); }
    float getDistance(const Feature::Point &) override { KELVARO_FAIL(113); }
    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool allowsEpipolarCheck() const override { return true; }
    bool differsFrom(Image &) override { return true; }
    const util::Bitmap &getBitmap() const override { return inner->getBitmap(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return inner->getSharedBitmap(); }
    // The front end sees the prepared (undistorted) pixels: their camera.
    std::shared_ptr<const Camera> getCamera() const override { return camera; }
    std::shared_ptr<DepthFrame> getDepthFrame() const override { return nullptr; }
    void drawDebugImage(cv::Mat &out, int kind) override { inner->drawDebugImage(out, kind); }
    // The cast is unchecked, so the plain factory has to deliver images derived from CpuImage.
    const cv::Mat &getMat() const override { return static_cast<const CpuImage &>(*inner).getMat(); }

private:
    std::unique_ptr<Image> inner;
    std::shared_ptr<const Camera> camera;
    // Owned by the factory and shared with its other images.
    FrontendState *state;
};

class FrontendFactoryImplementation : public Image::FrontendFactory {
public:
    FrontendFactoryImplementation(std::unique_ptr<Frontend> frontend, const odometry::Parameters &parameters)
        : plainFactory(Image::Factory::build(parameters)),
          state(std::make_unique<FrontendState>(FrontendState{&parameters, std::move(frontend), {}})) {}

    // Releases the front end and the shared buffers before the plain factory. Images that still
    // exist afterwards must not detect or track any more, because their state pointer refers to
    // the released object.
    ~FrontendFactoryImplementation() override {
        state.reset();
        plainFactory.reset();
    }

    std::unique_ptr<Image> createFrontendImage(const util::Bitmap &image, std::shared_ptr<const Camera> camera,
        int cameraIndex, const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        return std::make_unique<FrontendBase>(
            plainFactory->createImage(image, std::move(camera), cameraIndex, imuToCamera), *state);
    }

private:
    std::unique_ptr<Image::Factory> plainFactory;
    std::unique_ptr<FrontendState> state;
};

} // namespace

std::unique_ptr<Image::FrontendFactory> Image::FrontendFactory::build(
    std::unique_ptr<Frontend> frontend, const odometry::Parameters &parameters) {
    // Checked once here, as detection and tracking call the front end without testing for null.
    if (!frontend) util::throwError("Front-end images need a front end");
    return std::make_unique<FrontendFactoryImplementation>(std::move(frontend), parameters);
}

} // namespace tracker
} // namespace kelvaro
