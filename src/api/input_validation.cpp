/*
 * Checks values handed in by the user before they reach the odometry, reporting a failure through
 * throwBounded with the caller's label. The checkFinite overloads break vectors, coordinates and
 * matrices down to scalar tests. checkGlobalPose chains the finiteness, range and covariance
 * checks, in an order that matters because range comparisons let NaN through.
 */
#include "api/input_validation.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include <Eigen/Cholesky>

#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/format_string.hpp"

namespace kelvaro {
namespace api {

// A bound of zero or less turns the magnitude test off and leaves the finiteness test. A value
// equal to the bound passes.
void checkFinite(const char *label, double value, double bound) {
    if (!std::isfinite(value)) throwBounded("Got non-finite floating point input `%g` (%s).", value, label);
    if (bound > 0 && std::abs(value) > bound) {
        throwBounded("Got unexpectedly large floating point input `%g` (%s).", value, label);
    }
}

void checkFinite(const char *label, float value, double bound) {
    if (!std::isfinite(value)) {
        throwBounded("Got non-finite floating point input `%g` (%s).", static_cast<double>(value), label);
    }
    // The bound is narrowed to float so that both sides round alike. With a bound of 0.1, the
    // float 0.1f is slightly larger than the double 0.1 and would otherwise be rejected.
    if (bound > 0 && std::abs(value) > static_cast<float>(bound)) {
        throwBounded("Got unexpectedly large floating point input `%g` (%s).", static_cast<double>(value), label);
    }
}

void checkFinite(const char *label, const Vector3d &value, double bound) {
    checkFinite(label, value.x, bound);
    checkFinite(label, value.y, bound);
    checkFinite(label, value.z, bound);
}

// One bound serves degrees and metres alike here; the real limits of each coordinate are tested in
// checkWgs.
void checkFinite(const char *label, const WgsCoordinates &value, double bound) {
    checkFinite(label, value.latitude, bound);
    checkFinite(label, value.longitude, bound);
    checkFinite(label, value.altitude, bound);
}

void checkFinite(const char *label, const std::array<std::array<double, 3>, 3> &value, double bound) {
    for (const auto &row : value) {
        for (double v : row) checkFinite(label, v, bound);
    }
}

// Entries are printed with one decimal, so a small variance such as 0.01 appears as 0.0 in the
// error text.
std::string matrix3dToString(const Eigen::Matrix3d &m) {
    return util::formatString("[[%.1f, %.1f, %.1f], [%.1f, %.1f, %.1f], [%.1f, %.1f, %.1f]]", m(0, 0), m(0, 1),
        m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2));
}

void checkCovariance(const char *label, const Eigen::Matrix3d &m) {
    const double determinant = m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1))
        - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) + m(0, 2) * (m(1, 0) * m(2, 1) - m(2, 0) * m(1, 1));
    // The negated comparison also rejects a NaN determinant.
    if (!(determinant > 0)) {
        throwBounded("Got invalid covariance matrix %s (zero or negative determinant) (%s).",
            matrix3dToString(m).c_str(), label);
    }
    const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto &pair : pairs) {
        const double a = m(pair[0], pair[1]);
        const double b = m(pair[1], pair[0]);
        // The tolerance grows with the entries: a pair near 200 may differ by 2e-4, while a pair
        // no larger than 1 may differ by 1e-6.
        const double tolerance = 1e-6 * std::max(1.0, std::max(a, b));
        if (std::abs(a - b) > tolerance) {
            throwBounded("Got invalid covariance matrix %s (not symmetric: abs(%f - %f) > %f) (%s).",
                matrix3dToString(m).c_str(), a, b, tolerance, label);
        }
    }
    // A positive determinant also holds with two negative eigenvalues; such a
    // matrix is no covariance and would corrupt the filter.
    const Eigen::LLT<Eigen::Matrix3d> cholesky(m);
    // The diagonal matrix (-1, -1, 1) has determinant 1 and is symmetric, and is stopped only
    // here. The factorization reads just the lower triangle, so it relies on the symmetry test
    // above.
    if (cholesky.info() != Eigen::Success) {
        throwBounded("Got invalid covariance matrix %s (not positive definite) (%s).", matrix3dToString(m).c_str(),
            label);
    }
}

