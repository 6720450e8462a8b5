/*
 * Turns camera bitmaps into images in which the tracker can detect features, follow points and
 * read depth. The first bitmap sets up a plain factory: it fixes the input size and builds the
 * resampling steps, a pool of grey buffers and one set of shared components. Each bitmap then
 * passes format checks, grey conversion and undistortion where needed, and is wrapped in an image
 * that borrows the shared components by raw pointer, so images must not be used after their
 * factory is gone. The RGB-D factory wraps one such inner image twice, as a primary view that
 * receives the depth map and a secondary view that matches points through the source's depth frame
 * instead of optical flow.
 */
#include "tracker/image_factory.hpp"

#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/depth_undistorter.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/image_comparison.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/image_shared_data.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/stereo_disparity.hpp"
#include "tracker/stereo_rectifier.hpp"
#include "tracker/subpixel_adjuster.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

Image::Factory::~Factory() = default;
Image::RGBDFactory::~RGBDFactory() = default;

namespace {

// Components used by the standard images of one factory. Destroyed in
// reverse order of declaration: disparity, flow, pyramids, refinement,
// detector, then the base's pools.
struct SharedData : ImageWithDepthMap::SharedDataBase {
    // Width and height are those of the images after undistortion, which can differ from the
    // camera's input size. The base is built first and takes the parameters and the transforms.
    SharedData(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCamera, int width,
        int height, const Eigen::Matrix4d &disparityToDepth)
        : SharedDataBase(parameters, imuToCamera),
          featureDetector(FeatureDetector::build(width, height, parameters.tracker, nullptr, 0)),
          subPixelAdjuster(parameters.tracker.subPixelIterations >= 1 ? SubPixelAdjuster::build(parameters.tracker)
                                                                      : nullptr),
          pyramidFactory(ImagePyramid::Factory::build(parameters.tracker)),
          opticalFlow(OpticalFlow::build(parameters.tracker)),
          stereoDisparity(StereoDisparity::build(width, height, disparityToDepth)) {}

    std::unique_ptr<FeatureDetector> featureDetector;
    // Null when subPixelIterations is below 1. detectFeatures then returns the detector's points
    // unrefined.
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<StereoDisparity> stereoDisparity;
};

// The standard image: 8-bit grey pixels in memory, pyramid on demand, depth
// from stereo disparity when asked for.
class ImageImplementation : public ImageWithDepthMap {
public:
    // Depth will be computed from this image's own pixels, so it counts as aligned and the same
    // camera serves for image and depth. The scale of 1.0 is only a filler, since getDepthScale()
    // throws for this class. The initialisers read the bitmap parameter for its size and its
    // matrix before the last one moves it into the member.
    ImageImplementation(SharedData &shared, std::shared_ptr<util::Bitmap> bitmap,
        const std::shared_ptr<const Camera> &camera, int cameraIndex)
        : ImageWithDepthMap(shared, bitmap->getWidth(), bitmap->getHeight(), cameraIndex, 1.0, true, camera, camera),
          shared(&shared), pixels(bitmap->asMat()), bitmap(std::move(bitmap)) {}

    void detectFeatures(const std::vector<Feature::Point> &existingPoints, int maskRadius,
        std::vector<Feature::Point> &outPoints, odometry::FrameVisualization *visualization) override {
        shared->featureDetector->detect(*this, outPoints, existingPoints, maskRadius, visualization);
        if (shared->subPixelAdjuster) shared->subPixelAdjuster->adjust(pixels, outPoints);
    }

    void trackFeatures(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &outPoints, std::vector<int> &status, bool useInitialGuess,
        int iterationOverride) override {
        // Only another standard image has a pyramid to track from. Wrappers such as the RGB-D
        // views must pass their inner image, or the cast fails and this throws.
        auto *other = dynamic_cast<ImageImplementation *>(&source);
        if (!other) util::throwError("Optical flow needs two standard images");
        // Either pyramid is built here if it does not exist yet. It stays with its image, so a
        // frame that was the target now can be the source for the next frame without building it
        // again.
        shared->opticalFlow->track(other->ensurePyramid(), ensurePyramid(), sourcePoints, outPoints, status,
            useInitialGuess, iterationOverride);
    }

