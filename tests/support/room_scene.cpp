#include "support/room_scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <opencv2/core/utility.hpp>

#include "support/texture.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace test {
namespace {

// The sanitizer script sets KELVARO_OPENCV_THREADS=0 under ThreadSanitizer:
// OpenCV's worker threads are not instrumented and their reads of the
// renderer's stack look like races. Applied before every render, because a
// `Vio` built meanwhile sets its own thread count.
void applyOpenCvThreadsFromEnvironment() {
    if (const char *threads = std::getenv("KELVARO_OPENCV_THREADS")) cv::setNumThreads(std::atoi(threads));
}

// The two axes a face's texture spans: columns along the first, rows along the second.
inline void faceAxes(int axis, int &u, int &v) {
    u = axis == 0 ? 1 : 0;
    v = axis == 2 ? 1 : 2;
}

inline float bilinear(const cv::Mat &texture, double x, double y) {
    // Clamp to the texture; faces extend a texel past the room on each side.
    const double maxX = texture.cols - 1.001;
    const double maxY = texture.rows - 1.001;
    x = x < 0 ? 0 : (x > maxX ? maxX : x);
    y = y < 0 ? 0 : (y > maxY ? maxY : y);
    const int x0 = static_cast<int>(x);
    const int y0 = static_cast<int>(y);
    const float fx = static_cast<float>(x - x0);
    const float fy = static_cast<float>(y - y0);
    const float *row0 = texture.ptr<float>(y0) + x0;
    const float *row1 = texture.ptr<float>(y0 + 1) + x0;
    const float top = row0[0] + fx * (row0[1] - row0[0]);
    const float bottom = row1[0] + fx * (row1[1] - row1[0]);
    return top + fy * (bottom - top);
}

// Distance factor t > 0 of the first solid the ray c + t d meets from
// outside, with its colour; false when it meets none closer than `t`.
bool hitSolids(const RoomSettings &config, const double c[3], const double d[3], double &t,
    std::array<unsigned char, 3> &color) {
    bool found = false;
    for (const SolidBox &box : config.boxes) {
        // Slab test: the entry point of the ray into the box.
        double enter = 0, leave = std::numeric_limits<double>::infinity();
        bool miss = false;
        for (int a = 0; a < 3 && !miss; ++a) {
            if (d[a] == 0) {
                miss = c[a] < box.minCorner(a) || c[a] > box.maxCorner(a);
                continue;
            }
            double t0 = (box.minCorner(a) - c[a]) / d[a], t1 = (box.maxCorner(a) - c[a]) / d[a];
            if (t0 > t1) std::swap(t0, t1);
            enter = std::max(enter, t0);
            leave = std::min(leave, t1);
            miss = enter > leave;
        }
        if (!miss && enter > 0 && enter < t) {
            t = enter;
            color = box.color;
            found = true;
        }
    }
    for (const SolidSphere &sphere : config.spheres) {
        double oc[3], b = 0, dd = 0, cc = 0;
        for (int a = 0; a < 3; ++a) {
            oc[a] = c[a] - sphere.centre(a);
            b += oc[a] * d[a];
            dd += d[a] * d[a];
            cc += oc[a] * oc[a];
        }
        const double disc = b * b - dd * (cc - sphere.radius * sphere.radius);
        if (disc < 0) continue;
        const double ts = (-b - std::sqrt(disc)) / dd;
        if (ts > 0 && ts < t) {
            t = ts;
            color = sphere.color;
            found = true;
        }
    }
    return found;
}

float luminance(const std::array<unsigned char, 3> &rgb) { return 0.299f * rgb[0] + 0.587f * rgb[1] + 0.114f * rgb[2]; }

} // namespace

bool TexturedQuad::intersect(const double origin[3], const double direction[3], double &t, float &grey) const {
    // In the quad frame: c' = Rᵀ (c − centre), d' = Rᵀ d; the print is z = 0,
    // its front faces −z.
    const Eigen::Vector3d c = toWorld.transpose() * (Eigen::Map<const Eigen::Vector3d>(origin) - centre);
    const Eigen::Vector3d d = toWorld.transpose() * Eigen::Map<const Eigen::Vector3d>(direction);
    if (!(c[2] < 0 && d[2] > 0) || image.empty()) return false;
    t = -c[2] / d[2];
    const double u = (c[0] + t * d[0]) / width + 0.5, v = (c[1] + t * d[1]) / height + 0.5;
    if (!(u >= 0 && u < 1 && v >= 0 && v < 1)) return false;
    const int column = std::min(image.cols - 1, static_cast<int>(u * image.cols));
    const int row = std::min(image.rows - 1, static_cast<int>(v * image.rows));
    grey = image.at<unsigned char>(row, column);
    return true;
}

