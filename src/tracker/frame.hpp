#ifndef KELVARO_TRACKER_FRAME_HPP
#define KELVARO_TRACKER_FRAME_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "kelvaro/feature_input.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/freak_descriptor_feature.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/orb_descriptor_feature.hpp"

namespace kelvaro {
struct InputFrame;
namespace util {
class Bitmap;
}
namespace tracker {

class Camera;
class DepthFrame;

// One image of a frame set with what is known about it. The camera-entry
// getters read the frame set's configuration and need the configuration's
// update to have run for this frame set; the others read the frame itself.
class Frame {
public:
    virtual ~Frame() = default;

    virtual void setWidth(int width) = 0;
    virtual void setHeight(int height) = 0;
    virtual void setImuToCamera(const Eigen::Matrix4d &imuToCamera) = 0;
    virtual void setExtraValue(std::optional<double> value) = 0;
    virtual void setUndistorted(bool undistorted) = 0;
    virtual void setSourceIndex(int sourceIndex) = 0;
    virtual void setIsDepth(bool isDepth) = 0;
    virtual void setDepthScale(double depthScale) = 0;
    virtual void setExtraList(const std::vector<std::int64_t> &extraList) = 0;
    virtual void setHasData(bool hasData) = 0;
    virtual void setExposureTime(float seconds) = 0;
    virtual void setGain(float gain) = 0;

    // Back to the state of a frame about to be refilled by its producer.
    virtual void reset() = 0;
    // Wraps the caller's pixels (no copy) and takes the record's metadata and
    // features. Throws on an inconsistent record (sizes, stride, counts).
    virtual void setFromInput(const InputFrame &input) = 0;
    // Shares `other`'s bitmap and copies its metadata; the camera is left
    // for the producer to set.
    virtual void copyFrom(const Frame &other) = 0;

    virtual int getCameraIndex() const = 0;
    virtual int getImageWidth() const = 0;
    virtual int getImageHeight() const = 0;
    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    virtual const Eigen::Matrix4d &getImuToCamera() const = 0;
    // Readout time in seconds and the left-to-right flag.
    virtual std::pair<double, bool> getRollingShutter() const = 0;
    virtual bool isUndistorted() const = 0;
    virtual int getSourceIndex() const = 0;
    virtual bool isDepth() const = 0;
    virtual double getDepthScale() const = 0;
    virtual std::optional<float> getExposureTime() const = 0;
    virtual std::optional<float> getGain() const = 0;
};

// The one frame implementation; the tracker, the rectifier and the image
// code work on its members directly.
class FrameImpl : public Frame {
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    FrameImpl();
    ~FrameImpl() override;

    void setWidth(int width) override;
    void setHeight(int height) override;
    void setImuToCamera(const Eigen::Matrix4d &imuToCamera) override;
    void setExtraValue(std::optional<double> value) override;
    void setUndistorted(bool undistorted) override;
    void setSourceIndex(int sourceIndex) override;
    void setIsDepth(bool isDepth) override;
    void setDepthScale(double depthScale) override;
    void setExtraList(const std::vector<std::int64_t> &extraList) override;
    void setHasData(bool hasData) override;
    void setExposureTime(float seconds) override;
    void setGain(float gain) override;

    void reset() override;
    void setFromInput(const InputFrame &input) override;
    void copyFrom(const Frame &other) override;

    int getCameraIndex() const override;
    int getImageWidth() const override;
    int getImageHeight() const override;
    int getWidth() const override;
    int getHeight() const override;
    const Eigen::Matrix4d &getImuToCamera() const override;
    std::pair<double, bool> getRollingShutter() const override;
    bool isUndistorted() const override;
    int getSourceIndex() const override;
    bool isDepth() const override;
    double getDepthScale() const override;
    std::optional<float> getExposureTime() const override;
    std::optional<float> getGain() const override;

    // Builds `pyramid` from `bitmap` once; later calls keep it. The bitmap
    // must stay unchanged while the pyramid is in use (level 0 may share it).
    void ensurePyramid(ImagePyramid::Factory &factory);

    std::shared_ptr<const Camera> camera;
    std::shared_ptr<util::Bitmap> bitmap; // the image tracked on (grey when colorBitmap is set)
    std::shared_ptr<DepthFrame> depthFrame;
    Eigen::Matrix4d disparityToDepth; // zero unless first frame of a rectified pair
    std::shared_ptr<util::Bitmap> colorBitmap;
    std::shared_ptr<ImagePyramid> pyramid;
    std::vector<MonocularFeature> monoFeatures;
    std::vector<OrbDescriptorFeature> orbFeatures;
    std::vector<odometry::FreakDescriptorFeature> freakFeatures;
    const FrameSetConfig::CameraEntry *cameraEntry;
    bool hasData;
    int width;  // own size, -1 when not given; wins over the bitmap's size
    int height;
    Eigen::Matrix4d imuToCamera; // zero: use the calibration's
    std::optional<double> extraValue;
    bool undistorted;
    int sourceIndex; // frame this one was derived from, -1 none
    bool isDepthMap; // the bitmap is a depth map (never tracked)
    double depthScale;
    std::optional<float> exposureTime; // seconds
    std::optional<float> gain;
    std::vector<std::int64_t> extraList;

private:
    const FrameSetConfig::CameraEntry &entry() const;
};

} // namespace tracker
} // namespace kelvaro

#endif
