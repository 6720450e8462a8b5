#ifndef KELVARO_KELVARO_MAPPING_HPP
#define KELVARO_KELVARO_MAPPING_HPP

// What SLAM hands to a mapper callback (`Vio::Builder::setMapperCallback`):
// a snapshot of the map with its keyframes, their images, point clouds and
// sparse features, the ids that changed since the previous output, and the
// latest dense mesh.
//
// Threads: an output never changes after it was handed out and may be read
// from any thread, also while the engine builds the next one. The operations
// of FrameSet, PointCloud and Mesh are safe to call from several threads at
// once (their caches are locked).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvaro/bitmap.hpp"
#include "kelvaro/camera.hpp"
#include "kelvaro/camera_pose.hpp"
#include "kelvaro/pose.hpp"
#include "kelvaro/types.hpp"
#include "kelvaro/vio_output.hpp"

namespace kelvaro {
namespace mapping {

// An AprilTag seen in a frame.
struct VisualMarker {
    std::int32_t id = 0;
    float size = 0.0f; // metres; 0 when the marker's size is not known
    PixelCoordinates center;
    // In the marker's own frame: 0 bottom-left, 1 bottom-right, 2 top-right,
    // 3 top-left.
    std::array<PixelCoordinates, 4> corners{};
    bool hasPose = false; // markers of unknown size have no pose
    // Camera-to-marker transform (identity without a size). Marker frame:
    // centred on the marker, x right, y down, z into the tag.
    Pose pose;
};

// One camera image with its pose.
struct Frame {
    CameraPose cameraPose;         // camera-to-world, camera-centre velocity, camera of this image
    std::shared_ptr<Bitmap> image; // empty when not (or no longer) available
    double depthScale = -1.0;      // metres per depth unit; -1 for images that are not depth
    std::vector<FeaturePoint> sparseFeatures; // 2D-to-3D matches; empty for depth frames
    std::vector<VisualMarker> visualMarkers;  // empty when AprilTag detection is off
};

// The frames of the cameras at one instant; each may be empty.
class FrameSet {
public:
    std::shared_ptr<Frame> primaryFrame;
    std::shared_ptr<Frame> secondaryFrame;
    std::shared_ptr<Frame> rgbFrame;
    std::shared_ptr<Frame> depthFrame;

    // The depth map seen from `target`'s camera pose, with `target`'s image
    // size, as GRAY16 in the depth frame's scale (where several depth pixels
    // meet, the nearest wins); `depthFrame` itself when it is already aligned
    // with that camera. Throws std::runtime_error "Kelvaro error: ..." for a
    // target without image, a frame set without a depth image, and a depth
    // image that is not GRAY16 or has no positive scale.
    virtual std::shared_ptr<const Frame> getAlignedDepthFrame(std::shared_ptr<const Frame> target) const = 0;
    // The frame resampled for an undistorted pinhole camera, features and
    // markers moved along; the frame itself when its camera has no
    // distortion. Throws std::runtime_error for a frame without image.
    virtual std::shared_ptr<const Frame> getUndistortedFrame(std::shared_ptr<const Frame> distortedFrame) const = 0;
    virtual ~FrameSet();
};

// Points with optional normals and colours.
class PointCloud {
public:
    virtual std::size_t size() const = 0;
    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual bool hasColors() const = 0;
    // std::out_of_range "invalid vector subscript" at or past the end.
    virtual Vector3f getPosition(std::size_t index) const = 0;
    // As getPosition, over the normals (so every index throws without them).
    virtual Vector3f getNormal(std::size_t index) const = 0;
    // Red, green, blue (a grey value three times); std::out_of_range beyond
    // the colours; writes nothing when there are none.
    virtual void getRGB24(std::size_t index, std::uint8_t rgb[3]) const = 0;
    // size() x 3 floats; null when empty.
    virtual const float *getPositionData() const = 0;
    // size() x 3 floats; null without normals.
    virtual const float *getNormalData() const = 0;
    // size() x 3 bytes, built on first use; null without colours.
    virtual const std::uint8_t *getRGB24Data() const = 0;
    virtual ~PointCloud();
};

// A triangle mesh with optional normals.
class Mesh {
public:
    struct Face {
        std::array<Vector3f, 3> positions{};
        std::array<Vector3f, 3> normals{}; // zero without normals
    };

    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual std::size_t vertexCount() const = 0; // N
    virtual std::size_t normalCount() const = 0; // M; 0 without normals
    virtual std::size_t faceCount() const = 0;   // L
    // std::out_of_range for an index at or past faceCount().
    virtual Face getFace(std::size_t index) const = 0;
    virtual const float *getPositionData() const = 0;          // N x 3; null when empty
    virtual const float *getNormalData() const = 0;            // M x 3; null without normals
    virtual const std::uint32_t *getFaceVertices() const = 0;  // L x 3; null when empty
    virtual const std::uint32_t *getFaceNormals() const = 0;   // L x 3; null without normals
    // OBJ file (with MTL and PNG texture when textured); nothing when empty.
    virtual void save(const std::string &path) const = 0;
    virtual ~Mesh();
};

struct KeyFrame {
    std::int64_t id = 0;
    std::shared_ptr<FrameSet> frameSet;
    std::shared_ptr<PointCloud> pointCloud; // primary-camera coordinates; may be empty
    Vector3d angularVelocity;               // rad/s, world coordinates
};

// A snapshot of the SLAM map.
struct Map {
    // Every keyframe from the start to this moment, by id.
    std::map<std::int64_t, std::shared_ptr<KeyFrame>> keyFrames;
    // Sparse map points (world coordinates) the keyframes observe, by id.
    std::map<std::int64_t, Vector3d> mapPoints;
};

struct MapperOutput {
    std::shared_ptr<Map> map;
    // Created, modified or deleted since the previous output, highest id first.
    std::vector<std::int64_t> updatedKeyFrames;
    // Created, modified or deleted since the previous output, lowest id first.
    std::vector<std::int64_t> updatedMapPoints;
    std::shared_ptr<Mesh> mesh; // dense reconstruction; empty without one
    // The last output: the map will not change any more (at shutdown).
    bool finalMap = false;
};

} // namespace mapping
} // namespace kelvaro

#endif