namespace {

// Nearest entry t > 0 of the ray origin + t d into one of the boxes when it
// comes before `t`: t, the axis of the entered face and `entered` (when
// given) are replaced.
void hitBoxes(const std::vector<RoomBox, Eigen::aligned_allocator<RoomBox>> &boxes, const double origin[3],
    const double d[3], double &t, int &axis, const RoomBox **entered = nullptr) {
    for (const RoomBox &box : boxes) {
        double near = -std::numeric_limits<double>::infinity();
        double far = std::numeric_limits<double>::infinity();
        int nearAxis = -1;
        bool missed = false;
        for (int a = 0; a < 3 && !missed; ++a) {
            if (d[a] == 0) {
                missed = origin[a] < box.minCorner(a) || origin[a] > box.maxCorner(a);
                continue;
            }
            double t0 = (box.minCorner(a) - origin[a]) / d[a];
            double t1 = (box.maxCorner(a) - origin[a]) / d[a];
            if (t0 > t1) std::swap(t0, t1);
            if (t0 > near) {
                near = t0;
                nearAxis = a;
            }
            far = std::min(far, t1);
            missed = near > far;
        }
        if (!missed && nearAxis >= 0 && near > 0 && near < t) {
            t = near;
            axis = nearAxis;
            if (entered) *entered = &box;
        }
    }
}

} // namespace

RoomScene::RoomScene(const RoomSettings &settings) : config(settings) {
    const Eigen::Vector3d extent = config.maxCorner - config.minCorner;
    KELVARO_ASSERT((extent.array() > 0).all() && config.texelSize > 0 && config.supersampling >= 1, 95041);
    for (int face = 0; face < 6; ++face) {
        int u, v;
        faceAxes(face / 2, u, v);
        const int cols = static_cast<int>(std::ceil(extent(u) / config.texelSize)) + 3;
        const int rows = static_cast<int>(std::ceil(extent(v) / config.texelSize)) + 3;
        KELVARO_ASSERT(static_cast<double>(cols) * rows < 1e8, 95042);
        const unsigned seed = config.seed * 16u + static_cast<unsigned>(face);
        textures[static_cast<std::size_t>(face)] = config.texture == RoomTexture::sharp
            ? makeSharpTexture(cols, rows, seed)
            : makeLayeredTexture(cols, rows, seed);
    }
}

bool RoomScene::contains(const Eigen::Vector3d &point, double margin) const {
    return ((point.array() - config.minCorner.array()) > margin).all()
        && ((config.maxCorner.array() - point.array()) > margin).all();
}

bool RoomScene::intersect(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction, double &t, int &face) const {
    t = std::numeric_limits<double>::infinity();
    face = -1;
    for (int a = 0; a < 3; ++a) {
        const double d = direction(a);
        if (d == 0) continue;
        const double plane = d > 0 ? config.maxCorner(a) : config.minCorner(a);
        const double ta = (plane - origin(a)) / d;
        if (ta > 0 && ta < t) {
            t = ta;
            face = 2 * a + (d > 0 ? 1 : 0);
        }
    }
    if (!config.texturedBoxes.empty()) {
        int axis = face >= 0 ? face / 2 : -1;
        hitBoxes(config.texturedBoxes, origin.data(), direction.data(), t, axis);
        if (axis >= 0) face = 2 * axis + (direction(axis) > 0 ? 1 : 0);
    }
    return face >= 0;
}