    void computeStereoDepth(Image &other) override {
        const odometry::ParametersTracker &p = shared->parameters->tracker;
        // Calling this with both stereo depth options off is an internal error, not a request that
        // is quietly skipped.
        if (!p.computeStereoDepth && !p.computeStereoPointCloud) KELVARO_FAIL(88);
        // The first result is kept: a second call does nothing, even with a different partner
        // image.
        if (getSharedDepthBitmap()) return;
        auto *partner = dynamic_cast<CpuImage *>(&other);
        if (!partner) util::throwError("Stereo depth needs an image with pixels");
        cv::Mat second = partner->getMat();
        std::unique_ptr<util::Bitmap> firstRef = util::Bitmap::createReference(pixels);
        std::unique_ptr<util::Bitmap> secondRef = util::Bitmap::createReference(second);
        std::shared_ptr<util::Bitmap> disparity = shared->stereoDisparity->compute(*firstRef, *secondRef);
        // The disparity component goes along with the bitmap because the values are disparities.
        // The RGB-D primary passes null in its place for a measured depth map.
        depthFrame->setDepthBitmap(std::move(disparity), shared->stereoDisparity.get());
    }

    // A disparity bitmap is not a raw depth bitmap.
    double getDepthScale() const override { return Image::getDepthScale(); }

    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool allowsEpipolarCheck() const override { return true; }

    bool differsFrom(Image &earlier) override {
        auto *other = dynamic_cast<ImageImplementation *>(&earlier);
        // An image of another kind cannot be a repeat of this one, so it counts as different
        // without comparing pixels.
        if (!other) return true;
        const odometry::ParametersTracker &p = shared->parameters->tracker;
        // The earlier pyramid must come first: the texture check looks only at the second
        // argument, the newer image. Both pyramids are built if needed, and tracking reuses them
        // afterwards.
        return imagePyramidsDiffer(other->ensurePyramid().levels(), ensurePyramid().levels(),
            p.duplicateImageTolerance, p.textureThreshold, p.duplicateCheckTexture);
    }

    const util::Bitmap &getBitmap() const override { return *bitmap; }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return bitmap; }

    // Kind 1 draws the detector's view, 2 the disparity and 3 the depth. For other kinds, or for 2
    // and 3 before stereo depth has been computed, `out` is left untouched, so the caller must not
    // expect it to be allocated.
    void drawDebugImage(cv::Mat &out, int kind) override {
        if (kind == 1) {
            shared->featureDetector->drawDebugImage(out);
        } else if (kind == 2 || kind == 3) {
            std::shared_ptr<util::Bitmap> depth = getSharedDepthBitmap();
            if (!depth) return;
            // Allocated before the reference is made, because the drawing goes through that
            // reference into the memory of `out`.
            out.create(depth->getHeight(), depth->getWidth(), CV_8UC4);
            std::unique_ptr<util::Bitmap> target = util::Bitmap::createReference(out);
            if (kind == 2) {
                shared->stereoDisparity->drawDisparity(*depth, *target);
            } else {
                shared->stereoDisparity->drawDepth(*depth, *target);
            }
        }
    }

    const cv::Mat &getMat() const override { return pixels; }

private:
    // Builds the pyramid on first use, so images that are neither tracked nor compared do not pay
    // for it. The pixels must not change afterwards, as the pyramid is not rebuilt.
    const ImagePyramid &ensurePyramid() {
        if (!pyramid) pyramid = shared->pyramidFactory->create(pixels);
        return *pyramid;
    }

    // Not owned. This is the same object as the base's sharedBase, kept under its derived type to
    // reach the detector, flow and disparity components. It belongs to the factory, which has to
    // outlive the image.
    SharedData *shared;
    cv::Mat pixels; // header over the bitmap's memory
    std::shared_ptr<ImagePyramid> pyramid;
    // Keeps the memory behind `pixels` alive for as long as the image exists.
    std::shared_ptr<util::Bitmap> bitmap;
};

// Cameras whose images are resampled into an ideal camera when undistortion
// is on.
bool hasDistortionModel(const Camera &camera) {
    // Either sign is enough: a camera with model 0 but with coefficients is still resampled, and
    // so is one with a nonzero model and no coefficients.
    const CameraModelParameters p = camera.getParameters();
    return p.model != 0 || !p.distortionCoefficients.empty();
}

