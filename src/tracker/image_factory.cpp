#include "tracker/image_factory.hpp"

#include <stdexcept>

#include <Eigen/LU>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/image_comparison.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/subpixel_adjuster.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

// What all images of one factory share.
struct ImageWithDepthMap::SharedDataBase {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    SharedDataBase(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCamera)
        : parameters(&parameters), imuToCamera(imuToCamera) {
        // Camera transform: points of camera 0 into camera 1.
        if (imuToCamera.size() >= 2) cameraTransform = imuToCamera[1] * imuToCamera[0].inverse();
        inverseCameraTransform = cameraTransform.inverse();
    }
    virtual ~SharedDataBase() = default;

    const odometry::Parameters *parameters;
    std::vector<Eigen::Matrix4d> imuToCamera;
    Eigen::Matrix4d cameraTransform = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d inverseCameraTransform = Eigen::Matrix4d::Identity();
};

Image::Factory::~Factory() = default;

namespace {

// Components used by the standard images of one factory. Destroyed in
// reverse order of declaration: flow, pyramids, refinement, detector.
struct SharedData : ImageWithDepthMap::SharedDataBase {
    SharedData(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCamera, int width,
        int height)
        : SharedDataBase(parameters, imuToCamera),
          featureDetector(FeatureDetector::build(width, height, parameters.tracker, nullptr, 0)),
          subPixelAdjuster(parameters.tracker.subPixelIterations >= 1 ? SubPixelAdjuster::build(parameters.tracker)
                                                                      : nullptr),
          pyramidFactory(ImagePyramid::Factory::build(parameters.tracker)),
          opticalFlow(OpticalFlow::build(parameters.tracker)) {}

    std::unique_ptr<FeatureDetector> featureDetector;
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<OpticalFlow> opticalFlow;
};

// The standard image: 8-bit grey pixels in memory, pyramid on demand.
// Depth from stereo and depth frames are not available for it yet: it
// reports no depth.
class ImageImplementation : public ImageWithDepthMap {
public:
    ImageImplementation(SharedData &shared, std::shared_ptr<util::Bitmap> bitmap,
        std::shared_ptr<const Camera> camera, int cameraIndex)
        : ImageWithDepthMap(bitmap->getWidth(), bitmap->getHeight(), cameraIndex), shared(&shared),
          pixels(bitmap->asMat()), bitmap(std::move(bitmap)), camera(std::move(camera)) {
        // The depth part needs the first camera's transform.
        if (shared.imuToCamera.empty()) throw std::out_of_range("invalid vector subscript");
    }

    void detectFeatures(const std::vector<Feature::Point> &existingPoints, int maskRadius,
        std::vector<Feature::Point> &outPoints, odometry::FrameVisualization *visualization) override {
        shared->featureDetector->detect(*this, outPoints, existingPoints, maskRadius, visualization);
        if (shared->subPixelAdjuster) shared->subPixelAdjuster->adjust(pixels, outPoints);
    }

    void trackFeatures(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &outPoints, std::vector<int> &status, bool useInitialGuess,
        int iterationOverride) override {
        auto *other = dynamic_cast<ImageImplementation *>(&source);
        if (!other) util::throwError("Optical flow needs two standard images");
        shared->opticalFlow->track(other->ensurePyramid(), ensurePyramid(), sourcePoints, outPoints, status,
            useInitialGuess, iterationOverride);
    }

    void computeStereoDepth(Image &) override {
        const odometry::ParametersTracker &p = shared->parameters->tracker;
        if (!p.computeStereoDepth && !p.computeStereoPointCloud) KELVARO_FAIL(88);
        util::throwError("Stereo depth of tracker images is not supported");
    }

    float getDistance(const Feature::Point &) override { return -1.0f; }
    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool allowsEpipolarCheck() const override { return true; }

    bool differsFrom(Image &earlier) override {
        auto *other = dynamic_cast<ImageImplementation *>(&earlier);
        if (!other) return true;
        const odometry::ParametersTracker &p = shared->parameters->tracker;
        return imagePyramidsDiffer(other->ensurePyramid().levels(), ensurePyramid().levels(),
            p.duplicateImageTolerance, p.textureThreshold, p.duplicateCheckTexture);
    }

    const util::Bitmap &getBitmap() const override { return *bitmap; }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return bitmap; }
    std::shared_ptr<const Camera> getCamera() const override { return camera; }
    std::shared_ptr<DepthFrame> getDepthFrame() const override { return nullptr; }

    void drawDebugImage(cv::Mat &out, int kind) override {
        if (kind == 1) shared->featureDetector->drawDebugImage(out);
    }

    const cv::Mat &getMat() const override { return pixels; }

    float getPointAtPixel(int, int, Eigen::Vector3f &) override { return -1.0f; }
    float getPointAtDepthPixel(int, int, Eigen::Vector3f &) override { return -1.0f; }

private:
    const ImagePyramid &ensurePyramid() {
        if (!pyramid) pyramid = shared->pyramidFactory->create(pixels);
        return *pyramid;
    }