void RoomScene::depthPoints(const PinholeIntrinsics &intrinsics, const Eigen::Matrix3d &cameraToWorld,
    const Eigen::Vector3d &centre, double maxDistance, std::vector<Eigen::Vector3f> &points,
    std::vector<Eigen::Vector3f> &normals) const {
    points.clear();
    normals.clear();
    for (int y = 0; y < intrinsics.height; ++y) {
        for (int x = 0; x < intrinsics.width; ++x) {
            const Eigen::Vector3d ray((x - intrinsics.principalPointX) / intrinsics.focalLength,
                (y - intrinsics.principalPointY) / intrinsics.focalLength, 1.0);
            double t;
            int face;
            if (!intersect(centre, cameraToWorld * ray, t, face) || t * ray.norm() > maxDistance) continue;
            // Face 2a lies at the minimum of axis a and faces +a; 2a + 1 faces -a.
            Eigen::Vector3d normal = Eigen::Vector3d::Zero();
            normal(face / 2) = face % 2 == 0 ? 1.0 : -1.0;
            points.push_back((t * ray).cast<float>());
            normals.push_back((cameraToWorld.transpose() * normal).cast<float>());
        }
    }
}

double RoomScene::surfaceValue(int face, const Eigen::Vector3d &point) const {
    KELVARO_ASSERT(face >= 0 && face < 6, 95043);
    int u, v;
    faceAxes(face / 2, u, v);
    // Texel 1 sits on the room's corner, so that clamping never reaches inside.
    const double x = (point(u) - config.minCorner(u)) / config.texelSize + 1.0;
    const double y = (point(v) - config.minCorner(v)) / config.texelSize + 1.0;
    return bilinear(textures[static_cast<std::size_t>(face)], x, y);
}

namespace {

// Casts world rays from one camera centre to the room's walls and samples
// their textures: the part both renderers share.
class WallCaster {
public:
    WallCaster(const RoomSettings &config, const std::array<cv::Mat, 6> &textures, const Eigen::Vector3d &centre)
        : config(config), textures(textures), target(config.target.get()), quads(config.quads),
          boxes(config.texturedBoxes), inverseTexel(1.0 / config.texelSize) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = config.minCorner(a);
            hi[a] = config.maxCorner(a);
            c[a] = centre(a);
        }
    }

    // Distance factor t and axis of the first wall or box face the ray d
    // meets (`box`, when given, the box or null for a wall); false when it
    // meets none.
    bool hit(const double d[3], double &t, int &axis, const RoomBox **box = nullptr) const {
        t = std::numeric_limits<double>::infinity();
        axis = -1;
        for (int a = 0; a < 3; ++a) {
            if (d[a] == 0) continue;
            const double ta = ((d[a] > 0 ? hi[a] : lo[a]) - c[a]) / d[a];
            if (ta > 0 && ta < t) {
                t = ta;
                axis = a;
            }
        }
        if (box) *box = nullptr;
        hitBoxes(boxes, c, d, t, axis, box);
        return axis >= 0;
    }

    static int face(const double d[3], int axis) { return 2 * axis + (d[axis] > 0 ? 1 : 0); }

    // The texture value where the ray d meets the wall or box found by `hit`.
    float sample(const double d[3], double t, int axis, const RoomBox *box) const {
        int u, v;
        faceAxes(axis, u, v);
        double pu = c[u] + t * d[u], pv = c[v] + t * d[v];
        if (box && !box->textureShift.isZero(0)) {
            pu = wrap(pu + box->textureShift(u), u);
            pv = wrap(pv + box->textureShift(v), v);
        }
        const double tu = (pu - lo[u]) * inverseTexel + 1.0;
        const double tv = (pv - lo[v]) * inverseTexel + 1.0;
        return bilinear(textures[static_cast<std::size_t>(face(d, axis))], tu, tv);
    }

    // A coordinate along axis a brought back into the room's extent.
    double wrap(double x, int a) const {
        const double extent = hi[a] - lo[a];
        const double r = std::fmod(x - lo[a], extent);
        return lo[a] + (r < 0 ? r + extent : r);
    }

    // The grey level the ray d sees: the nearest of the solids, the
    // calibration board and the pictures when it meets one before the walls,
    // else the wall texture; false when it meets nothing. `t` is the distance
    // factor of what it meets, `axis` -1 for the board or a picture, -2 for a
    // solid. `rgb` gets the colour of a colour render.
    bool see(const double d[3], double &t, int &axis, float &grey, std::array<unsigned char, 3> *rgb = nullptr) const {
        if (!seeWallsAndPrints(d, t, axis, grey)) t = std::numeric_limits<double>::infinity();
        std::array<unsigned char, 3> solid{};
        if (hitSolids(config, c, d, t, solid)) {
            axis = -2;
            grey = luminance(solid);
            if (rgb) *rgb = solid;
            return true;
        }
        if (t == std::numeric_limits<double>::infinity()) return false;
        if (rgb) {
            const unsigned char g = WallCaster::grey(grey, 1.0f);
            *rgb = {g, g, g};
            if (axis >= 0 && config.faceColors.size() == 6) *rgb = config.faceColors[static_cast<std::size_t>(face(d, axis))];
        }
        return true;
    }

    // The same without the solids.
    bool seeWallsAndPrints(const double d[3], double &t, int &axis, float &grey) const {
        const RoomBox *box = nullptr;
        const bool wall = hit(d, t, axis, &box);
        bool front = false;
        double tb;
        float value;
        if (target && target->intersect(c, d, tb, value) && (!wall || tb < t)) {
            t = tb;
            grey = value;
            front = true;
        }
        for (const TexturedQuad &quad : quads) {
            if (quad.intersect(c, d, tb, value) && ((!wall && !front) || tb < t)) {
                t = tb;
                grey = value;
                front = true;
            }
        }
        if (front) {
            axis = -1;
            return true;
        }
        if (!wall) return false;
        grey = sample(d, t, axis, box);
        return true;
    }

    // The mean of the samples as an 8-bit grey level, rounded and clamped.
    static unsigned char grey(float sum, float sampleWeight) {
        const float value = sum * sampleWeight + 0.5f;
        return static_cast<unsigned char>(value < 0 ? 0 : (value > 255 ? 255 : value));
    }