// Set up by its first bitmap, and a non-null `shared` marks that as done. Whether that first call
// had a second camera decides for good between single-camera undistortion and stereo
// rectification. Transforms passed in later calls are not used for a new setup.
class FactoryImplementation : public Image::Factory {
public:
    explicit FactoryImplementation(const odometry::Parameters &parameters) : parameters(&parameters) {}

    ~FactoryImplementation() override {
        // The shared components go last, after the resampling steps and the buffers. The buffer in
        // use is released before the pool it came from.
        rectifier.reset();
        undistorters[0].reset();
        undistorters[1].reset();
        conversionBuffer.reset();
        frameBuffers.reset();
        shared.reset();
    }

    std::unique_ptr<Image> createImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
        int cameraIndex, const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        if (!shared) initialize(bitmap, camera, nullptr, imuToCamera);
        // Slot 0 is used whatever cameraIndex says: the index only labels the image, while the
        // slot selects the undistorter.
        PreparedBitmap prepared = prepareBitmap(bitmap, camera, 0, imuToCamera);
        return makeImage(prepared, cameraIndex);
    }

    std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createStereoImages(const util::Bitmap &first,
        const util::Bitmap &second, std::shared_ptr<const Camera> firstCamera,
        std::shared_ptr<const Camera> secondCamera, const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        // Has to happen before prepareBitmap, which would otherwise set the factory up itself with
        // no second camera and so without rectification.
        if (!shared) initialize(first, firstCamera, secondCamera, imuToCamera);
        // The two bitmaps are prepared one after the other through the single conversionBuffer
        // member, which is empty again when prepareBitmap returns. The second camera goes first,
        // but the returned pair is in first, second order.
        PreparedBitmap preparedSecond = prepareBitmap(second, secondCamera, 1, imuToCamera);
        std::unique_ptr<Image> secondImage = makeImage(preparedSecond, 1);
        PreparedBitmap preparedFirst = prepareBitmap(first, firstCamera, 0, imuToCamera);
        std::unique_ptr<Image> firstImage = makeImage(preparedFirst, 0);
        return {std::move(firstImage), std::move(secondImage)};
    }

    // Checks a bitmap and brings it to the form the tracker works on: converted to grey if needed,
    // then undistorted if the slot has an undistorter. The result carries the camera that fits the
    // returned pixels, which is the caller's own camera when nothing was resampled. The bitmap in
    // the result is empty when neither step applied.
    PreparedBitmap prepareBitmap(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int slot,
        const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        if (!shared) initialize(bitmap, camera, nullptr, imuToCamera);
        if (slot < 0 || slot > 1) util::throwErrorf("Image slot %d out of range", slot);
        const ColorFormat format = bitmap.getColorFormat();
        if (format == ColorFormat::GRAY16) util::throwError("(Legacy) Tracker does not support 16 bit images.");
        if (format == ColorFormat::YUYV) util::throwError("Legacy tracker does not support YUV images");
        const cv::Mat &input = bitmap.asMat();
        // The pooled buffers, the remap tables and the detector are sized by
        // the first bitmap: another size would be resampled wrongly or
        // reallocate the pooled memory.
        if (input.cols != inputWidth || input.rows != inputHeight) {
            util::throwErrorf(
                "Image size changed from %d x %d to %d x %d", inputWidth, inputHeight, input.cols, input.rows);
        }
        if (input.depth() != CV_8U) util::throwError("Tracker supports 8-bit images only");
        const util::Bitmap *working = &bitmap;
        if (needsCopy) {
            const int channels = input.channels();
            if (channels != 1 && channels != 3 && channels != 4) {
                util::throwError("Input image has unsupported amount of channels");
            }
            conversionBuffer = frameBuffers->next();
            // The pooled matrix already has the input's size and one 8-bit channel, ensured by the
            // checks above, so copyTo and cvtColor write into it instead of allocating new memory.
            cv::Mat &grey = conversionBuffer->asMat();
            if (channels == 1) {
                input.copyTo(grey);
            } else {
                cv::cvtColor(input, grey, channels == 3 ? cv::COLOR_RGB2GRAY : cv::COLOR_RGBA2GRAY, 0);
            }
            working = conversionBuffer.get();
        }
        if (undistorters[slot]) {
            PreparedBitmap result = undistorters[slot]->undistort(*working, camera);
            // Released only after undistort has run, because `working` can point into this buffer.
            conversionBuffer.reset();
            return result;
        }
        // Without undistortion the pooled buffer itself becomes the image's bitmap, and ownership
        // passes to the result.
        PreparedBitmap result{std::move(camera), std::move(conversionBuffer)};
        conversionBuffer.reset();
        return result;
    }