namespace {

// Coordinates outside the globe (or a height no device reaches) are no fix:
// they would throw the whole estimate off, or its float arithmetic.
constexpr double MAX_WGS_ALTITUDE = 1e6; // metres

// Expects finite values, since NaN makes each of these comparisons false. The limits themselves
// are accepted, and longitude may follow either the -180 to 180 or the 0 to 360 convention.
void checkWgs(const char *label, const WgsCoordinates &c) {
    if (std::abs(c.latitude) > 90.0) throwBounded("%s: latitude %g is outside [-90, 90] degrees", label, c.latitude);
    if (std::abs(c.longitude) > 360.0) {
        throwBounded("%s: longitude %g is outside [-360, 360] degrees", label, c.longitude);
    }
    if (std::abs(c.altitude) > MAX_WGS_ALTITUDE) {
        throwBounded("%s: altitude %g m is beyond %g m", label, c.altitude, MAX_WGS_ALTITUDE);
    }
}

} // namespace

// Finiteness is settled for every number first, so that the range and covariance tests after it
// can compare safely. The orientation is tested for finiteness alone; its length is the subject of
// isUnitQuaternion.
void checkGlobalPose(const char *label, const InputGlobalPose &pose) {
    checkFinite(label, pose.time, maxInputMagnitude);
    checkFinite(label, pose.coordinates, maxInputMagnitude);
    checkFinite(label, pose.orientation.x, maxInputMagnitude);
    checkFinite(label, pose.orientation.y, maxInputMagnitude);
    checkFinite(label, pose.orientation.z, maxInputMagnitude);
    checkFinite(label, pose.orientation.w, maxInputMagnitude);
    checkFinite(label, pose.covariance, maxInputMagnitude);
    checkFinite(label, pose.orientationVariance, maxInputMagnitude);
    checkWgs(label, pose.coordinates);
    if (pose.kind < 0 || pose.kind > 2) {
        throwBounded("%s: unknown kind %d (0 GNSS, 1 external pose, 2 ground truth)", label, static_cast<int>(pose.kind));
    }
    checkCovariance(label, matrix3dFromRows(pose.covariance));
}

// The norm is written on failure too, so a caller can report it. The quaternion is not normalized
// here: a norm of 1.0005 passes as it is, 1.002 fails.
bool isUnitQuaternion(double x, double y, double z, double w, double &norm) {
    norm = std::sqrt(x * x + y * y + z * z + w * w);
    return std::isfinite(norm) && std::abs(norm - 1.0) < 0.001;
}

std::string colorFormatName(ColorFormat colorFormat) {
    switch (colorFormat) {
    case ColorFormat::NONE: return "NONE";
    case ColorFormat::GRAY: return "GRAY";
    case ColorFormat::RGB: return "RGB";
    case ColorFormat::RGBA: return "RGBA";
    case ColorFormat::BGR: return "BGR";
    case ColorFormat::BGRA: return "BGRA";
    case ColorFormat::GRAY16: return "GRAY16";
    case ColorFormat::GRAY32F: return "GRAY32F";
    case ColorFormat::H264: return "H264";
    case ColorFormat::YUYV: return "YUYV";
    }
    // Reached by a number cast to the enum that matches no enumerator; printing it keeps the error
    // message usable.
    return std::to_string(static_cast<int>(colorFormat));
}

void checkCameraImage(const char *label, std::size_t frame, int width, int height, ColorFormat colorFormat,
    const void *pixels, bool tracked) {
    int channels = 0;
    util::ChannelDataType dataType = util::ChannelDataType::UINT8;
    // The tracker works on 8-bit images; deeper pixels would stop the odometry
    // only later, on its own thread.
    if (!util::colorFormatLayout(colorFormat, channels, dataType)
        || (tracked && dataType != util::ChannelDataType::UINT8)) {
        throwBounded("%s: color format %s is not supported for camera images (frame %zu); use 8-bit pixels: GRAY, "
                     "RGB, RGBA, BGR, BGRA or YUYV",
            label, colorFormatName(colorFormat).c_str(), frame);
    }
    if (width <= 0 || height <= 0) throwBounded("%s: invalid image size %dx%d", label, width, height);
    if (!pixels) throwBounded("%s: null pixel pointer", label);
}

Eigen::Matrix3d matrix3dFromRows(const std::array<std::array<double, 3>, 3> &rows) {
    Eigen::Matrix3d m;
    for (int i = 0; i < 3; ++i) {
        // Copied element by element because Eigen stores matrices by column by default; mapping
        // the row arrays directly would transpose them.
        for (int j = 0; j < 3; ++j) m(i, j) = rows[i][j];
    }
    return m;
}

} // namespace api
} // namespace kelvaro
