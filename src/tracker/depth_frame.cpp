/*
 * Turns the depth attached to an image into 3D points, distances and a subsampled cloud. Pixel
 * queries take one of three paths: a stereo converter when one is set, direct sampling of a 16-bit
 * raw bitmap when the depth is aligned, or a search along the image ray when it comes from a
 * separate depth camera. A frame has to be initialised first and given its bitmap second, because
 * initialising drops the bitmap and the converter. The factory fills frames from a stereo pair,
 * taking them from a pool and lending each one its disparity object. The cloud is cached until the
 * next initialisation.
 */
#include "tracker/depth_frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/stereo_disparity.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace tracker {

DepthFrame::~DepthFrame() = default;
DepthFrameFactory::~DepthFrameFactory() = default;

namespace {

// Divides by the fourth component, which stays 1 for a rigid transform. A zero there gives
// non-finite coordinates, which sample() rejects with its allFinite() check.
Eigen::Vector3d transformPoint(const Eigen::Matrix4d &T, const Eigen::Vector3d &p) {
    const Eigen::Vector4d h = T * p.homogeneous();
    return h.head<3>() / h(3);
}

class DepthFrameImpl : public DepthFrame {
public:
    // The fixed-size Matrix4d members can need stricter alignment than plain new provides; the
    // macro adds a matching operator new, which make_unique in build() then uses.
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    explicit DepthFrameImpl(const odometry::Parameters &parameters) : parameters(&parameters) {}

    ~DepthFrameImpl() override {
        pointCloud.reset();
        depthBitmap.reset();
        imageCamera.reset();
        depthCamera.reset();
    }

    void initialize(int w, int h, double scale, bool isAligned, std::shared_ptr<const Camera> image,
        std::shared_ptr<const Camera> depth, const Eigen::Matrix4d &firstMatrix,
        const Eigen::Matrix4d *secondMatrix) override {
        width = w;
        height = h;
        depthScale = scale;
        aligned = isAligned;
        imageCamera = std::move(image);
        depthCamera = std::move(depth);
        // The cloud object is kept and only emptied, so its vectors can reuse their capacity.
        // Whoever still holds the pointer from getPointCloud() sees it emptied here and refilled
        // later.
        cloudBuilt = false;
        if (pointCloud) {
            pointCloud->points.clear();
            pointCloud->normals.clear();
            pointCloud->colors.clear();
        }
        depthBitmap.reset();
        rawDepth = false;
        converter = nullptr;
        // Takes image camera coordinates to depth camera coordinates: the inverse of the first
        // matrix leaves the image camera, the second enters the depth camera.
        cameraTransform = secondMatrix ? Eigen::Matrix4d(*secondMatrix * firstMatrix.inverse())
                                       : Eigen::Matrix4d::Identity();
        // Cached because sample() and raySearch() need it for each depth pixel they bring back
        // into the image camera's frame.
        inverseCameraTransform = cameraTransform.inverse();
    }

    // Call after initialize() and before getPointCloud(): a cloud that is already built is not
    // rebuilt for a new bitmap. A null bitmap is accepted and makes the queries report no depth.
    void setDepthBitmap(std::shared_ptr<util::Bitmap> depth, StereoDisparity *disparity) override {
        depthBitmap = std::move(depth);
        converter = disparity;
        // Raw samples are read as 16-bit unsigned values only; any other
        // layout gives no depth instead of reading past the rows.
        rawDepth = depthBitmap && !depthBitmap->empty() && depthBitmap->asMat().type() == CV_16UC1;
    }

    // The result is the straight-line distance from the camera centre, not the depth along the
    // optical axis. With a converter the fractional pixel is passed on as it is, whereas
    // getPoint() truncates it first.
    float getDistance(float x, float y) override {
        if (converter) {
            if (!depthBitmap) return -1.0f;
            const float pixel[2] = {x, y};
            return converter->getDistance(*depthBitmap, pixel);
        }
        Eigen::Vector3d point;
        const float s = getPoint(x, y, point);
        return s > 0 ? std::sqrt(s) : -1.0f;
    }