private:
    std::unique_ptr<Image> makeImage(const PreparedBitmap &prepared, int cameraIndex) {
        // Only the second slot of a mono factory can come without pixels.
        if (!prepared.bitmap) util::throwError("No pixels for the tracker image of this camera");
        return std::make_unique<ImageImplementation>(*shared, prepared.bitmap, prepared.camera, cameraIndex);
    }

    // Builds everything that depends on the image size or the cameras. The parts that are built
    // from cameras or parameters are held in locals first and `shared` is assigned last, so if a
    // step throws, the factory still counts as not set up and the next bitmap tries again.
    void initialize(const util::Bitmap &bitmap, const std::shared_ptr<const Camera> &camera,
        const std::shared_ptr<const Camera> &secondCamera, const std::vector<Eigen::Matrix4d> &imuToCamera) {
        KELVARO_ASSERT(camera, 110);
        const int width = bitmap.getWidth(), height = bitmap.getHeight();
        if (width <= 0 || height <= 0) util::throwError("Tracker image without pixels");
        const odometry::ParametersTracker &tp = parameters->tracker;
        // Stays zero for a single camera, since only a rectified pair provides this matrix.
        Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
        std::unique_ptr<Undistorter> undistorted[2];
        std::unique_ptr<StereoRectifier> stereo;
        if (secondCamera) {
            const CameraModelParameters cameras[2] = {camera->getParameters(), secondCamera->getParameters()};
            stereo = StereoRectifier::build(width, height, cameras, imuToCamera, *parameters);
            const auto rectified = stereo->getRectifiedCameras();
            // With two cameras both slots always get an undistorter, even if neither lens has
            // distortion, because rectification itself means resampling into the rectified
            // cameras.
            for (int slot = 0; slot < 2; ++slot) {
                undistorted[slot] = Undistorter::build(width, height, rectified[slot], tp);
            }
            disparityToDepth = stereo->getDisparityToDepth();
        } else if (hasDistortionModel(*camera)) {
            undistorted[0] =
                Undistorter::build(width, height, static_cast<float>(camera->getFocalLength()), tp, false);
        }
        int outWidth = width, outHeight = height;
        // The undistorted camera may have another image size than the input. The detector and the
        // disparity must be sized for what they will actually see; without an undistorter that is
        // the input size.
        if (undistorted[0]) undistorted[0]->getCamera().getImageSize(outWidth, outHeight);
        auto data = std::make_unique<SharedData>(*parameters, imuToCamera, outWidth, outHeight, disparityToDepth);

        // Conversion comes before undistortion: the buffers have the input's
        // size.
        frameBuffers = std::make_unique<util::Allocator<util::Bitmap>>(
            [width, height] { return util::Bitmap::create(width, height, 1, util::ChannelDataType::UINT8); },
            "image frame buffer", 0);
        rectifier = std::move(stereo);
        undistorters[0] = std::move(undistorted[0]);
        undistorters[1] = std::move(undistorted[1]);
        inputWidth = width;
        inputHeight = height;
        // The copy can be left out only for grey input that is then undistorted, because the
        // undistorter delivers a new bitmap. Without an undistorter even grey input is copied,
        // since the image needs a bitmap it can share and the caller's is only a reference.
        if (bitmap.getChannelCount() != 1 || !undistorters[0]) needsCopy = true;
        // Last on purpose: the other methods take a non-null `shared` as proof that all the
        // members above are ready.
        shared = std::move(data);
    }

    std::unique_ptr<SharedData> shared;
    const odometry::Parameters *parameters;
    std::unique_ptr<util::Allocator<util::Bitmap>> frameBuffers;
    std::shared_ptr<util::Bitmap> conversionBuffer;
    bool needsCopy = false;
    std::unique_ptr<Undistorter> undistorters[2];
    std::unique_ptr<StereoRectifier> rectifier;
    int inputWidth = 0;
    int inputHeight = 0;
};