    SharedData *shared;
    cv::Mat pixels; // header over the bitmap's memory
    std::shared_ptr<ImagePyramid> pyramid;
    std::shared_ptr<util::Bitmap> bitmap;
    std::shared_ptr<const Camera> camera;
};

// Cameras whose images would need undistortion first.
bool needsUndistortion(const Camera &camera) {
    const CameraModelParameters p = camera.getParameters();
    return p.model != 0 || !p.distortionCoefficients.empty();
}

class FactoryImplementation : public Image::Factory {
public:
    explicit FactoryImplementation(const odometry::Parameters &parameters) : parameters(&parameters) {}

    ~FactoryImplementation() override {
        conversionBuffer.reset();
        frameBuffers.reset();
        shared.reset();
    }

    std::unique_ptr<Image> createImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
        int cameraIndex, const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        if (!shared) initialize(bitmap, camera, nullptr, imuToCamera);
        PreparedBitmap prepared = prepareBitmap(bitmap, camera, 0, imuToCamera);
        return std::make_unique<ImageImplementation>(*shared, prepared.bitmap, prepared.camera, cameraIndex);
    }

    std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createStereoImages(const util::Bitmap &first,
        const util::Bitmap &second, std::shared_ptr<const Camera> firstCamera,
        std::shared_ptr<const Camera> secondCamera, const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        if (!shared) initialize(first, firstCamera, secondCamera, imuToCamera);
        PreparedBitmap preparedSecond = prepareBitmap(second, secondCamera, 1, imuToCamera);
        auto secondImage =
            std::make_unique<ImageImplementation>(*shared, preparedSecond.bitmap, preparedSecond.camera, 1);
        PreparedBitmap preparedFirst = prepareBitmap(first, firstCamera, 0, imuToCamera);
        auto firstImage = std::make_unique<ImageImplementation>(*shared, preparedFirst.bitmap, preparedFirst.camera, 0);
        return {std::move(firstImage), std::move(secondImage)};
    }

    PreparedBitmap prepareBitmap(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int slot,
        const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        if (!shared) initialize(bitmap, camera, nullptr, imuToCamera);
        const ColorFormat format = bitmap.getColorFormat();
        if (format == ColorFormat::GRAY16) util::throwError("(Legacy) Tracker does not support 16 bit images.");
        if (format == ColorFormat::YUYV) util::throwError("Legacy tracker does not support YUV images");
        // Every bitmap is converted into a pooled grey buffer of the size
        // fixed by the first bitmap; other sizes and sample types would
        // silently reallocate the pooled buffer.
        const cv::Mat &input = bitmap.asMat();
        if (input.cols != width || input.rows != height) {
            util::throwErrorf("Image size changed from %d x %d to %d x %d", width, height, input.cols, input.rows);
        }
        if (input.depth() != CV_8U) util::throwError("Tracker supports 8-bit images only");
        const int channels = input.channels();
        if (channels != 1 && channels != 3 && channels != 4) {
            util::throwError("Input image has unsupported amount of channels");
        }
        conversionBuffer = frameBuffers->next();
        cv::Mat &grey = conversionBuffer->asMat();
        if (channels == 1) {
            input.copyTo(grey);
        } else {
            cv::cvtColor(input, grey, channels == 3 ? cv::COLOR_RGB2GRAY : cv::COLOR_RGBA2GRAY, 0);
        }
        (void)slot; // undistortion per slot plugs in here
        PreparedBitmap result{std::move(conversionBuffer), std::move(camera)};
        conversionBuffer.reset();
        return result;
    }

private:
    void initialize(const util::Bitmap &bitmap, const std::shared_ptr<const Camera> &camera,
        const std::shared_ptr<const Camera> &secondCamera, const std::vector<Eigen::Matrix4d> &imuToCamera) {
        KELVARO_ASSERT(camera, 110);
        if (needsUndistortion(*camera) || (secondCamera && needsUndistortion(*secondCamera))) {
            util::throwError("Tracker images need undistorted input: camera models with distortion are not supported");
        }
        if (bitmap.getWidth() <= 0 || bitmap.getHeight() <= 0) util::throwError("Tracker image without pixels");
        width = bitmap.getWidth();
        height = bitmap.getHeight();
        shared = std::make_unique<SharedData>(*parameters, imuToCamera, width, height);
        const int w = width, h = height;
        frameBuffers = std::make_unique<util::Allocator<util::Bitmap>>(
            [w, h] { return util::Bitmap::create(w, h, 1, util::ChannelDataType::UINT8); }, "image frame buffer", 0);
    }

    std::unique_ptr<SharedData> shared;
    const odometry::Parameters *parameters;
    std::unique_ptr<util::Allocator<util::Bitmap>> frameBuffers;
    std::shared_ptr<util::Bitmap> conversionBuffer;
    int width = 0;
    int height = 0;
};

} // namespace

std::unique_ptr<Image::Factory> Image::Factory::build(const odometry::Parameters &parameters) {
    return std::make_unique<FactoryImplementation>(parameters);
}

} // namespace tracker
} // namespace kelvaro