    // Aligned raw depth is sampled at the truncated, rescaled pixel and then moved onto the ray of
    // the exact pixel. Unaligned raw depth has no fixed pixel correspondence, so it needs the ray
    // search.
    float getPoint(float x, float y, Eigen::Vector3d &point) override {
        if (!aligned && !converter) return raySearch(x, y, point);
        Eigen::Vector3f p;
        float s;
        const int ix = static_cast<int>(x), iy = static_cast<int>(y);
        if (converter) {
            s = converterPoint(static_cast<float>(ix), static_cast<float>(iy), p);
        } else {
            int dx = ix, dy = iy;
            rescale(dx, dy);
            s = sample(dx, dy, p);
            // The depth is the sampled pixel's, the direction the queried
            // pixel's own: a fractional pixel keeps its sub-pixel position
            // instead of snapping to the sampled pixel's centre.
            Eigen::Vector3d ray;
            if (s > 0 && imageCamera && imageCamera->pixelToRay(Eigen::Vector2d(x, y), ray) && ray.z() > 0) {
                // Scales the ray until its z equals the sampled depth. For a ray (0.1, 0, 1) and a
                // depth of 2 the point is (0.2, 0, 2) and the returned squared length 4.04.
                const Eigen::Vector3d exact = ray * (static_cast<double>(p.z()) / ray.z());
                if (exact.allFinite()) {
                    point = exact;
                    return static_cast<float>(exact.squaredNorm());
                }
            }
        }
        // Reached with a converter, without depth, or when the exact ray could not be used; in the
        // last case the sampled pixel's own point is the answer. A negative result leaves the
        // caller's point untouched.
        if (s >= 0) point = p.cast<double>();
        return s;
    }

    // Walks the depth bitmap in strides, keeps points within the distance limits and, if asked,
    // fits a normal to the neighbours of each. An empty result is cached too, so calling this
    // before the bitmap is set leaves the cloud empty until the next initialize().
    std::shared_ptr<util::PointCloud> getPointCloud() override {
        if (!pointCloud) pointCloud = std::make_shared<util::PointCloud>();
        if (cloudBuilt) return pointCloud;
        util::PointCloud &cloud = *pointCloud;
        cloud.points.clear();
        cloud.normals.clear();
        cloud.colors.clear();
        const odometry::ParametersTracker &p = parameters->tracker;
        // The point functions return squared lengths, so the limits are squared once here instead
        // of taking a root per pixel.
        const float minSq = p.pointCloudMinDistance * p.pointCloudMinDistance;
        const float maxSq = p.pointCloudMaxDistance * p.pointCloudMaxDistance;
        // A stride of 0 would keep both loops from advancing, hence the minimum of 1.
        const int step = std::max(1, static_cast<int>(p.depthPointCloudStride));
        const int R = p.pointCloudNormalRadius;
        const float normalMaxSq = p.pointCloudNormalMaxDistance * p.pointCloudNormalMaxDistance;
        const int bw = depthBitmap ? depthBitmap->getWidth() : 0;
        const int bh = depthBitmap ? depthBitmap->getHeight() : 0;
        std::vector<Eigen::Vector3f> neighbourhood;
        for (int y = 0; y < bh; y += step) {
            for (int x = 0; x < bw; x += step) {
                Eigen::Vector3f point;
                const float s = getPointAtDepthPixel(x, y, point);
                // Written as a negated conjunction so that NaN is dropped as well; the -1 for
                // missing depth fails the first comparison because minSq is a square.
                if (!(minSq < s && s < maxSq)) continue;
                if (!p.computePointCloudNormals) {
                    cloud.points.push_back(point);
                    continue;
                }
                neighbourhood.assign(1, point);
                for (int i = -R; i <= R; ++i) {
                    for (int j = -R; j <= R; ++j) {
                        // Keeps a disc instead of the full square and skips the centre, which is
                        // already in the list. A radius of 2 leaves 12 neighbours.
                        if ((i == 0 && j == 0) || i * i + j * j > R * R) continue;
                        const int nx = x + j, ny = y + i;
                        if (nx < 0 || ny < 0 || nx >= bw || ny >= bh) continue;
                        Eigen::Vector3f q;
                        // Neighbours too far away in space are left out, so that a surface behind
                        // or in front of an edge does not tilt the normal.
                        if (getPointAtDepthPixel(nx, ny, q) > 0 && (q - point).squaredNorm() < normalMaxSq) {
                            neighbourhood.push_back(q);
                        }
                    }
                }
                // The point is dropped together with its normal, so points and normals stay
                // parallel arrays. The count includes the centre: with a radius of 1 all four
                // neighbours must be usable.
                if (neighbourhood.size() < 5) continue;
                Eigen::Vector3f mean = Eigen::Vector3f::Zero();
                for (const auto &q : neighbourhood) mean += q;
                mean /= static_cast<float>(neighbourhood.size());
                Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
                for (const auto &q : neighbourhood) scatter += (q - mean) * (q - mean).transpose();
                Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullU);
                // Eigen sorts singular values in decreasing order, so the third column is the
                // direction in which the neighbourhood spreads least, the normal of the fitted
                // plane.
                Eigen::Vector3f normal = svd.matrixU().col(2);
                // The sign of a singular vector is arbitrary. The camera sits at the origin, so a
                // positive product with the point means the normal faces away and has to be
                // flipped.
                if (normal.dot(point) > 0) normal = -normal;
                const float n = normal.norm();
                if (n > 0) normal /= n;
                cloud.normals.push_back(normal);
                cloud.points.push_back(point);
            }
        }
        if (cloud.points.empty()) {
            cloud.centroid.setZero();
        } else {
            // Summed in double so that rounding does not build up over a large cloud.
            Eigen::Vector3d sum = Eigen::Vector3d::Zero();
            for (const auto &q : cloud.points) sum += q.cast<double>();
            cloud.centroid = sum.cast<float>() / static_cast<float>(cloud.points.size());
        }
        cloudBuilt = true;
        return pointCloud;
    }

