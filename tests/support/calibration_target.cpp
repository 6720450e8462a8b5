#include "support/calibration_target.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include "util/error.hpp"

namespace kelvaro {
namespace test {
namespace {

// 36h11 codes are 10 cells across: a white ring, a black ring and 6 x 6 data
// bits; the tag's side (`size`) spans the 8 cells inside the white ring.
constexpr int TAG_CELLS = 10;
constexpr int TAG_BLACK_CELLS = 8;

std::vector<std::vector<std::uint8_t>> tagCodeImages(int count) {
    apriltag_family_t *family = tag36h11_create();
    const unsigned codes = family->ncodes;
    if (count > static_cast<int>(codes)) {
        tag36h11_destroy(family);
        util::throwErrorf("calibration target: %d tags, the 36h11 family has %u", count, codes);
    }
    std::vector<std::vector<std::uint8_t>> images;
    for (int id = 0; id < count; ++id) {
        image_u8_t *code = apriltag_to_image(family, id);
        KELVARO_ASSERT(code->width == TAG_CELLS && code->height == TAG_CELLS, 95301);
        std::vector<std::uint8_t> cells(TAG_CELLS * TAG_CELLS);
        for (int y = 0; y < TAG_CELLS; ++y) {
            for (int x = 0; x < TAG_CELLS; ++x) cells[y * TAG_CELLS + x] = code->buf[y * code->stride + x];
        }
        // image_u8_destroy is not exported by the library; the image is two
        // plain allocations.
        free(code->buf);
        free(code);
        images.push_back(std::move(cells));
    }
    tag36h11_destroy(family);
    return images;
}

} // namespace

CalibrationTarget::CalibrationTarget(const TargetSettings &s) : settings(s) {
    if (s.cols < 2 || s.rows < 2 || s.cols > 100 || s.rows > 100) {
        util::throwErrorf("calibration target: %d x %d is not a grid (2 to 100 each way)", s.cols, s.rows);
    }
    if (!(s.size > 0 && s.size < 10) || !(s.spacing > 0 && s.spacing < 10)) {
        util::throwErrorf("calibration target: size %g or spacing %g out of range", s.size, s.spacing);
    }
    if (s.kind == TargetKind::aprilgrid) {
        tagImages = tagCodeImages(s.cols * s.rows);
        const double step = s.size * (1 + s.spacing);
        for (int y = 0; y < s.rows; ++y) {
            for (int x = 0; x < s.cols; ++x) {
                const Eigen::Vector3d o(x * step, y * step, 0);
                cornerPositions.push_back(o);
                cornerPositions.push_back(o + Eigen::Vector3d(s.size, 0, 0));
                cornerPositions.push_back(o + Eigen::Vector3d(s.size, s.size, 0));
                cornerPositions.push_back(o + Eigen::Vector3d(0, s.size, 0));
            }
        }
        // One tag of white margin around the grid.
        lower = Eigen::Vector2d(-s.size, -s.size);
        upper = Eigen::Vector2d((s.cols - 1) * step + 2 * s.size, (s.rows - 1) * step + 2 * s.size);
    } else {
        for (int i = 0; i < s.rows; ++i) {
            for (int j = 0; j < s.cols; ++j) cornerPositions.emplace_back(j * s.size, i * s.size, 0);
        }
        // Squares from one square before the first inner corner to one after
        // the last, then a square of white margin.
        lower = Eigen::Vector2d(-2 * s.size, -2 * s.size);
        upper = Eigen::Vector2d((s.cols + 1) * s.size, (s.rows + 1) * s.size);
    }
}

std::string CalibrationTarget::definitionJson() const {
    std::ostringstream out;
    out.precision(12);
    if (settings.kind == TargetKind::aprilgrid) {
        out << "{\n  \"kind\": \"aprilgrid\",\n  \"tagCols\": " << settings.cols << ",\n  \"tagRows\": "
            << settings.rows << ",\n  \"tagSize\": " << settings.size << ",\n  \"tagSpacing\": " << settings.spacing
            << "\n}";
    } else {
        out << "{\n  \"kind\": \"checkerboard\",\n  \"targetCols\": " << settings.cols << ",\n  \"targetRows\": "
            << settings.rows << ",\n  \"rowSpacingMeters\": " << settings.size << ",\n  \"colSpacingMeters\": "
            << settings.size << "\n}";
    }
    return out.str();
}

bool CalibrationTarget::value(double x, double y, float &grey) const {
    if (!(x >= lower.x() && x < upper.x() && y >= lower.y() && y < upper.y())) return false;
    if (settings.turned) {
        // The board is symmetric about its centre: the turned print fills it alike.
        x = lower.x() + upper.x() - x;
        y = lower.y() + upper.y() - y;
    }
    const double s = settings.size;
    grey = 255.0f;
    if (settings.kind == TargetKind::checkerboard) {
        // Square (i, j) spans [j s, (j + 1) s] x [i s, (i + 1) s] for i in
        // [-1, rows - 1], j in [-1, cols - 1]; black where i + j is even, so
        // the square beyond corner 0 is black and the board is not symmetric
        // under a half turn when rows + cols is odd.
        const int i = static_cast<int>(std::floor(y / s));
        const int j = static_cast<int>(std::floor(x / s));
        if (i >= -1 && i < settings.rows && j >= -1 && j < settings.cols && ((i + j) & 1) == 0) grey = 0.0f;
        return true;
    }
    const double step = s * (1 + settings.spacing);
    // Tag (tx, ty) spans [tx step, tx step + s] each way, after a gap of
    // step - s. The gaps are white but for a black square at every crossing
    // of two gaps, touching the tag corners around it diagonally, so that
    // every tag corner is a saddle point as on a checkerboard (as printed
    // AprilTag grids have them).
    const double gap = step - s;
    const int tx = static_cast<int>(std::floor((x + gap) / step));
    const int ty = static_cast<int>(std::floor((y + gap) / step));
    const double lx = x - tx * step, ly = y - ty * step; // negative inside the gap before the tag
    if (lx < 0 || ly < 0) {
        if (lx < 0 && ly < 0 && tx >= 0 && ty >= 0 && tx <= settings.cols && ty <= settings.rows) grey = 0.0f;
        return true;
    }
    if (tx < 0 || ty < 0 || tx >= settings.cols || ty >= settings.rows) return true;
    const double cell = s / TAG_BLACK_CELLS;
    const int column = std::min(TAG_BLACK_CELLS - 1, static_cast<int>(lx / cell));
    // Code image rows run down the printed tag; pattern y runs up it.
    const int row = TAG_BLACK_CELLS - 1 - std::min(TAG_BLACK_CELLS - 1, static_cast<int>(ly / cell));
    const std::vector<std::uint8_t> &code = tagImages[static_cast<std::size_t>(ty * settings.cols + tx)];
    grey = code[static_cast<std::size_t>((row + 1) * TAG_CELLS + column + 1)];
    return true;
}

void CalibrationTarget::place(const Eigen::Matrix3d &patternToWorld, const Eigen::Vector3d &origin) {
    toWorld = patternToWorld;
    worldOrigin = origin;
}

bool CalibrationTarget::intersect(const double centre[3], const double direction[3], double &t, float &grey) const {
    // In the pattern frame: c' = Rᵀ (c − o), d' = Rᵀ d; the face is z = 0,
    // seen from the side `facing` gives.
    double c[3], d[3];
    for (int a = 0; a < 3; ++a) {
        c[a] = 0;
        d[a] = 0;
        for (int b = 0; b < 3; ++b) {
            c[a] += toWorld(b, a) * (centre[b] - worldOrigin(b));
            d[a] += toWorld(b, a) * direction[b];
        }
    }
    const double side = facing();
    if (!(side * c[2] > 0 && side * d[2] < 0)) return false;
    t = -c[2] / d[2];
    return value(c[0] + t * d[0], c[1] + t * d[1], grey);
}

} // namespace test
} // namespace kelvaro
