/*
 * Computes a pair of virtual cameras whose image rows line up, and applies it to the frames of
 * frame sets. RectifierImplementation does the geometry once, in its constructor: OpenCV supplies
 * rotations and projections, which become two Camera objects and one disparity matrix.
 * FrameRectifierImpl chooses its frames and builds one undistorter slot per view, then rectify()
 * walks the same pairs in the same order and writes the results behind the input frames. Both
 * loops rely on that slot order and on the frame counts, so they must change together.
 */
#include "tracker/stereo_rectifier.hpp"

#include <stdexcept>
#include <utility>

#include <Eigen/LU>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/undistorter.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

StereoRectifier::~StereoRectifier() = default;
FrameRectifier::~FrameRectifier() = default;

namespace {

// Only the focal lengths are scaled; the principal point stays. With scale 0.5 a focal length of
// 400 becomes 200, so the same pixel offset covers a wider angle.
cv::Matx33d intrinsics(const CameraModelParameters &c, double scale) {
    return cv::Matx33d(c.focalLengthX * scale, 0, c.principalPointX, 0, c.focalLengthY * scale, c.principalPointY,
        0, 0, 1);
}

class RectifierImplementation : public StereoRectifier {
public:
    // The fixed-size Eigen members can need stricter alignment than a plain heap allocation gives.
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    RectifierImplementation(int width, int height, const CameraModelParameters cameras[2],
        const std::vector<Eigen::Matrix4d> &imuToCamera, const odometry::Parameters &parameters) {
        const odometry::ParametersTracker &p = parameters.tracker;
        if (imuToCamera.size() < 2) throw std::out_of_range("invalid vector subscript");
        const double s = static_cast<double>(p.undistortedFocalScale);
        const cv::Matx33d K1 = intrinsics(cameras[0], s);
        // Without second intrinsics the pair is rectified as if both cameras
        // had the first one's intrinsics: a zero matrix would make the
        // rectification meaningless.
        const cv::Matx33d K2 = p.rectifierSecondIntrinsics ? intrinsics(cameras[1], s) : K1;

        // Goes from the first camera back to the IMU frame and on into the second camera.
        // stereoRectify expects this direction; the inverse would flip the baseline.
        const Eigen::Matrix4d T = imuToCamera[1] * imuToCamera[0].inverse();
        const Eigen::Vector3d t = T.block<3, 1>(0, 3);
        // Without a baseline there is no direction to align the rows with, and the inverse
        // baseline in Q would divide by zero.
        if (t.norm() == 0) util::throwError("Stereo rectifier requires non-zero translation between cameras.");
        cv::Matx33d R;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) R(r, c) = T(r, c);
        const cv::Vec3d tv(t.x(), t.y(), t.z());
        const cv::Mat zeros = cv::Mat::zeros(1, 5, CV_64F);
        cv::Mat R1, R2, P1, P2, Q;
        // CALIB_ZERO_DISPARITY gives both views the same principal point, so infinitely far points
        // have disparity zero until the shifts below. The empty size keeps the input resolution;
        // the factor f does the scaling to the output size afterwards.
        cv::stereoRectify(cv::Mat(K1), zeros, cv::Mat(K2), zeros, cv::Size(width, height), cv::Mat(R), cv::Mat(tv), R1,
            R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY, -1, cv::Size(0, 0));

