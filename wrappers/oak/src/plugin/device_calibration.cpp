// The device calibration as the estimator's calibration JSON.

#include "plugin/device_calibration.hpp"

#include <cmath>
#include <sstream>

#include "plugin/depthai_operations.hpp"
#include "util/error.hpp"
#include "wrapper_error.hpp"

namespace py = pybind11;

namespace kelvaro {
namespace daiPlugin {
namespace {

// Length of the coefficient list writeDistortion puts in the JSON: a shorter device list is filled
// up with zeros, a longer one is cut.
constexpr std::size_t BROWN_CONRADY_COEFFICIENTS = 14;

Matrix4 identity4() {
    // The braces zero every element, so the loop has just the diagonal left to set.
    Matrix4 m{};
    for (int i = 0; i < 4; ++i) m[i][i] = 1;
    return m;
}

// Takes the upper three rows of a transform. The fixed last row 0, 0, 0, 1 is what lets multiply()
// chain transforms and keep their translations.
Matrix4 rows(std::array<double, 4> a, std::array<double, 4> b, std::array<double, 4> c) {
    return Matrix4{a, b, c, std::array<double, 4>{0, 0, 0, 1}};
}

// The product applies b first and then a: multiply(leftToRight, imuToLeft) goes from the IMU
// through the left camera to the right one. Swapping the arguments gives a different transform.
Matrix4 multiply(const Matrix4 &a, const Matrix4 &b) {
    // Must start at zero, because the loops add into each element.
    Matrix4 c{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) c[i][j] += a[i][k] * b[k][j];
    return c;
}

// (R, t) -> (R^T, -R^T t)
Matrix4 rigidInverse(const Matrix4 &m) {
    // Holds for a rotation with a translation, where the transpose is the inverse. A scaled matrix
    // would come out wrong, so transforms have to pass isRotation before they get here.
    Matrix4 inverse = identity4();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) inverse[i][j] = m[j][i];
    for (int i = 0; i < 3; ++i) {
        inverse[i][3] = 0;
        // m[k][i] walks column i of R, which is row i of R^T. With no rotation and a translation
        // of (0.1, 0, 0), the result is (-0.1, 0, 0).
        for (int k = 0; k < 3; ++k) inverse[i][3] -= m[k][i] * m[k][3];
    }
    return inverse;
}

// One number of a calibration call's result, as a 32-bit float.
float readFloat(const py::handle &item, const char *what) {
    try {
        return item.cast<float>();
    } catch (const py::cast_error &) {
        // Replaces pybind11's own cast error by one that names the calibration call. It does not
        // come back, so the function needs no return after it.
        wrapperErrorf("device calibration: %s holds a value that is not a number", what);
    }
}

// A k x k nested list of numbers read as 32-bit floats into a 4 x 4 matrix
// with the identity around it; extrinsics get their translation (cm) in
// metres. `what` names the calibration call (with its cameras) in errors.
Matrix4 toMatrix4(const py::handle &value, std::size_t k, bool extrinsics, const std::string &what) {
    // For k = 3 the fourth row and column keep their identity values, so intrinsics and
    // rectifications can share Matrix4 and multiply() with the 4 x 4 extrinsics.
    Matrix4 m = identity4();
    // Borrowing does not check the type. The isinstance test on the next line comes first in its
    // condition, so len() is not asked of a value that is no sequence.
    const py::sequence rowsIn = py::reinterpret_borrow<py::sequence>(value);
    if (!py::isinstance<py::sequence>(value) || py::len(rowsIn) != k)
        wrapperErrorf("device calibration: %s did not give a %zu x %zu matrix", what.c_str(), k, k);
    for (std::size_t i = 0; i < k; ++i) {
        py::object row = rowsIn[i];
        if (!py::isinstance<py::sequence>(row) || py::len(row) != k)
            wrapperErrorf("device calibration: %s did not give a %zu x %zu matrix", what.c_str(), k, k);
        for (std::size_t j = 0; j < k; ++j) {
            const double number =
                static_cast<double>(readFloat(py::reinterpret_borrow<py::sequence>(row)[j], what.c_str()));
            // Checked element by element while the row and column are known, and before any
            // arithmetic could spread a NaN over the whole matrix.
            if (!std::isfinite(number)) {
                wrapperErrorf("device calibration: %s holds a non-finite number (row %zu, column %zu: %g)", what.c_str(),
                    i, j, number);
            }
            m[i][j] = number;
        }
    }
    // Just the translation column carries a unit; the rotation is left alone. A stored 7.5 cm
    // becomes 0.075 m, computed in 32-bit floats and then widened.
    if (extrinsics)
        for (int i = 0; i < 3; ++i) m[i][3] = static_cast<double>(static_cast<float>(m[i][3]) * 0.01f);
    return m;
}

// `what` names the call with its camera; a bad number is named with its place.
std::vector<float> toFloats(const py::object &value, const std::string &what) {
    std::vector<float> numbers;
    if (!py::isinstance<py::sequence>(value)) wrapperErrorf("device calibration: %s did not give a list", what.c_str());
    // An empty list passes and gives an empty vector, which writeDistortion later turns into
    // zeros.
    for (const py::handle item : value) {
        const float number = readFloat(item, what.c_str());
        if (!std::isfinite(number)) {
            // Nothing has been appended for the bad item yet, so the vector's size is its
            // zero-based index in the list.
            wrapperErrorf("device calibration: %s holds a non-finite number (coefficient %zu: %g)", what.c_str(),
                numbers.size(), static_cast<double>(number));
        }
        numbers.push_back(number);
    }
    return numbers;
}

// "CAM_A" for a board socket.
std::string socketName(const py::object &socket) {
    // An enum value gives its bare name; an object without that attribute falls back to its string
    // form. The result is used in error texts and not for look-ups.
    if (py::hasattr(socket, "name")) return py::str(socket.attr("name")).cast<std::string>();
    return py::str(socket).cast<std::string>();
}

// A device that was never calibrated, or whose stored calibration is
// damaged, gives zero or absurd values that are still finite numbers: every
// pose computed with them would be wrong, so the session does not start.
// The bounds are those the estimator puts on a camera's focal lengths.
void checkIntrinsics(const Matrix4 &k, ImageSize size, const std::string &call) {
    constexpr double MIN_FOCAL_LENGTH = 1e-3, MAX_FOCAL_LENGTH = 1e7;
    // Both focal lengths are tested. The condition is written as "not within range" so that a NaN,
    // which fails every comparison, would be refused too.
    for (const double f : {k[0][0], k[1][1]}) {
        if (!(f >= MIN_FOCAL_LENGTH && f <= MAX_FOCAL_LENGTH)) {
            wrapperErrorf("device calibration: %s gives the focal length %g; it must be between %g and %g pixels "
                          "(the device's calibration is missing or damaged)",
                call.c_str(), f, MIN_FOCAL_LENGTH, MAX_FOCAL_LENGTH);
        }
    }
    // The optical axis of a camera meets its own image.
    if (!(k[0][2] >= 0 && k[0][2] <= size.width && k[1][2] >= 0 && k[1][2] <= size.height)) {
        // The edges themselves are accepted: in a 1280x800 image the point (1280, 800) passes and
        // (1281, 400) does not.
        wrapperErrorf("device calibration: %s puts the principal point at (%g, %g), outside the %dx%d image (the "
                      "device's calibration is missing or damaged)",
            call.c_str(), k[0][2], k[1][2], size.width, size.height);
    }
}

// The rotation part of a transform. Loose enough for rounded values (the
// estimator normalises those), but a zero, mirrored or scaled matrix is no
// rotation at all.
bool isRotation(const Matrix4 &m, double &determinant) {
    // The determinant is handed back even when the answer is false, because the callers print it
    // in their error.
    determinant = 0;
    for (int j = 0; j < 3; ++j) {
        // Expansion along the first row. Taking the other two columns cyclically (1 2, 2 0, 0 1)
        // builds the alternating signs in, so the three terms are simply added.
        determinant += m[0][j] * (m[1][(j + 1) % 3] * m[2][(j + 2) % 3] - m[1][(j + 2) % 3] * m[2][(j + 1) % 3]);
    }
    double offOrthonormal = 0; // Frobenius norm of R R^T - I
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double product = 0;
            // Dot product of rows i and j: 1 on the diagonal and 0 elsewhere for a true rotation.
            for (int c = 0; c < 3; ++c) product += m[i][c] * m[j][c];
            const double d = product - (i == j ? 1.0 : 0.0);
            offOrthonormal += d * d;
        }
    }
    // Both tests are needed. A mirrored matrix has orthonormal rows but determinant -1. The
    // identity scaled by 0.9 has determinant 0.729, which passes, but each diagonal product is off
    // by 0.19, giving a norm of about 0.33, which does not.
    return determinant > 0.5 && std::sqrt(offOrthonormal) <= 0.25;
}