    // True for whatever bitmap is attached, including one whose sample layout is not readable as
    // raw depth.
    bool hasDepthBitmap() const override { return static_cast<bool>(depthBitmap); }
    std::shared_ptr<const Camera> getCamera() const override { return imageCamera; }
    std::shared_ptr<util::Bitmap> getDepthBitmap() const override { return depthBitmap; }
    double getDepthScale() const override { return depthScale; }
    std::shared_ptr<const Camera> getDepthCamera() const override { return depthCamera; }

    // With raw depth, rescale() changes the coordinates only for an aligned bitmap of another
    // size; unaligned coordinates go to sample() as they are.
    float getPointAtPixel(int x, int y, Eigen::Vector3f &point) override {
        if (converter) return converterPoint(static_cast<float>(x), static_cast<float>(y), point);
        rescale(x, y);
        return sample(x, y, point);
    }

    // Skips the rescaling, since the coordinates already belong to the depth bitmap;
    // getPointCloud() relies on this while it walks that bitmap.
    float getPointAtDepthPixel(int x, int y, Eigen::Vector3f &point) override {
        if (converter) return converterPoint(static_cast<float>(x), static_cast<float>(y), point);
        return sample(x, y, point);
    }

private:
    float converterPoint(float x, float y, Eigen::Vector3f &point) {
        if (!depthBitmap) return -1.0f;
        const float pixel[2] = {x, y};
        return converter->getPoint(*depthBitmap, pixel, point);
    }

    // Image pixel to depth pixel of an aligned depth bitmap of another
    // resolution.
    void rescale(int &x, int &y) const {
        if (!aligned || !depthBitmap || width <= 0 || height <= 0) return;
        const int bw = depthBitmap->getWidth(), bh = depthBitmap->getHeight();
        if (bw == width && bh == height) return;
        // Truncates to the containing depth pixel: with an image width of 640 and a bitmap width
        // of 320, x = 101 gives 50.5 and so pixel 50.
        x = static_cast<int>(static_cast<float>(x) / static_cast<float>(width) * static_cast<float>(bw));
        y = static_cast<int>(static_cast<float>(y) / static_cast<float>(height) * static_cast<float>(bh));
    }