        int outWidth = width, outHeight = height;
        float f = 1.0f;
        // The height follows the width's scale, rounded to nearest: 640x481 with undistortedWidth
        // 320 gives f = 0.5 and 240.5 + 0.5, so 241 rows. A width of zero or less keeps the input
        // size.
        if (p.undistortedWidth > 0) {
            outWidth = p.undistortedWidth;
            f = static_cast<float>(outWidth) / static_cast<float>(width);
            outHeight = static_cast<int>(static_cast<double>(static_cast<float>(height) * f) + 0.5);
        }
        // For a side-by-side pair this is -1/Tx, in units of the translation. It does not depend
        // on the resolution, so it is not multiplied by f.
        const double q = Q.at<double>(3, 2);
        Eigen::Matrix4d D = Eigen::Matrix4d::Identity();
        double cx0 = 0;
        for (int i = 0; i < 2; ++i) {
            const cv::Mat &P = i == 0 ? P1 : P2;
            const cv::Mat &Ri = i == 0 ? R1 : R2;
            // The horizontal shift moves the two principal points in opposite directions. With a
            // shift of 0.1 and fx = 400 the first gains 40 pixels and the second loses 40, which
            // adds 80 to every disparity. The vertical shift is the same for both, so rows still
            // correspond.
            const double sign = i == 0 ? 1.0 : -1.0;
            const double fx = f * P.at<double>(0, 0);
            const double fy = f * P.at<double>(1, 1);
            const double cx = sign * p.rectifiedPrincipalPointShiftX * fx + f * P.at<double>(0, 2);
            const double cy = p.rectifiedPrincipalPointShiftY * fy + f * P.at<double>(1, 2);
            CameraModelParameters c;
            c.focalLengthX = fx;
            c.focalLengthY = fy;
            c.principalPointX = cx;
            c.principalPointY = cy;
            c.fieldOfView = 180;
            c.model = static_cast<int>(p.cylindricalUndistortion ? CameraModel::CYLINDRICAL : CameraModel::PINHOLE);
            Eigen::Matrix3d Rm;
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k) Rm(r, k) = Ri.at<double>(r, k);
            // stereoRectify's rotations take original camera coordinates to rectified ones; the
            // transpose is the way back.
            const Eigen::Matrix3d rotation = Rm.transpose();
            cameras_[i] = Camera::build(c, outWidth, outHeight, &rotation);
            if (i == 0) {
                cx0 = cx;
                // Maps (x, y, d, 1) to (x - cx, y - cy, fx, q * d), so dividing by the last entry
                // gives the point in the rectified first frame.
                D << 1, 0, 0, -cx, 0, 1, 0, -cy, 0, 0, 0, fx, 0, 0, q, 0;
            } else {
                // Takes the principal point difference out of the disparity: the last coordinate
                // becomes q * (d - (cx0 - cx)). In the 80 pixel example d = 80 gives zero, a point
                // at infinity. Needs cx0 from the first pass.
                D(3, 3) = (static_cast<double>(static_cast<float>(cx0)) - cx) * -q;
            }
            if (i == 0) rectification0 = Rm;
        }
        // Undoes the first camera's rectifying rotation, so points come out in its original frame;
        // the homogeneous coordinate passes through unchanged.
        Eigen::Matrix4d B = Eigen::Matrix4d::Zero();
        B.block<3, 3>(0, 0) = rectification0.transpose();
        B(3, 3) = 1;
        disparityToDepth = B * D;
    }

    std::array<std::shared_ptr<const Camera>, 2> getRectifiedCameras() const override { return cameras_; }
    Eigen::Matrix4d getDisparityToDepth() const override { return disparityToDepth; }

private:
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Identity();
    Eigen::Matrix3d rectification0 = Eigen::Matrix3d::Identity();
    std::array<std::shared_ptr<const Camera>, 2> cameras_;
};

class FrameRectifierImpl : public FrameRectifier {
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    FrameRectifierImpl(FrameSet &frameSet, const std::vector<std::size_t> &transformIndex,
        const std::vector<Eigen::Matrix4d> &imuToCamera, const odometry::Parameters &parameters)
        : parameters(&parameters), transformIndex(transformIndex), cameraTransforms(imuToCamera),
          disparityToDepth(Eigen::Matrix4d::Zero()) {
        // Usable frames have a bitmap and are not depth maps. The stored values are frame indices,
        // so skipped frames leave gaps.
        for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
            const FrameImpl *frame = frameSet.frames[i].get();
            if (frame && frame->bitmap && !frame->isDepthMap) candidates.push_back(static_cast<int>(i));
        }
        if (candidates.size() == 1) pairs.push_back({candidates[0], -1});
        // Usable frames after the second are ignored; with none at all there is no pair and
        // rectify() produces nothing.
        if (candidates.size() >= 2) pairs.push_back({candidates[0], candidates[1]});
        inputFrameCount = totalFrameCount = frameSet.frames.size();