private:
    const RoomSettings &config;
    const std::array<cv::Mat, 6> &textures;
    const CalibrationTarget *target;
    const std::vector<TexturedQuad, Eigen::aligned_allocator<TexturedQuad>> &quads;
    const std::vector<RoomBox, Eigen::aligned_allocator<RoomBox>> &boxes;
    double lo[3], hi[3], c[3];
    double inverseTexel;
};

// The rays of a pinhole camera: pixel (x, y) looks along base + x·dx + y·dy
// (camera-frame z component 1), each pixel supersampled s x s times.
struct PinholeRayGrid {
    PinholeRayGrid(const PinholeIntrinsics &intrinsics, const Eigen::Matrix3d &cameraToWorld, int s)
        : intrinsics(intrinsics), s(s), sampleWeight(1.0f / static_cast<float>(s * s)) {
        const double inverseFocal = 1.0 / intrinsics.focalLength;
        dx = cameraToWorld.col(0) * inverseFocal;
        dy = cameraToWorld.col(1) * inverseFocal;
        base = cameraToWorld.col(2) - intrinsics.principalPointX * dx - intrinsics.principalPointY * dy;
    }

    void ray(double px, double py, double d[3]) const {
        for (int a = 0; a < 3; ++a) d[a] = base(a) + px * dx(a) + py * dy(a);
    }

    template <class F> void forEachSampleRay(int x, int y, F &&f) const {
        for (int sy = 0; sy < s; ++sy) {
            const double py = y + (sy + 0.5) / s - 0.5;
            for (int sx = 0; sx < s; ++sx) {
                double d[3];
                ray(x + (sx + 0.5) / s - 0.5, py, d);
                f(d);
            }
        }
    }

    // pixel(x, y) for every pixel, rows in parallel.
    template <class F> void forEachPixel(F &&pixel) const {
        applyOpenCvThreadsFromEnvironment();
        cv::parallel_for_(cv::Range(0, intrinsics.height), [&](const cv::Range &rows) {
            for (int y = rows.start; y < rows.end; ++y) {
                for (int x = 0; x < intrinsics.width; ++x) pixel(x, y);
            }
        });
    }

    const PinholeIntrinsics &intrinsics;
    const int s;
    const float sampleWeight;
    Eigen::Vector3d dx, dy, base;
};

} // namespace

cv::Mat RoomScene::render(const PinholeIntrinsics &intrinsics, const Eigen::Matrix3d &cameraToWorld,
    const Eigen::Vector3d &centre) const {
    KELVARO_ASSERT(intrinsics.width > 0 && intrinsics.height > 0 && intrinsics.focalLength > 0, 95044);
    cv::Mat image(intrinsics.height, intrinsics.width, CV_8UC1);
    const PinholeRayGrid grid(intrinsics, cameraToWorld, config.supersampling);
    const WallCaster walls(config, textures, centre);
    grid.forEachPixel([&](int x, int y) {
        float sum = 0;
        grid.forEachSampleRay(x, y, [&](const double d[3]) {
            double t;
            int axis;
            float grey;
            if (walls.see(d, t, axis, grey)) sum += grey;
        });
        image.ptr<unsigned char>(y)[x] = WallCaster::grey(sum, grid.sampleWeight);
    });
    return image;
}