// The image side of an (image, depth) pair: pixels, detection and flow of an
// inner standard image, plus the depth bitmap.
class RGBDBase : public ImageWithDepthMap {
public:
    // The base is initialised before the members, so the inner image's size is read before the
    // pointer is moved into `inner`.
    RGBDBase(ImageWithDepthMap::SharedDataBase &shared, std::shared_ptr<Image> innerImage, int frameNumber,
        int cameraIndex, double depthScale, bool aligned, std::shared_ptr<const Camera> imageCamera,
        std::shared_ptr<const Camera> depthCamera)
        : ImageWithDepthMap(shared, innerImage->width, innerImage->height, cameraIndex, depthScale, aligned,
              std::move(imageCamera), std::move(depthCamera)),
          frameNumber(frameNumber), inner(std::move(innerImage)) {}

    Image &innerImage() { return *inner; }
    const std::shared_ptr<Image> &sharedInner() const { return inner; }

    void computeStereoDepth(Image &) override {}
    bool isPreTracked() const override { return false; }
    bool allowsEpipolarCheck() const override { return false; }
    const util::Bitmap &getBitmap() const override { return inner->getBitmap(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return inner->getSharedBitmap(); }
    void drawDebugImage(cv::Mat &out, int kind) override { inner->drawDebugImage(out, kind); }
    // The cast holds because the inner image comes from the plain factory, whose images all derive
    // from CpuImage.
    const cv::Mat &getMat() const override { return static_cast<const CpuImage &>(*inner).getMat(); }

    const int frameNumber;

protected:
    // Shared by the primary and its secondary, so that releasing the
    // primary first cannot leave the secondary without pixels.
    std::shared_ptr<Image> inner;
};

class RGBDPrimary : public RGBDBase {
public:
    // Without a depth camera the depth map is taken as registered to the image: aligned is true
    // and `camera` serves for the depth too. With one, aligned is false and that camera is used.
    // The inner image is passed on by copy, because its getCamera() is called in the same argument
    // list.
    RGBDPrimary(ImageWithDepthMap::SharedDataBase &shared, std::shared_ptr<Image> innerImage, int frameNumber,
        double depthScale, const std::shared_ptr<const Camera> &camera,
        const std::shared_ptr<const Camera> &depthCamera, const util::Bitmap &depth)
        : RGBDBase(shared, innerImage, frameNumber, 0, depthScale, !depthCamera, innerImage->getCamera(),
              depthCamera ? depthCamera : camera) {
        depthFrame->setDepthBitmap(shared.copyDepthImage(depth), nullptr);
    }

    void detectFeatures(const std::vector<Feature::Point> &existing, int maskRadius, std::vector<Feature::Point> &out,
        odometry::FrameVisualization *visualization) override {
        inner->detectFeatures(existing, maskRadius, out, visualization);
    }

    void trackFeatures(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &outPoints, std::vector<int> &status, bool useInitialGuess,
        int iterationOverride) override {
        // The source is unwrapped as well, since the inner image tracks only from its own kind. A
        // secondary view is accepted as source too, as it shares the primary's inner image.
        inner->trackFeatures(innerOf(source), sourcePoints, outPoints, status, useInitialGuess, iterationOverride);
    }

    bool hasBitmap() const override { return true; }
    bool differsFrom(Image &earlier) override { return inner->differsFrom(innerOf(earlier)); }

private:
    static Image &innerOf(Image &image) {
        auto *rgbd = dynamic_cast<RGBDBase *>(&image);
        if (!rgbd) util::throwError("RGB-D images track against RGB-D images only");
        return rgbd->innerImage();
    }
};

class RGBDSecondary : public RGBDBase {
public:
    // Shares the primary's inner image and frame number, but sets no depth bitmap on its own depth
    // frame. The same camera stands for image and depth: the depth camera if given, else the image
    // camera.
    RGBDSecondary(ImageWithDepthMap::SharedDataBase &shared, RGBDPrimary &primary,
        const std::shared_ptr<const Camera> &camera, const std::shared_ptr<const Camera> &depthCamera)
        : RGBDBase(shared, primary.sharedInner(), primary.frameNumber, 1, 1.0, true,
              depthCamera ? depthCamera : camera, depthCamera ? depthCamera : camera) {}

