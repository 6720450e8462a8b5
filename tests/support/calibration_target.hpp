#ifndef KELVARO_TESTS_SUPPORT_CALIBRATION_TARGET_HPP
#define KELVARO_TESTS_SUPPORT_CALIBRATION_TARGET_HPP

// A printed planar calibration target on a white board: an AprilTag grid
// (tags of the 36h11 family, drawn from the AprilTag library's own code
// table, with a black square at every crossing of the gaps between tags, as
// printed grids have) or a checkerboard. It gives the renderer the board's grey level at
// any point, the calibration its pattern definition and the tests the true
// position of every corner, in the corner-id order the calibration uses.
//
// Pattern frame, origin at corner 0 of tag 0 or at inner corner 0, x along
// the rows of tags or corners:
// - AprilTag grid: y up the print (tag rows counted upwards, as the tags'
//   corners run counter-clockwise), z out of the printed face;
// - checkerboard: y down the print (corner rows counted downwards from the
//   end whose outer corner square is black, the order the board finder of
//   the computer-vision library reports), z into the printed face.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace kelvaro {
namespace test {

enum class TargetKind { aprilgrid, checkerboard };

struct TargetSettings {
    TargetKind kind = TargetKind::aprilgrid;
    // AprilTag grid: tag columns and rows. Checkerboard: inner corners per
    // row and rows of inner corners.
    int cols = 6;
    int rows = 6;
    double size = 0.05;   // metres: the tag's black square side, or the square side
    double spacing = 0.3; // AprilTag grid: gap between tags as a fraction of `size`
    // The pattern printed turned a half turn about the board's centre; the
    // pattern definition and the corner positions stay those of the
    // unturned print.
    bool turned = false;
};

class CalibrationTarget {
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    // Throws std::runtime_error on settings that make no target (counts
    // below 2, more tags than the family has, sizes not positive).
    explicit CalibrationTarget(const TargetSettings &settings);

    // The pattern definition JSON the calibration reads for this target.
    std::string definitionJson() const;

    // Pattern-frame position of every corner, indexed by corner id.
    const std::vector<Eigen::Vector3d> &corners() const { return cornerPositions; }

    // Grey level (0 black, 255 white) at pattern-frame point (x, y); false
    // outside the board.
    bool value(double x, double y, float &grey) const;

    // +1 when the printed face is seen from the pattern frame's +z side, -1
    // when from its -z side.
    double facing() const { return settings.kind == TargetKind::aprilgrid ? 1.0 : -1.0; }

    // The board: the printed pattern with a white margin, pattern frame.
    Eigen::Vector2d boardMin() const { return lower; }
    Eigen::Vector2d boardMax() const { return upper; }
    Eigen::Vector2d boardCentre() const { return 0.5 * (lower + upper); }

    // Where the target hangs in the world: pattern point p is at
    // patternToWorld p + origin.
    void place(const Eigen::Matrix3d &patternToWorld, const Eigen::Vector3d &origin);
    const Eigen::Matrix3d &rotation() const { return toWorld; }
    const Eigen::Vector3d &position() const { return worldOrigin; }

    // The world ray from `centre` along `direction` (not necessarily unit):
    // distance factor t > 0 and grey level where it meets the board's face;
    // false when it misses the board or meets its back.
    bool intersect(const double centre[3], const double direction[3], double &t, float &grey) const;

    const TargetSettings settings;

private:
    std::vector<Eigen::Vector3d> cornerPositions;
    // AprilTag grid: the 10 x 10 code image of every tag (white outer ring,
    // black border, 6 x 6 data bits), row 0 at the top of the printed tag.
    std::vector<std::vector<std::uint8_t>> tagImages;
    Eigen::Vector2d lower, upper;
    Eigen::Matrix3d toWorld = Eigen::Matrix3d::Identity();
    Eigen::Vector3d worldOrigin = Eigen::Vector3d::Zero();
};

} // namespace test
} // namespace kelvaro

#endif