cv::Mat RoomScene::renderRays(const CameraRays &rays, const Eigen::Matrix3d &cameraToWorld,
    const Eigen::Vector3d &centre, cv::Mat *depth, cv::Mat *faces) const {
    const int width = rays.width, height = rays.height, n = rays.samples * rays.samples;
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    KELVARO_ASSERT(width > 0 && height > 0 && n >= 1 && rays.sampleRays.size() == pixels * static_cast<std::size_t>(n)
            && rays.centreRays.size() == pixels,
        95045);
    cv::Mat image(height, width, CV_8UC1);
    if (depth) depth->create(height, width, CV_32FC1);
    if (faces) faces->create(height, width, CV_8SC1);
    const Eigen::Matrix3f R = cameraToWorld.cast<float>();
    const WallCaster walls(config, textures, centre);
    const float sampleWeight = 1.0f / static_cast<float>(n);

    // The world ray d of a camera ray and what it sees (axis -1: the
    // calibration board); false for the zero ray.
    const auto hit = [&](const Eigen::Vector3f &cameraRay, double d[3], double &t, int &axis, float &grey) {
        if (cameraRay.isZero()) return false;
        const Eigen::Vector3f w = R * cameraRay;
        for (int a = 0; a < 3; ++a) d[a] = w(a);
        return walls.see(d, t, axis, grey);
    };

    applyOpenCvThreadsFromEnvironment();
    cv::parallel_for_(cv::Range(0, height), [&](const cv::Range &rowRange) {
        for (int y = rowRange.start; y < rowRange.end; ++y) {
            unsigned char *out = image.ptr<unsigned char>(y);
            for (int x = 0; x < width; ++x) {
                const std::size_t pixel = static_cast<std::size_t>(y) * width + x;
                const Eigen::Vector3f *samples = &rays.sampleRays[pixel * static_cast<std::size_t>(n)];
                float sum = 0;
                for (int s = 0; s < n; ++s) {
                    double d[3], t;
                    int axis;
                    float grey;
                    if (hit(samples[s], d, t, axis, grey)) sum += grey;
                }
                out[x] = WallCaster::grey(sum, sampleWeight);
                if (!depth && !faces) continue;
                double d[3], t = 0;
                int axis = -1;
                float grey;
                const Eigen::Vector3f &centreRay = rays.centreRays[pixel];
                const bool found = hit(centreRay, d, t, axis, grey);
                // The world ray is the rotated unit camera ray, so t is the
                // distance and t times the ray's z the depth along the axis.
                if (depth) depth->at<float>(y, x) = found ? static_cast<float>(t * centreRay.z()) : 0.0f;
                if (faces) {
                    faces->at<signed char>(y, x) =
                        static_cast<signed char>(found && axis >= 0 ? WallCaster::face(d, axis) : -1);
                }
            }
        }
    });
    return image;
}

cv::Mat RoomScene::renderColor(const PinholeIntrinsics &intrinsics, const Eigen::Matrix3d &cameraToWorld,
    const Eigen::Vector3d &centre, cv::Mat *depth) const {
    KELVARO_ASSERT(intrinsics.width > 0 && intrinsics.height > 0 && intrinsics.focalLength > 0, 95046);
    cv::Mat image(intrinsics.height, intrinsics.width, CV_8UC3);
    if (depth) depth->create(intrinsics.height, intrinsics.width, CV_32FC1);
    const PinholeRayGrid grid(intrinsics, cameraToWorld, config.supersampling);
    const WallCaster walls(config, textures, centre);
    grid.forEachPixel([&](int x, int y) {
        float sum[3] = {0, 0, 0};
        double t;
        int axis;
        float grey;
        grid.forEachSampleRay(x, y, [&](const double d[3]) {
            std::array<unsigned char, 3> rgb{};
            if (!walls.see(d, t, axis, grey, &rgb)) return;
            for (int a = 0; a < 3; ++a) sum[a] += rgb[static_cast<std::size_t>(a)];
        });
        cv::Vec3b &out = image.at<cv::Vec3b>(y, x);
        for (int a = 0; a < 3; ++a) out[a] = WallCaster::grey(sum[a], grid.sampleWeight);
        if (!depth) return;
        // The ray's z component is 1 in the camera frame, so t is the depth.
        double d[3];
        grid.ray(x, y, d);
        depth->at<float>(y, x) = walls.see(d, t, axis, grey) ? static_cast<float>(t) : 0.0f;
    });
    return image;
}

