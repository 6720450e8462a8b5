#ifndef KELVARO_TESTS_SUPPORT_ROOM_SCENE_HPP
#define KELVARO_TESTS_SUPPORT_ROOM_SCENE_HPP

// A closed box-shaped room whose walls, floor and ceiling carry deterministic
// multi-scale textures, rendered for pinhole cameras inside it by casting one
// ray per sub-pixel sample, with bilinear texture lookup and supersampling.

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "support/calibration_target.hpp"
#include "support/camera_rays.hpp"
#include "support/camera_rig.hpp"

namespace kelvaro {
namespace test {

// A flat printed picture hanging in the room (a marker, a poster), seen from
// its front only. Quad frame: centred on the picture, x along its rows, y
// down its columns, z into the print; the picture's pixels are its cells
// (nearest lookup, so printed edges stay sharp).
struct TexturedQuad {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Eigen::Matrix3d toWorld = Eigen::Matrix3d::Identity();
    Eigen::Vector3d centre = Eigen::Vector3d::Zero(); // world
    double width = 0;                                 // metres along x
    double height = 0;                                // metres along y
    cv::Mat image;                                    // 8-bit grey

    // Distance factor t > 0 and grey level where the world ray centre + t d
    // meets the front of the picture; false when it misses or meets its back.
    bool intersect(const double centre[3], const double direction[3], double &t, float &grey) const;
};

// Solid objects standing in the room, each painted one colour (red, green,
// blue), seen from outside; each hides what is behind it.
struct SolidBox {
    Eigen::Vector3d minCorner = Eigen::Vector3d::Zero(); // world, axis-aligned
    Eigen::Vector3d maxCorner = Eigen::Vector3d::Zero();
    std::array<unsigned char, 3> color{};
};

struct SolidSphere {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    double radius = 0;
    std::array<unsigned char, 3> color{};
};

// A solid box standing in the room (furniture, a pillar), axis-aligned and
// seen from outside. Each face wears the texture of the room face that looks
// the same way, so it renders, tracks and gives depth like a wall and adds
// surfaces of other orientations and places to the room's depth.
struct RoomBox {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Eigen::Vector3d minCorner = Eigen::Vector3d::Zero(); // metres, world, inside the room
    Eigen::Vector3d maxCorner = Eigen::Vector3d::Zero();
    // Metres by which the box's faces shift their texture (wrapped around the
    // room's extent), so that a box does not wear the very pattern of the
    // wall behind it; zero: the room face's own pattern at the same place.
    Eigen::Vector3d textureShift = Eigen::Vector3d::Zero();
};

// What the room's faces are painted with: `layered`, smooth multi-scale
// noise that tracks easily; `sharp`, printed-looking high-contrast shapes
// with fine grain (makeSharpTexture), as hard to track as real surfaces.
enum class RoomTexture { layered, sharp };

struct RoomSettings {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Eigen::Vector3d minCorner = Eigen::Vector3d(-3.0, -3.0, 0.0); // metres, world
    Eigen::Vector3d maxCorner = Eigen::Vector3d(3.0, 3.0, 3.0);
    double texelSize = 0.005; // metres per texture pixel
    unsigned seed = 1;
    int supersampling = 2; // samples per pixel along each axis
    // Optional calibration board hanging in the room (placed in the world by
    // its own pose); it hides the walls behind it.
    std::shared_ptr<const CalibrationTarget> target;
    // Pictures hanging in the room; each hides what is behind it.
    std::vector<TexturedQuad, Eigen::aligned_allocator<TexturedQuad>> quads;
    // Coloured solids (dense reconstruction scenes).
    std::vector<SolidBox> boxes;
    std::vector<SolidSphere> spheres;
    // Uniform colour of each face (see `intersect`) in colour renders; empty:
    // the grey textures. Grey renders show solids by their luminance.
    std::vector<std::array<unsigned char, 3>> faceColors;
    // Wall-textured boxes standing in the room (depth and tracking scenes);
    // cameras must stay outside them.
    std::vector<RoomBox, Eigen::aligned_allocator<RoomBox>> texturedBoxes;
    RoomTexture texture = RoomTexture::layered;
};

// Furnishes a room of the default size (6 x 6 x 3 m) for hard tracking:
// sharp textures and a dozen boxes (tables, cabinets, pillars, crates, a
// wall shelf) 1.4 to 2.95 m from the middle, placed so that nearer
// ones hide parts of farther ones and of the walls from the whole motion
// area (within 1.2 m of the middle sideways). Each box wears its own patch
// of texture.
void furnishRoom(RoomSettings &room);

class RoomScene {
public:
    explicit RoomScene(const RoomSettings &settings = RoomSettings());