    void detectFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &,
        odometry::FrameVisualization *) override {
        // Points reach this view only by matching from another image, so a request to detect here
        // is an internal error.
        KELVARO_FAIL(82);
    }

    // No optical flow is run, so the initial guess flag and the iteration override have no effect.
    // The source can be any image that carries a depth frame, not just an RGB-D one.
    void trackFeatures(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &outPoints, std::vector<int> &status, bool, int) override {
        auto *withDepth = dynamic_cast<ImageWithDepthMap *>(&source);
        if (!withDepth) util::throwError("Depth second views need the image with the depth");
        depthSecondaryMatch(*withDepth, sourcePoints, outPoints, status);
    }

    bool hasBitmap() const override { return false; }
    // This view never reports a duplicate. Its pixels are the primary's, and the primary compares
    // them.
    bool differsFrom(Image &) override { return true; }
};

class RGBDFactoryImplementation : public Image::RGBDFactory {
public:
    RGBDFactoryImplementation(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCamera)
        : plainFactory(Image::Factory::build(parameters)), parameters(&parameters),
          shared(std::make_unique<ImageWithDepthMap::SharedDataBase>(parameters, imuToCamera)) {}

    ~RGBDFactoryImplementation() override {
        // The wrappers' shared data goes before the plain factory that made the inner images.
        shared.reset();
        plainFactory.reset();
    }

    std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createRGBDImages(std::shared_ptr<const Camera> camera,
        const util::Bitmap &image, std::shared_ptr<const Camera> depthCamera, const util::Bitmap &depth,
        double depthScale, const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        // Rejects NaN, infinity, zero and negative scales before any image is made, so a bad call
        // does not use up a frame number.
        if (!std::isfinite(depthScale) || depthScale <= 0) util::throwErrorf("Invalid depth scale %g", depthScale);
        std::shared_ptr<Image> inner = plainFactory->createImage(image, camera, 0, imuToCamera);
        // Registered depth is read at the image's pixels: when the image was
        // undistorted, the depth map follows it into the same camera.
        std::shared_ptr<const Camera> imageCamera = camera;
        const util::Bitmap *depthMap = &depth;
        std::shared_ptr<util::Bitmap> resampled;
        // Comparing pointers is enough: without undistortion the inner image carries the very
        // camera object passed in. With a separate depth camera the depth map is left as it is,
        // since it is not read at the image's pixels.
        if (!depthCamera && inner->getCamera() && inner->getCamera() != camera) {
            imageCamera = inner->getCamera();
            // Built once, for the first undistorted camera, and kept. The camera the depth was
            // taken with is passed on each call.
            if (!depthUndistorter) depthUndistorter = DepthUndistorter::build(imageCamera);
            resampled = depthUndistorter->undistort(depth, *camera);
            // `resampled` owns the bitmap behind this pointer and has to live until the primary
            // has been constructed.
            depthMap = resampled.get();
        }
        const int number = frameCounter++;
        auto primary = std::make_unique<RGBDPrimary>(
            *shared, std::move(inner), number, depthScale, imageCamera, depthCamera, *depthMap);
        // Needs the finished primary, from which it takes the inner image and the frame number, so
        // both views of a pair carry the same number.
        auto secondary = std::make_unique<RGBDSecondary>(*shared, *primary, imageCamera, depthCamera);
        return {std::move(primary), std::move(secondary)};
    }

private:
    int frameCounter = 0;
    std::unique_ptr<Image::Factory> plainFactory;
    std::unique_ptr<DepthUndistorter> depthUndistorter;
    const odometry::Parameters *parameters;
    std::unique_ptr<ImageWithDepthMap::SharedDataBase> shared;
};

} // namespace

std::unique_ptr<Image::Factory> Image::Factory::build(const odometry::Parameters &parameters) {
    // Only the address of the parameters is kept, so they must outlive the factory. Nothing else
    // is built yet: problems with cameras or image sizes show up at the first image.
    return std::make_unique<FactoryImplementation>(parameters);
}

std::unique_ptr<Image::RGBDFactory> Image::RGBDFactory::build(
    const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCamera) {
    // The transforms given here serve the depth frames of the two views. The inner plain factory
    // takes its own from the first createRGBDImages call.
    return std::make_unique<RGBDFactoryImplementation>(parameters, imuToCamera);
}

} // namespace tracker
} // namespace kelvaro