void furnishRoom(RoomSettings &room) {
    room.texture = RoomTexture::sharp;
    struct Furniture {
        double x0, y0, z0, x1, y1, z1;
    };
    // Pairs in one direction from the middle (a near low box before a far
    // tall one) hide each other; pillars cut the view of the walls.
    const Furniture pieces[] = {
        {1.4, -0.6, 0.0, 2.0, 0.4, 0.75},    // table
        {2.3, -1.2, 0.0, 2.8, -0.2, 2.0},    // cabinet behind it
        {1.6, 1.0, 0.0, 1.9, 1.3, 3.0},      // pillar
        {2.6, 0.8, 1.4, 2.95, 2.0, 1.7},     // wall shelf
        {-2.8, -1.5, 0.0, -2.4, 0.5, 1.8},   // shelf
        {-1.9, -0.8, 0.0, -1.4, -0.2, 0.6},  // crate before it
        {-1.8, -0.7, 0.6, -1.5, -0.4, 0.9},  // box on the crate
        {-0.8, 1.5, 0.0, 0.6, 2.1, 0.8},     // desk
        {-0.2, 2.4, 0.0, 1.2, 2.8, 1.6},     // cabinet behind it
        {-1.4, -1.9, 0.0, -1.1, -1.6, 3.0},  // pillar
        {0.3, -2.0, 0.0, 1.2, -1.4, 0.5},    // low box
        {0.0, -2.8, 0.0, 0.8, -2.4, 2.2},    // tall box behind it
    };
    const Eigen::Vector3d middle = 0.5 * (room.minCorner + room.maxCorner);
    Eigen::Vector3d shift(0.37, 0.83, 0.29);
    for (const Furniture &f : pieces) {
        RoomBox box;
        box.minCorner = middle + Eigen::Vector3d(f.x0, f.y0, f.z0 - 1.5);
        box.maxCorner = middle + Eigen::Vector3d(f.x1, f.y1, f.z1 - 1.5);
        box.minCorner.z() = std::max(box.minCorner.z(), room.minCorner.z());
        box.maxCorner.z() = std::min(box.maxCorner.z(), room.maxCorner.z());
        box.textureShift = shift;
        shift += Eigen::Vector3d(0.71, 1.13, 0.47);
        room.texturedBoxes.push_back(box);
    }
}

double RoomScene::surfaceDistance(const Eigen::Vector3d &point, Eigen::Vector3d *color) const {
    double best = std::numeric_limits<double>::infinity();
    const auto take = [&](double distance, const Eigen::Vector3d &rgb) {
        if (distance < best) {
            best = distance;
            if (color) *color = rgb;
        }
    };
    for (int a = 0; a < 3; ++a) {
        for (int side = 0; side < 2; ++side) {
            const int face = 2 * a + side;
            Eigen::Vector3d rgb = Eigen::Vector3d::Constant(128.0);
            if (config.faceColors.size() == 6) {
                const auto &c = config.faceColors[static_cast<std::size_t>(face)];
                rgb = Eigen::Vector3d(c[0], c[1], c[2]);
            }
            take(std::fabs(point(a) - (side == 0 ? config.minCorner(a) : config.maxCorner(a))), rgb);
        }
    }
    for (const SolidBox &box : config.boxes) {
        // Distance to the box surface, inside or outside.
        const Eigen::Vector3d below = box.minCorner - point, above = point - box.maxCorner;
        const Eigen::Vector3d outside = below.cwiseMax(above).cwiseMax(0.0);
        const double inside = std::min(0.0, below.cwiseMax(above).maxCoeff());
        take(outside.norm() + std::fabs(inside), Eigen::Vector3d(box.color[0], box.color[1], box.color[2]));
    }
    for (const SolidSphere &sphere : config.spheres) {
        take(std::fabs((point - sphere.centre).norm() - sphere.radius),
            Eigen::Vector3d(sphere.color[0], sphere.color[1], sphere.color[2]));
    }
    return best;
}

} // namespace test
} // namespace kelvaro