    // An unsupported layout or a missing bitmap reads as 0, which callers treat as no depth.
    float raw(int x, int y) const {
        if (!rawDepth) return 0.0f;
        return depthBitmap->getGray16(x, y, 1);
    }

    // Back-projects one depth pixel into the image camera's frame. The caller's point is written
    // only after the last check, so a failure leaves it unchanged.
    float sample(int x, int y, Eigen::Vector3f &point) const {
        const float r = raw(x, y);
        if (r <= 0) return -1.0f;
        if (!depthCamera) return -1.0f;
        const float d = static_cast<float>(r * depthScale);
        Eigen::Vector3d ray;
        if (!depthCamera->pixelToRay(Eigen::Vector2d(x, y), ray) || ray.z() <= 0) return -1.0f;
        // The depth is measured along the optical axis, so the ray is divided by its z before
        // scaling. Raw 1500 at scale 0.001 is 1.5; a ray (0.2, 0, 1) then gives (0.3, 0, 1.5).
        Eigen::Vector3d p = ray * (d / ray.z());
        if (!aligned) p = transformPoint(inverseCameraTransform, p);
        if (!p.allFinite()) return -1.0f;
        point = p.cast<float>();
        return point.squaredNorm();
    }

    // The depth camera sees the pixel's ray as a segment; walk it until the
    // depth surface crosses the ray.
    float raySearch(float x, float y, Eigen::Vector3d &out) const {
        // Projects a near and a far point of the image ray into the depth camera and steps between
        // them pixel by pixel. Each depth sample is brought back into the image frame, and the
        // first one found on the other side of the ray from the first usable sample ends the
        // search.
        if (!imageCamera || !depthCamera || !rawDepth) return -1.0f;
        Eigen::Vector3d r;
        if (!imageCamera->pixelToRay(Eigen::Vector2d(x, y), r)) return -1.0f;
        const float near = std::max(static_cast<float>(parameters->odometry.minTriangulationDistance),
            parameters->tracker.pointCloudMinDistance);
        // The far end is also capped by the depth scale: at 0.001 the cap is 32.768.
        const float far =
            static_cast<float>(std::min(parameters->odometry.maxTriangulationDistance, depthScale * 32768.0));
        Eigen::Vector2d nearPixel, farPixel;
        if (!depthCamera->rayToPixel(transformPoint(cameraTransform, r * near), nearPixel) ||
            !depthCamera->rayToPixel(transformPoint(cameraTransform, r * far), farPixel)) {
            // No segment to search: no depth.
            return -1.0f;
        }
        const Eigen::Vector2d diff = farPixel - nearPixel;
        // The floor keeps the division below defined when both ends project to the same pixel.
        const double L = std::max(1e-6, diff.norm());
        if (!(L > 0)) return -1.0f;
        const Eigen::Vector2d direction = diff / L;
        bool haveReference = false;
        Eigen::Vector3d reference;
        int lastX = 0, lastY = 0;
        bool haveLast = false;
        int samples = 0;
        // One-pixel steps; the sample limit bounds the work when an end projects extremely far
        // outside the image.
        for (double t = 0; t < L && samples < 10000; t += 1.0, ++samples) {
            const Eigen::Vector2d s = nearPixel + t * direction;
            if (!depthCamera->isValidPixel(s)) {
                // The near end may lie outside the depth image, so invalid pixels are skipped
                // until a usable sample exists. After that, leaving the image ends the search.
                if (haveReference) return -1.0f;
                continue;
            }
            const int ix = static_cast<int>(s.x()), iy = static_cast<int>(s.y());
            // A one-pixel step along a diagonal can stay in the same pixel: (10.0, 10.0) and
            // (10.7, 10.7) both truncate to (10, 10).
            if (haveLast && ix == lastX && iy == lastY) continue;
            haveLast = true;
            lastX = ix;
            lastY = iy;
            const float rawValue = raw(ix, iy);
            // Holes are skipped without dropping the reference, so a crossing can still be found
            // across them.
            if (rawValue <= 0) continue;
            const float d = static_cast<float>(rawValue * depthScale);
            Eigen::Vector3d q;
            if (!depthCamera->pixelToRay(s, q) || q.z() <= 0) continue;
            const Eigen::Vector3d p = transformPoint(inverseCameraTransform, q * (d / q.z()));
            // The cross product reverses direction when the surface point passes to the other side
            // of the ray. With r = (0, 0, 1), p = (0.1, 0, 2) gives (0, -0.1, 0) and p = (-0.05,
            // 0, 2.1) gives (0, 0.05, 0), so the dot product turns negative.
            const Eigen::Vector3d c = p.cross(r);
            if (!haveReference) {
                reference = c;
                haveReference = true;
            } else if (c.dot(reference) < 0) {
                // Projects the first sample past the crossing onto the ray, without interpolating
                // with the one before; this form is a projection for r of unit length. In the
                // example above the result is (0, 0, 2.1).
                const Eigen::Vector3d result = r * r.dot(p);
                if (!result.allFinite()) return -1.0f;
                out = result;
                return static_cast<float>(result.squaredNorm());
            }
        }
        return -1.0f;
    }