// The cameras and the IMU of one device sit within this distance of each
// other: a larger translation is a damaged calibration or one in other
// units (the device stores centimetres, the user's matrix is in metres).
constexpr double MAX_DEVICE_METRES = 1.0;

// Length of the translation column, in the unit of the matrix; the callers pass metres.
double translationNorm(const Matrix4 &m) { return std::sqrt(m[0][3] * m[0][3] + m[1][3] * m[1][3] + m[2][3] * m[2][3]); }

// A transform or a rectification read from the device.
void checkRotation(const Matrix4 &m, const std::string &call) {
    // Stays meaningful for the message because isRotation writes it before it decides.
    double determinant = 0;
    if (!isRotation(m, determinant)) {
        wrapperErrorf("device calibration: %s holds no rotation matrix (determinant %g); every pose computed with it "
                      "would be wrong (the device's calibration is missing or damaged)",
            call.c_str(), determinant);
    }
}

// Searching backwards from position 0 can match at the very start and nowhere else, so the rest of
// the text is not scanned.
bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }
bool contains(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

// Compact JSON with numbers as "%g" would write them (the default stream
// notation); every number reaching it is finite.
class JsonWriter {
public:
    // Six significant digits, not six decimals: 0.0104384091 is written as 0.0104384 and 1234.5678
    // as 1234.57.
    JsonWriter() { out.precision(6); }
    void raw(const char *text) { out << text; }
    void key(const char *name) {
        separate();
        out << '"' << name << "\":";
        first = true;
        // Tells separate() that the next thing written is this key's value, which takes no comma.
        // Each key must therefore be followed by exactly one number, text or bracketed value.
        afterKey = true;
    }
    void number(double value) {
        separate();
        out << value;
    }
    // The text goes out without escaping, so it must hold no quotes, backslashes or control
    // characters. The callers here pass fixed model names.
    void text(const char *value) {
        separate();
        out << '"' << value << '"';
    }
    void open(char bracket) {
        separate();
        out << bracket;
        // Has to come after separate(), which clears the flag: the bracket itself may need a comma
        // before it, its first element must not have one.
        first = true;
    }
    void close(char bracket) {
        out << bracket;
        // Whatever follows the closed bracket at the outer level is a further element and needs a
        // comma, even if the bracket was empty.
        first = false;
    }
    // Writes an array of four row arrays, so the translation is the last number of each of the
    // first three rows.
    void matrix(const Matrix4 &m) {
        open('[');
        for (const auto &row : m) {
            open('[');
            for (double v : row) number(v);
            close(']');
        }
        close(']');
    }
    std::string str() const { return out.str(); }

private:
    // Called before each key, value or opening bracket. Opening an object, then key a, number 1,
    // key b, number 2 gives {"a":1,"b":2}: the comma appears before b alone, since a is first and
    // both numbers follow a key.
    void separate() {
        if (afterKey) {
            afterKey = false;
            first = false;
            return;
        }
        if (!first) out << ',';
        first = false;
    }
    std::ostringstream out;
    bool first = true;
    bool afterKey = false;
};

void writeDistortion(JsonWriter &json, const std::vector<float> &coefficients) {
    // Signed long on both sides matches the %ld in the warnings and keeps the comparison between
    // like types.
    const auto count = static_cast<long>(coefficients.size());
    const auto expected = static_cast<long>(BROWN_CONRADY_COEFFICIENTS);
    if (count < expected)
        util::warnf("Expected %ld distortion coefficients, but got %ld. Appending 0s...", expected, count);
    else if (count > expected)
        util::warnf("Expected %ld distortion coefficients, but got %ld. Tracking quality is impaired!", expected, count);
    json.key("model");
    json.text("brown-conrady");
    json.key("distortionCoefficients");
    json.open('[');
    // The list written has a fixed length whatever the device gave: 12 coefficients are followed
    // by two zeros, 16 lose their last two, and an empty list gives 14 zeros.
    for (std::size_t i = 0; i < BROWN_CONRADY_COEFFICIENTS; ++i)
        json.number(i < coefficients.size() ? static_cast<double>(coefficients[i]) : 0.0);
    json.close(']');
}

// Adds fields to an object the caller has already opened. The numbers are in pixels, so k must
// have been read for the same size that is passed here.
void writeIntrinsics(JsonWriter &json, const Matrix4 &k, ImageSize size) {
    json.key("focalLengthX");
    json.number(k[0][0]);
    json.key("focalLengthY");
    json.number(k[1][1]);
    json.key("principalPointX");
    json.number(k[0][2]);
    json.key("principalPointY");
    json.number(k[1][2]);
    json.key("imageWidth");
    json.number(size.width);
    json.key("imageHeight");
    json.number(size.height);
}

// Wraps the device's calibration handler so that values are checked as they are read. Apart from
// socket(), the methods that read from the device need calib to be assigned first.
struct CalibrationReader {
    py::object calib;

    py::object socket(const char *name) const { return depthaiValue(std::string("CameraBoardSocket.") + name); }

    Matrix4 intrinsics(const py::object &socket, ImageSize size) const {
        const std::string call = "getCameraIntrinsics(" + socketName(socket) + ", " + std::to_string(size.width) +
                                 "x" + std::to_string(size.height) + ")";
        // The image size goes along with the request so that the focal lengths and principal point
        // are in pixels of that image; checkIntrinsics then tests them against the same size.
        const Matrix4 k = toMatrix4(calib.attr("getCameraIntrinsics")(socket, size.width, size.height), 3, false, call);
        checkIntrinsics(k, size, call);
        return k;
    }

    // From the camera at `from` to the one at `to`, translation in metres.
    Matrix4 extrinsics(const py::object &from, const py::object &to) const {
        const std::string call = "getCameraExtrinsics(" + socketName(from) + ", " + socketName(to) + ")";
        const Matrix4 m = toMatrix4(calib.attr("getCameraExtrinsics")(from, to), 4, true, call);
        checkRotation(m, call);
        // toMatrix4 has already turned centimetres into metres, so the limit is compared in
        // metres; the message multiplies by 1000 to show millimetres.
        const double distance = translationNorm(m);
        if (!(distance <= MAX_DEVICE_METRES)) {
            wrapperErrorf("device calibration: %s puts the cameras %g mm apart; the cameras of one device are at most "
                          "%g mm apart (the device's calibration is damaged)",
                call.c_str(), distance * 1000, MAX_DEVICE_METRES * 1000);
        }
        return m;
    }

    std::vector<float> distortion(const py::object &socket) const {
        return toFloats(calib.attr("getDistortionCoefficients")(socket),
            "getDistortionCoefficients(" + socketName(socket) + ")");
    }

    // The name serves both as the method to look up and as the label in errors. The result is a
    // pure rotation: its translation column stays zero.
    Matrix4 rectification(const char *call) const {
        const Matrix4 m = toMatrix4(calib.attr(call)(), 3, false, call);
        checkRotation(m, call);
        return m;
    }

    // The transform and the socket are passed separately because they can belong to different
    // cameras: with rectified images the left camera's transform goes with the right camera's
    // intrinsics.
    void cameraEntry(JsonWriter &json, const Matrix4 &imuToCamera, const py::object &socket, ImageSize size,
        const char *model) const {
        json.open('{');
        writeIntrinsics(json, intrinsics(socket, size), size);
        json.key("imuToCamera");
        json.matrix(imuToCamera);
        // Wrapping in std::string compares the characters; == on two char pointers would compare
        // addresses. Distortion is read from the device in this branch alone.
        if (std::string(model) == "brown-conrady") {
            writeDistortion(json, distortion(socket));
        } else {
            json.key("model");
            json.text(model);
        }
        json.close('}');
    }
};

bool hasConnectedCamera(const Configuration &configuration, const py::object &device, const py::object &socket) {
    // On this device the colour camera counts as absent without asking, so the caller takes its
    // identity defaults.
    if (configuration.isRae()) return false;
    // Sockets are compared by their integer value, so the list's entries and the wanted socket
    // need not be the same Python object.
    const long wanted = py::int_(socket).cast<long>();
    for (const py::handle connected : device.attr("getConnectedCameras")())
        if (py::int_(py::reinterpret_borrow<py::object>(connected)).cast<long>() == wanted) return true;
    return false;
}

} // namespace