        for (const auto &pair : pairs) {
            const FrameImpl &first = *frameSet.frames[pair.first];
            // The first bitmap's size is used for both views of the pair.
            const int w = first.bitmap->getWidth(), h = first.bitmap->getHeight();
            if (!first.camera) util::throwError("Frame rectifier needs the cameras of the frames");
            if (pair.second >= 0) {
                const FrameImpl &second = *frameSet.frames[pair.second];
                if (!second.camera) util::throwError("Frame rectifier needs the cameras of the frames");
                const CameraModelParameters cams[2] = {first.camera->getParameters(), second.camera->getParameters()};
                const std::vector<Eigen::Matrix4d> pairTransforms = {
                    cameraTransforms.at(this->transformIndex.at(pair.first)),
                    cameraTransforms.at(this->transformIndex.at(pair.second))};
                auto rectifier = StereoRectifier::build(w, h, cams, pairTransforms, parameters);
                for (const auto &camera : rectifier->getRectifiedCameras()) {
                    // A null undistorter means the view gets no output frame. It is stored all the
                    // same, so that slots stay in step with views, but is not counted in
                    // totalFrameCount.
                    undistorters.push_back(Undistorter::build(w, h, camera, parameters.tracker));
                    if (undistorters.back()) ++totalFrameCount;
                }
                disparityToDepth = rectifier->getDisparityToDepth();
            } else {
                undistorters.push_back(Undistorter::build(
                    w, h, static_cast<float>(first.camera->getFocalLength()), parameters.tracker, false));
                if (undistorters.back()) ++totalFrameCount;
            }
        }
    }

    void rectify(FrameSet &frameSet) override {
        // Makes room before the loop, since the output slots are reached with at(), which throws
        // past the end.
        if (frameSet.frames.size() < totalFrameCount) frameSet.resizeFrames(totalFrameCount);
        // o is the next output frame and u the next undistorter slot. Each view advances u, but o
        // moves only when a frame is written: with two input frames and a null first slot, the
        // second view lands in frame 2.
        std::size_t o = inputFrameCount, u = 0;
        for (const auto &pair : pairs) {
            const bool stereo = pair.second >= 0;
            for (int view = 0; view < 2; ++view) {
                const int d = view == 0 ? pair.first : pair.second;
                if (d < 0) continue;
                FrameImpl &source = *frameSet.frames.at(static_cast<std::size_t>(d));
                Undistorter *undistorter = undistorters.at(u).get();
                if (!undistorter) {
                    // Without an output frame the source itself serves as the first view, so it
                    // carries the matrix.
                    if (view == 0 && stereo) source.disparityToDepth = disparityToDepth;
                    ++u;
                    continue;
                }
                // Colour is preferred so that the output can keep it; the grey image is then
                // derived from the undistorted colour one.
                const std::shared_ptr<util::Bitmap> &bitmap = source.colorBitmap ? source.colorBitmap : source.bitmap;
                if (!bitmap) util::throwErrorf("Frame %d to rectify has no bitmap", d);
                Undistorter::Result result = undistorter->undistort(*bitmap, source.camera);
                FrameImpl &target = *frameSet.frames.at(o);
                // Output slots start at inputFrameCount, above every source index, so clearing the
                // target cannot touch the source.
                target.reset();
                target.setHasData(true);
                target.setUndistorted(true);
                target.setSourceIndex(d);
                // Consumers find grey in bitmap either way: a single-channel result is used
                // directly, others get a grey copy and stay available as colorBitmap.
                if (result.bitmap->getChannelCount() < 2) {
                    target.bitmap = result.bitmap;
                    target.colorBitmap.reset();
                } else {
                    target.bitmap = copyAsGrayFrame(*result.bitmap);
                    target.colorBitmap = result.bitmap;
                }
                target.camera = result.camera;
                // This is the source camera's own transform, without the rectifying rotation,
                // which for a pair was passed to Camera::build instead.
                target.setImuToCamera(cameraTransforms.at(transformIndex.at(static_cast<std::size_t>(d))));
                if (view == 0 && stereo) target.disparityToDepth = disparityToDepth;
                ++o;
                ++u;
            }
        }
    }

private:
    std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap &bitmap) {
        // The pool is created on first use because the output size is known only then. Later
        // bitmaps should have the same size: OpenCV reuses the pooled buffer only if size and type
        // match, and reallocates otherwise.
        if (!greyPool) {
            const int w = bitmap.getWidth(), h = bitmap.getHeight();
            greyPool = std::make_unique<util::Allocator<util::Bitmap>>(
                [w, h] { return util::Bitmap::create(w, h, 1, util::ChannelDataType::UINT8); },
                "Frame Rectifier copy as gray frame", 0);
        }
        std::shared_ptr<util::Bitmap> out = greyPool->next();
        const cv::Mat &in = bitmap.asMat();
        cv::Mat &grey = out->asMat();
        switch (in.channels()) {
        case 1: in.copyTo(grey); break;
        case 3: cv::cvtColor(in, grey, cv::COLOR_RGB2GRAY); break;
        case 4: cv::cvtColor(in, grey, cv::COLOR_RGBA2GRAY); break;
        default: util::throwErrorf("unsuppored number of channels %d", in.channels());
        }
        return out;
    }

    const odometry::Parameters *parameters;
    std::vector<std::pair<int, int>> pairs;
    // Indexed by frame, gives the position in cameraTransforms.
    std::vector<std::size_t> transformIndex;
    std::vector<Eigen::Matrix4d> cameraTransforms;
    Eigen::Matrix4d disparityToDepth;
    // One entry per view in the order of pairs, null where a view gets no output.
    std::vector<std::unique_ptr<Undistorter>> undistorters;
    std::vector<int> candidates;
    std::size_t inputFrameCount = 0;
    std::size_t totalFrameCount = 0;
    std::unique_ptr<util::Allocator<util::Bitmap>> greyPool;
};

} // namespace

std::unique_ptr<StereoRectifier> StereoRectifier::build(int width, int height, const CameraModelParameters cameras[2],
    const std::vector<Eigen::Matrix4d> &imuToCamera, const odometry::Parameters &parameters) {
    return std::make_unique<RectifierImplementation>(width, height, cameras, imuToCamera, parameters);
}

// Frame indices are fixed here, so sets given to rectify() later must have the same layout as this
// one.
std::unique_ptr<FrameRectifier> FrameRectifier::build(FrameSet &frameSet, const std::vector<std::size_t> &transformIndex,
    const std::vector<Eigen::Matrix4d> &imuToCamera, const odometry::Parameters &parameters) {
    return std::make_unique<FrameRectifierImpl>(frameSet, transformIndex, imuToCamera, parameters);
}

} // namespace tracker
} // namespace kelvaro