    const odometry::Parameters *parameters;
    int width = 0;
    int height = 0;
    double depthScale = 1.0;
    bool aligned = true;
    std::shared_ptr<const Camera> imageCamera;
    std::shared_ptr<const Camera> depthCamera;
    Eigen::Matrix4d cameraTransform = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d inverseCameraTransform = Eigen::Matrix4d::Identity();
    bool cloudBuilt = false;
    std::shared_ptr<util::PointCloud> pointCloud;
    std::shared_ptr<util::Bitmap> depthBitmap;
    bool rawDepth = false;
    // Not owned: it must stay alive while this frame is queried. A non-null value switches the
    // point and distance queries to the disparity path.
    StereoDisparity *converter = nullptr;
};

class DepthFrameFactoryImpl : public DepthFrameFactory {
public:
    // The lambda refers to the caller's parameters, not to a copy, and is used after the
    // constructor has returned.
    explicit DepthFrameFactoryImpl(const odometry::Parameters &parameters)
        : parameters(&parameters),
          pool([&parameters] { return DepthFrame::build(parameters); }, "depth frame", 0) {}

    void computeStereoDepth(std::vector<FrameImpl *> frames) override {
        if (frames.size() < 2 || !frames[0] || !frames[1]) return;
        FrameImpl &first = *frames[0];
        FrameImpl &second = *frames[1];
        if (first.depthFrame || !first.bitmap || !second.bitmap) return;
        if (first.isDepthMap || second.isDepthMap) return;
        // An all-zero matrix means there is no disparity conversion for this frame, so no depth is
        // computed.
        if (first.disparityToDepth.isZero(0)) return;
        const int w = first.bitmap->getWidth(), h = first.bitmap->getHeight();
        // Built once, from the size and matrix of the first pair that gets here, and reused for
        // the pairs that follow.
        if (!disparity) disparity = StereoDisparity::build(w, h, first.disparityToDepth);
        std::shared_ptr<util::Bitmap> result = disparity->compute(*first.bitmap, *second.bitmap);
        std::shared_ptr<DepthFrame> depth = pool.next();
        const Eigen::Matrix4d secondMatrix = second.getImuToCamera();
        // The disparity map shares the first image's viewpoint, hence aligned and the same camera
        // twice. The scale of 1.0 and the second matrix are stored, but point queries go through
        // the converter and use neither.
        depth->initialize(w, h, 1.0, true, first.camera, first.camera, first.getImuToCamera(), &secondMatrix);
        depth->setDepthBitmap(std::move(result), disparity.get());
        first.depthFrame = std::move(depth);
    }

    ~DepthFrameFactoryImpl() override = default; // pool first, then the disparity

private:
    const odometry::Parameters *parameters;
    std::unique_ptr<StereoDisparity> disparity;
    util::Allocator<DepthFrame> pool;
};

} // namespace

std::unique_ptr<DepthFrame> DepthFrame::build(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameImpl>(parameters);
}

std::unique_ptr<DepthFrameFactory> DepthFrameFactory::build(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameFactoryImpl>(parameters);
}

} // namespace tracker
} // namespace kelvaro