    // Grey 8-bit image of a camera with optical centre `centre` (world) and
    // orientation `cameraToWorld` (camera axes: x right, y down, z forward).
    // Pixel (x, y) is centred on the ray through K⁻¹ (x, y, 1).
    cv::Mat render(const PinholeIntrinsics &intrinsics, const Eigen::Matrix3d &cameraToWorld,
        const Eigen::Vector3d &centre) const;

    // The same for a camera of any lens model through its precomputed rays
    // (the supersampling of `rays`, not of the room settings, applies).
    // Optionally also, per pixel from its centre ray: `depth` (CV_32F,
    // metres along the optical axis, 0 where there is no ray) and `faces`
    // (CV_8S, face index, -1 where there is no ray or the ray meets the
    // calibration board or a picture).
    cv::Mat renderRays(const CameraRays &rays, const Eigen::Matrix3d &cameraToWorld, const Eigen::Vector3d &centre,
        cv::Mat *depth = nullptr, cv::Mat *faces = nullptr) const;

    // Red-green-blue 8-bit image (CV_8UC3, red first) of the room with its
    // solids; optionally `depth` (CV_32F, metres along the optical axis from
    // each pixel's centre ray, 0 where it meets nothing).
    cv::Mat renderColor(const PinholeIntrinsics &intrinsics, const Eigen::Matrix3d &cameraToWorld,
        const Eigen::Vector3d &centre, cv::Mat *depth = nullptr) const;

    // Distance from a point inside the room to the nearest surface (walls and
    // solids), and that surface's colour (0..255 per channel) as
    // `renderColor` paints it.
    double surfaceDistance(const Eigen::Vector3d &point, Eigen::Vector3d *color = nullptr) const;

    // First surface hit by the ray origin + t direction (origin inside the
    // room, direction non-zero): distance factor t > 0 and face index (a box
    // face takes the index of the room face that looks the same way).
    bool intersect(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction, double &t, int &face) const;

    // Depth-camera points of a pinhole camera: where each pixel's centre ray
    // meets a face within maxDistance metres of the centre, the point in the
    // camera frame and the face's unit normal (camera frame, facing the
    // camera). The calibration board and the solids are ignored.
    void depthPoints(const PinholeIntrinsics &intrinsics, const Eigen::Matrix3d &cameraToWorld,
        const Eigen::Vector3d &centre, double maxDistance, std::vector<Eigen::Vector3f> &points,
        std::vector<Eigen::Vector3f> &normals) const;

    // Texture grey level (0..255, bilinear) at a point on face `face`.
    double surfaceValue(int face, const Eigen::Vector3d &point) const;

    // True when a point is inside the room, `margin` metres from every face.
    bool contains(const Eigen::Vector3d &point, double margin = 0) const;

    const RoomSettings &settings() const { return config; }

private:
    RoomSettings config;
    // Face 2a is the plane x_a = min, face 2a + 1 the plane x_a = max; its
    // texture spans the other two axes (lower axis along the columns).
    std::array<cv::Mat, 6> textures;
};

} // namespace test
} // namespace kelvaro

#endif