Matrix4 boardImuToCameraLeft(const std::string &boardName, const Matrix4 &user) {
    // NaN at [3][3] counts as set, so it is refused below rather than
    // silently replaced by the board's transform.
    if (user[3][3] != 0) {
        // Runs before the rotation test so that a NaN is reported as such and not as a bad
        // rotation. The last row is checked too.
        for (const auto &row : user)
            for (double v : row)
                if (!std::isfinite(v)) wrapperError("imuToCameraLeft holds a non-finite number");
        double determinant = 0;
        if (!isRotation(user, determinant)) {
            wrapperErrorf("imuToCameraLeft holds no rotation matrix in its first three rows and columns (determinant "
                          "%g); every pose computed with it would be wrong",
                determinant);
        }
        const double distance = translationNorm(user);
        if (!(distance <= MAX_DEVICE_METRES)) {
            wrapperErrorf("imuToCameraLeft puts the IMU %g m from the left camera; the device's IMU is at most %g m from "
                          "its cameras (the translation is in metres)",
                distance, MAX_DEVICE_METRES);
        }
        return user;
    }
    // Built ahead of the tests because it serves twice: for names starting with BW and as the
    // fallback at the end.
    const Matrix4 bw = rows({0, -1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, 1, 0.0025});
    if (startsWith(boardName, "BW")) return bw;
    if (contains(boardName, "OAK_D_SR") || contains(boardName, "OAK-D-SR"))
        return rows({-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0});
    // Must stay above the next test: a name beginning with DM9095 also begins with DM and would
    // get the other transform.
    if (contains(boardName, "DM9095")) return rows({1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0});
    if (startsWith(boardName, "DM") || startsWith(boardName, "OAK-D-S2"))
        return rows({0, 1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, -1, 0.0025});
    if (startsWith(boardName, "BC"))
        return rows({0.9999125272304522, 0.010438409104181293, -0.008122653691001415, 0.11777870333665189},
            {-0.010417878562420177, 0.999942440616761, 0.002565786361769694, 0.014407768632791938},
            {0.008148968883782777, -0.0024809411055731153, 0.999963718960524, -0.021965572651229604});
    if (startsWith(boardName, "RAE"))
        return rows({-0.026782301252137763, 0.9996169846558838, -0.006970819687709129, 0.021948639715667087},
            {0.49301449762079336, 0.01927471696901628, 0.8698075594184504, -0.024889825829214833},
            {0.8696087703532873, 0.019858732921390454, -0.4933418867797468, -0.049834371192552886});
    // Also reached with an empty name, when the device stores none. The session goes on with the
    // fallback, so this warning is the one sign that the transform may not fit.
    util::warn("unrecoginzed OAK board name '" + boardName +
               "'\nyou may need to manually set IMU-to-camera extrinsics (configuration.imuToCameraLeft)");
    return bw;
}

DeviceCalibration buildCalibrationJson(
    const Configuration &configuration, const Matrix4 &imuToCameraLeft, const py::object &device) {
    DeviceCalibration result;
    CalibrationReader reader;

    const bool rae = configuration.isRae();
    const bool raeBack = rae && configuration.useRaeBackCameras();
    const py::object leftSocket = reader.socket(raeBack ? "CAM_D" : "CAM_B");
    const py::object rightSocket = reader.socket(raeBack ? "CAM_E" : "CAM_C");
    const py::object colorSocket = reader.socket("CAM_A");
    const std::string colorResolutionName = rae ? "720p" : "1080p";
    const bool stereoOrder = rae || configuration.useStereo;

    // Has to precede every reader call below that fetches calibration values. The sockets above
    // need just the depthai module.
    reader.calib = device.attr("readCalibration")();
    const py::object &calib = reader.calib;
    // Read without stereo as well, since the right camera's IMU transform is derived from it.
    const Matrix4 leftToRight = reader.extrinsics(leftSocket, rightSocket);
    // Two cameras in one place see no depth: a stereo session would track
    // with a calibration that cannot be the device's.
    constexpr double MIN_BASELINE_METRES = 0.001;
    const double baseline = translationNorm(leftToRight);
    if (configuration.useStereo && !(baseline >= MIN_BASELINE_METRES)) {
        wrapperErrorf("device calibration: getCameraExtrinsics(%s, %s) puts the stereo cameras %g mm apart; a stereo "
                      "session needs at least %g mm (the device's calibration is missing or damaged)",
            socketName(leftSocket).c_str(), socketName(rightSocket).c_str(), baseline * 1000, MIN_BASELINE_METRES * 1000);
    }

    std::string boardName;
    // The conversion to dict raises a Python error if the result cannot be made into one. A
    // missing boardName is tolerated and leaves the name empty.
    const py::dict eeprom(calib.attr("eepromToJson")());
    if (eeprom.contains("boardName")) boardName = py::str(eeprom["boardName"]).cast<std::string>();

    Matrix4 imuToLeft = boardImuToCameraLeft(boardName, imuToCameraLeft);
    // Must be computed before imuToLeft is rectified below; otherwise the left rectification would
    // end up in the right camera's transform as well.
    Matrix4 imuToRight = multiply(leftToRight, imuToLeft);

    // The images are the graph's: raw video when it is encoded, even in
    // stereo mode, so the calibration must not claim rectified pinhole
    // cameras for them.
    const bool rectified = rectifiedImages(configuration);
    Matrix4 leftRectification = identity4(), rightRectification = identity4();
    if (rectified) {
        leftRectification = reader.rectification("getStereoLeftRectificationRotation");
        rightRectification = reader.rectification("getStereoRightRectificationRotation");
        // The rectification multiplies from the left, since it acts after the IMU-to-camera step.
        // It turns the translation along with the rotation.
        imuToLeft = multiply(leftRectification, imuToLeft);
        imuToRight = multiply(rightRectification, imuToRight);
    }

    // The left camera is primary in stereo order, else the right one. These are references, so the
    // transforms picked here already include the rectification above, and a later change to
    // imuToLeft or imuToRight would show through them.
    const py::object &primarySocket = stereoOrder ? leftSocket : rightSocket;
    const py::object &secondarySocket = stereoOrder ? rightSocket : leftSocket;
    const Matrix4 &imuToPrimary = stereoOrder ? imuToLeft : imuToRight;
    const Matrix4 &imuToSecondary = stereoOrder ? imuToRight : imuToLeft;
    const char *model = rectified ? "pinhole" : "brown-conrady";
    // Both rectified images are described with the right camera's intrinsics, so the pair shares
    // one pinhole model; unrectified images use those of their own camera.
    const py::object &primaryIntrinsicsSocket = rectified ? rightSocket : primarySocket;
    const py::object &secondaryIntrinsicsSocket = rectified ? rightSocket : secondarySocket;

    const bool hasColor = hasConnectedCamera(configuration, device, colorSocket);
    if (hasColor) {
        result.rgbToPrimary = reader.extrinsics(colorSocket, primarySocket);
    } else {
        util::warn("Setting color->primary calibration to identity matrix!");
        // With rectified images the primary camera's rectification is still multiplied onto this
        // identity below.
        result.rgbToPrimary = identity4();
    }
    if (rectified)
        result.rgbToPrimary = multiply(stereoOrder ? leftRectification : rightRectification, result.rgbToPrimary);

    result.monoSize = stereoImageSize(configuration);
    // Colour stereo cameras can give heights the colour camera has no
    // preview for; the failure below names only the height.
    const int height = result.monoSize.height;
    if (height != 400 && height != 800 && height != 1200) {
        util::warnf("inputResolution %s%s gives %dx%d stereo images: a session takes stereo images 400, 800 or 1200 "
                    "pixels high",
            configuration.inputResolution.c_str(), configuration.useColorStereoCameras ? " with useColorStereoCameras" : "",
            result.monoSize.width, height);
    }
    // Decides the colour sizes from the stereo height, so it must come before rgbSize is set and
    // before the colour intrinsics are read at that size.
    result.colorChoice = selectColorResolutionForMono(height, colorResolutionName);
    result.rgbSize = configuration.useColor
                         ? ImageSize{result.colorChoice.previewWidth, result.colorChoice.previewHeight}
                         : ImageSize{result.colorChoice.sensor.width, result.colorChoice.sensor.height};

    // Without a colour camera these stay in place, and the auxiliary entry gets focal lengths of 1
    // and a principal point at 0, 0.
    Matrix4 rgbIntrinsics4 = identity4();
    if (hasColor) {
        result.rgbDistortion = reader.distortion(colorSocket);
        rgbIntrinsics4 = reader.intrinsics(colorSocket, result.rgbSize);
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) result.rgbIntrinsics[i][j] = rgbIntrinsics4[i][j];

    JsonWriter json;
    json.open('{');
    json.key("cameras");
    json.open('[');
    if (configuration.useColor) {
        // Goes from the IMU to the primary camera and back out to the colour camera. With
        // rectified images both factors carry the same rectification R, and R^T R cancels, so the
        // colour camera, whose images are not rectified, gets a transform free of it.
        const Matrix4 imuToRgb = multiply(rigidInverse(result.rgbToPrimary), imuToPrimary);
        // Has to follow the line above, which still needs the real transform. From here on the
        // colour camera is listed first and takes the primary role itself.
        result.rgbToPrimary = identity4();
        reader.cameraEntry(json, imuToRgb, colorSocket, result.rgbSize, "brown-conrady");
        reader.cameraEntry(json, imuToPrimary, primaryIntrinsicsSocket, result.monoSize, model);
        json.close(']');
    } else {
        reader.cameraEntry(json, imuToPrimary, primaryIntrinsicsSocket, result.monoSize, model);
        reader.cameraEntry(json, imuToSecondary, secondaryIntrinsicsSocket, result.monoSize, model);
        json.close(']');
        json.key("auxiliary");
        json.open('[');
        json.open('{');
        writeIntrinsics(json, rgbIntrinsics4, result.rgbSize);
        json.key("rgbToPrimary");
        json.matrix(result.rgbToPrimary);
        // Without a colour camera the list is empty, so this writes 14 zeros and logs the
        // short-list warning.
        writeDistortion(json, result.rgbDistortion);
        json.close('}');
        json.close(']');
    }
    if (configuration.imuToGnss) {
        const Vector3d &offset = *configuration.imuToGnss;
        // Checked here because the stream would write nan or inf, which JSON has no notation for.
        if (!std::isfinite(offset.x) || !std::isfinite(offset.y) || !std::isfinite(offset.z))
            wrapperError("imuToGnss holds a non-finite number");
        json.key("imuToGnss");
        json.open('[');
        json.number(offset.x);
        json.number(offset.y);
        json.number(offset.z);
        json.close(']');
    }
    json.close('}');
    // Taken after the last bracket is closed; an error thrown earlier leaves the function without
    // handing out partial JSON.
    result.calibrationJson = json.str();
    return result;
}

} // namespace daiPlugin
} // namespace kelvaro
