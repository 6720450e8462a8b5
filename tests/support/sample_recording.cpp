/*
 * Renders a simulated walk through a synthetic room into a folder holding IMU samples, camera
 * frames, calibration, configuration and ground truth, ready to be replayed. The options are
 * checked first and turned into one set of sequence settings and one lens. The sequence then plays
 * its samples into a `Vio` that only records, while PNG images and the truth poses are written
 * beside it. Files of an earlier run must be gone before the new ones appear, and the `Vio` must
 * be destroyed before its output is checked. The calibration truth at the end rebuilds the same
 * sequence and lens from the same options, so its corner positions match the recorded images.
 */
#include "support/sample_recording.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <Eigen/Geometry>
#include <lodepng.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "kelvaro/feature_input.hpp"
#include "kelvaro/vio.hpp"
#include "support/camera_rays.hpp"
#include "support/synthetic_sequence.hpp"
#include "tracker/camera.hpp"
#include "util/error.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace test {
namespace {

// Metres per unit of the 16-bit depth images.
constexpr double DEPTH_SCALE = 0.001;
// Seconds held still at the start of the still-start motion.
constexpr double STILL_START_SECONDS = 1.0;
// Handed to the sequence as its loop period, in place of the 16 s that `roomLoopWalk` takes by
// default.
constexpr double ROOM_LOOP_LAP_SECONDS = 12.0;

// Options to make an encoder's output depend on its input only: no encoder
// version or date strings, one thread, no random container identifiers.
const char *const BIT_EXACT = " -threads 1 -flags:v +bitexact -fflags +bitexact";

// Throws at the first option out of range. Most of the floating-point tests are written as a
// negated "is in range", because a comparison with NaN is false: the negated form rejects NaN,
// where a plain "below minimum or above maximum" would let it pass.
void checkOptions(const SampleRecordingOptions &o) {
    const auto bad = [](const char *what) {
        util::throwErrorf("sample recording: invalid option %s", what);
    };
    if (!(o.duration > 0 && o.duration <= 3600)) bad("duration (0 < seconds <= 3600)");
    if (!(o.frameRate > 0 && o.frameRate <= 240)) bad("frame rate (0 < Hz <= 240)");
    // The lower bound depends on the frame rate, so that the IMU is sampled at least as often as
    // the camera.
    if (!(o.imuRate >= o.frameRate && o.imuRate <= 2000)) bad("IMU rate (frame rate <= Hz <= 2000)");
    // The product is the number of frame intervals: 0.5 s at 2 Hz gives 1 and passes, 0.5 s at 1
    // Hz gives 0.5 and is refused although both values are in range by themselves.
    if (o.duration * o.frameRate < 1) bad("duration (shorter than one frame)");
    if (o.width < 16 || o.height < 16 || o.width > 4096 || o.height > 4096) bad("frame size (16 to 4096 pixels)");
    if (o.keyframeInterval < 0 || o.keyframeInterval > 100000) bad("keyframe interval (0 to 100000 frames)");
    if (!(o.imuNoiseScale >= 0 && o.imuNoiseScale <= 1000)) bad("IMU noise scale (0 to 1000)");
    if (!(o.gyroscopeNoise >= 0 && o.gyroscopeNoise <= 1)) bad("gyroscope noise density (0 to 1 rad/s/√Hz)");
    if (!(o.accelerometerNoise >= 0 && o.accelerometerNoise <= 10)) {
        bad("accelerometer noise density (0 to 10 m/s²/√Hz)");
    }
    if (!(o.gyroscopeBiasRandomWalk >= 0 && o.gyroscopeBiasRandomWalk <= 1)) {
        bad("gyroscope bias walk density (0 to 1 rad/s/√s)");
    }
    if (!(o.accelerometerBiasRandomWalk >= 0 && o.accelerometerBiasRandomWalk <= 10)) {
        bad("accelerometer bias walk density (0 to 10 m/s²/√s)");
    }
    if (!(o.gyroscopeBiasSize >= 0 && o.gyroscopeBiasSize <= 1)) bad("gyroscope bias size (0 to 1 rad/s)");
    if (!(o.accelerometerBiasSize >= 0 && o.accelerometerBiasSize <= 10)) {
        bad("accelerometer bias size (0 to 10 m/s²)");
    }
    if (!(o.imageNoise >= 0 && o.imageNoise <= 100)) bad("image noise (0 to 100 grey levels)");
    if (o.supersampling < 1 || o.supersampling > 4) bad("supersampling (1 to 4)");
    if (!(o.pace > 0 && o.pace <= 4)) bad("pace (0 < pace <= 4)");
    if (o.scene != SampleScene::room && o.scene != SampleScene::furnished) bad("scene");
    if (o.scene == SampleScene::furnished && o.motion == SampleMotion::roomLoop) {
        bad("scene (the room-loop walk passes through the furniture)");
    }
    // Zero means "not given" and is replaced by the default of the target kind in
    // `targetSettings`; 1 and negative counts are refused.
    const auto gridCount = [](int n) { return n == 0 || (n >= 2 && n <= 100); };
    if (!gridCount(o.targetCols) || !gridCount(o.targetRows)) bad("target grid (2 to 100 each way)");
    if (!(o.targetSize >= 0 && o.targetSize <= 10)) bad("target size (0 to 10 metres)");
    if (!(std::fabs(o.cameraTimeOffset) <= 0.1)) bad("camera time offset (at most 0.1 seconds either way)");
    if (!(o.targetWander >= 0 && o.targetWander <= 1)) bad("target wander (0 to 1 radian)");
    if (!(o.cameraMisalignment.norm() <= 0.5)) bad("camera misalignment (at most 0.5 radian)");
    // Zero keeps the lens's own default. The range applies to the value as given, before
    // `lensParameters` scales it with the image width.
    if (!(o.focalLength == 0 || (o.focalLength >= 50 && o.focalLength <= 5000))) bad("focal length (50 to 5000 pixels)");
    // An empty list passes for each lens and keeps its default coefficients. A pinhole refuses any
    // list, so the 8 computed for it here has no effect.
    const std::size_t coefficients = o.lens == SampleLens::fisheye ? 4 : 8;
    if (!o.distortion.empty() && (o.lens == SampleLens::pinhole || o.distortion.size() != coefficients)) {
        bad("distortion (8 radtan or 4 fisheye coefficients)");
    }
}

// The calibration target of the options, with the defaults of its kind.
TargetSettings targetSettings(const SampleRecordingOptions &o) {
    TargetSettings t;
    // Whatever is not a checkerboard becomes an aprilgrid, `SampleTarget::none` included, so a
    // caller has to rule out `none` before coming here.
    t.kind = o.target == SampleTarget::checkerboard ? TargetKind::checkerboard : TargetKind::aprilgrid;
    const bool tags = t.kind == TargetKind::aprilgrid;
    // A tag grid defaults to 6 by 6 with size 0.05, a checkerboard to 7 by 10 with size 0.03. Each
    // of the three values falls back separately, so giving only the columns keeps the default rows
    // and size.
    t.cols = o.targetCols > 0 ? o.targetCols : (tags ? 6 : 7);
    t.rows = o.targetRows > 0 ? o.targetRows : (tags ? 6 : 10);
    t.size = o.targetSize > 0 ? o.targetSize : (tags ? 0.05 : 0.03);
    t.turned = o.targetTurned;
    return t;
}

// The lens of every camera of the rig. Focal lengths scale with the width so
// that the field of view does not depend on the frame size.
tracker::CameraModelParameters lensParameters(const SampleRecordingOptions &o) {
    // Default focal lengths are stated for images 640 pixels wide: at 1280 the scale is 2 and a
    // 400 pixel focal length becomes 800. Height plays no part, so both axes share one focal
    // length and a taller frame simply sees more.
    const double scale = o.width / 640.0;
    tracker::CameraModelParameters p;
    // Pixel centres lie at whole coordinates, so the middle of 640 columns (0 to 639) is 319.5 and
    // not 320.
    p.principalPointX = 0.5 * (o.width - 1);
    p.principalPointY = 0.5 * (o.height - 1);
    switch (o.lens) {
    case SampleLens::pinhole:
        p.model = static_cast<int>(tracker::CameraModel::PINHOLE);
        p.focalLengthX = p.focalLengthY = 400.0 * scale;
        break;
    case SampleLens::radialTangential:
        // Barrel distortion of a typical wide lens, monotonic over the image.
        p.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
        p.focalLengthX = p.focalLengthY = 400.0 * scale;
        p.distortionCoefficients = {-0.28, 0.07, 4e-4, -3e-4, 0.0, 0.0, 0.0, 0.0};
        break;
    case SampleLens::fisheye:
        // About 160 degrees across the diagonal.
        p.model = static_cast<int>(tracker::CameraModel::KANNALA_BRANDT);
        p.focalLengthX = p.focalLengthY = 250.0 * scale;
        p.distortionCoefficients = {0.05, -0.01, 0.002, 0.0};
        break;
    }
    // Has to follow the switch, whose defaults it replaces. The option is also meant for a width
    // of 640: 500 on a 1280 pixel wide frame gives 1000.
    if (o.focalLength > 0) p.focalLengthX = p.focalLengthY = o.focalLength * scale;
    // Replaces the whole default list rather than single entries; `checkOptions` has already
    // matched its length to the lens.
    if (!o.distortion.empty() && o.lens != SampleLens::pinhole) p.distortionCoefficients = o.distortion;
    return p;
}

// How far ahead the board hangs: seen head-on from the sweep's centre it
// fills about 55 % of the image along its tighter axis.
double viewingDistance(const CalibrationTarget &target, const tracker::CameraModelParameters &lens,
    const SampleRecordingOptions &o) {
    // A board W metres wide at distance d covers W f / d pixels, so d = W f / (FILL width). A 0.5
    // m square board with f = 400 in a 640 x 480 image needs 0.57 m for the width and 0.76 m for
    // the height. The larger wins, or the board would overfill the tighter axis. This is the
    // pinhole formula, so the share is approximate for lenses with distortion.
    constexpr double FILL = 0.55;
    const Eigen::Vector2d extent = target.boardMax() - target.boardMin();
    return std::max(extent.x() * lens.focalLengthX / (FILL * o.width), extent.y() * lens.focalLengthY / (FILL * o.height));
}

// These are the model names of the calibration file, distinct from the option names in
// `LENS_NAMES` ("radtan", "fisheye"); the two sets must not be exchanged. Pinhole leaves the
// switch and shares the final return, so that each path yields a name.
const char *calibrationModelName(SampleLens lens) {
    switch (lens) {
    case SampleLens::radialTangential:
        return "brown-conrady";
    case SampleLens::fisheye:
        return "kannala-brandt4";
    case SampleLens::pinhole:
        break;
    }
    return "pinhole";
}

// Writes one camera entry per matrix, all with the same lens and image size. That also holds for
// the depth sensor which `generateSampleRecording` appends, because its view is rendered through
// the same rays.
std::string calibrationJson(const SampleRecordingOptions &o, const tracker::CameraModelParameters &lens,
    const std::vector<Eigen::Matrix4d> &imuToCamera) {
    nlohmann::json cameras = nlohmann::json::array();
    for (const Eigen::Matrix4d &T : imuToCamera) {
        nlohmann::json rows = nlohmann::json::array();
        // Elements are picked by row and column because Eigen stores matrices column by column by
        // default; copying the memory in order would write the transpose.
        for (int r = 0; r < 4; ++r) rows.push_back({T(r, 0), T(r, 1), T(r, 2), T(r, 3)});
        nlohmann::json camera = {{"model", calibrationModelName(o.lens)}, {"focalLengthX", lens.focalLengthX},
            {"focalLengthY", lens.focalLengthY}, {"principalPointX", lens.principalPointX},
            {"principalPointY", lens.principalPointY}, {"imageWidth", o.width}, {"imageHeight", o.height},
            {"imuToCamera", rows}};
        // The key is left out altogether when there are no coefficients, instead of being written
        // as an empty list.
        if (!lens.distortionCoefficients.empty()) camera["distortionCoefficients"] = lens.distortionCoefficients;
        cameras.push_back(camera);
    }
    return nlohmann::json({{"cameras", cameras}}).dump(2);
}

// Adds the quotes without escaping anything, so the text must contain no quotes or backslashes of
// its own. The encoder option strings built below meet that.
std::string quoted(const std::string &text) { return "\"" + text + "\""; }

// Builds the text one `key: value` line at a time. `imu` is expected with the noise scale already
// applied, as `sampleSequenceSettings` leaves it.
std::string configurationYaml(const SampleRecordingOptions &o, const ImuNoise &imu) {
    std::ostringstream yaml;
    // Seventeen significant digits bring a double back exactly when it is read again, which
    // matters for the frame rate written below.
    yaml.precision(17);
    yaml << "useStereo: " << (o.cameras == SampleCameras::mono ? "false" : "true") << "\n";
    // The IMU's datasheet figures, as its user would enter them; a figure of
    // zero (an exact simulated sensor) is nothing a user would enter.
    const auto figure = [&yaml](const char *key, double value) {
        // Formatted apart from the stream, whose 17 digits would print 0.1 as 0.10000000000000001;
        // ten digits give the plain 0.1.
        char text[64];
        std::snprintf(text, sizeof(text), "%.10g", value);
        if (value > 0) yaml << key << ": " << text << "\n";
    };
    figure("gyroscopeNoise", imu.gyroscopeNoise);
    figure("accelerometerNoise", imu.accelerometerNoise);
    figure("gyroscopeBiasRandomWalk", imu.gyroscopeBiasRandomWalk);
    figure("accelerometerBiasRandomWalk", imu.accelerometerBiasRandomWalk);
    // Unlike the four densities above, the two bias sizes come straight from the options and are
    // not touched by `imuNoiseScale`.
    figure("initialGyroscopeBiasStd", o.gyroscopeBiasSize);
    figure("initialAccelerometerBiasStd", o.accelerometerBiasSize);
    yaml << "recordingFps: " << o.frameRate << "\n";
    // The encoder writes the file itself: no output buffer that could fill
    // up and drop frames while rendering runs ahead.
    yaml << "ffmpegOutputToPipe: false\n";
    // Depth needs a lossless codec, since changed sample values would be changed distances. `-g 1`
    // makes each frame decodable without its neighbours, and `-slicecrc 1` stores a checksum with
    // each slice.
    const std::string depthEncoder = "ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1";
    yaml << "losslessVideoEncoderOptions: " << quoted(depthEncoder + BIT_EXACT) << "\n";
    if (o.lossless) {
        yaml << "videoEncoderOptions: " << quoted(std::string("ffv1 -level 3") + BIT_EXACT) << "\n";
        // Grey stays grey; the default 4:2:0 conversion would change the
        // levels. The depth stream has its own format, so RGB-D colour keeps
        // the default.
        if (o.cameras != SampleCameras::rgbd) yaml << "videoPixelFormat: gray\n";
    } else {
        // An interval of 30 adds " -g 30"; zero adds nothing and leaves the choice to the encoder.
        // The leading space is needed because the pieces are simply joined.
        const std::string keyframes = o.keyframeInterval > 0 ? " -g " + std::to_string(o.keyframeInterval) : "";
        yaml << "videoEncoderOptions: "
             << quoted(std::string("libx264 -crf 15 -preset ultrafast") + keyframes + BIT_EXACT) << "\n";
    }
    // Under the thread sanitizer OpenCV's uninstrumented workers are switched
    // off; kept in the recording's configuration, the setting also reaches
    // every `Vio` that replays it.
    if (const char *threads = std::getenv("KELVARO_OPENCV_THREADS")) {
        // `atoi` reads text that is not a number as 0.
        yaml << "openCvThreadCount: " << std::atoi(threads) << "\n";
    }
    if (o.format == SampleFrameFormat::png) {
        // The images go to PNG folders written here; the recorder still writes
        // the frames lines but keeps no video of the grey or colour images
        // (the RGB-D depth stream, which it always keeps, is removed after).
        yaml << "recordRawFrames: true\nrecordPrimaryImagesOnly: true\n";
    }
    return yaml.str();
}

// A folder or other non-file of that name is not what was asked for: the
// writer that met it reported an error, but the folder would be incomplete.
bool regularFileWithData(const std::string &path) {
    // A missing path makes `stat` fail and gives false. An empty file counts as missing too, so a
    // file that was opened but never filled does not pass as output.
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// Removes what an earlier generation may have left in the folder, so that
// the replay does not pick a stale video over new PNG folders or vice versa.
void removeOldRecording(const std::string &folder) {
    // Names that do not exist are no error here: the result of `std::remove` is ignored, so a
    // fresh folder passes straight through.
    const char *const files[] = {"data.jsonl", "calibration.json", "vio_config.yaml", "configuration.json",
        "groundtruth.tum", "target.json", "imu_biases.json"};
    for (const char *name : files) std::remove(util::joinPath(folder, name).c_str());
    // Streams are named data, data2, data3 but frames1, frames2, frames3, so the first has no
    // number in one scheme and has one in the other. A recording made here uses at most two; the
    // third is swept all the same.
    for (int stream = 0; stream < 3; ++stream) {
        const std::string base = util::joinPath(folder, stream == 0 ? "data" : "data" + std::to_string(stream + 1));
        for (const char *extension : {"ts", "mov", "avi", "mp4", "mkv", "bin", "h264"}) {
            std::remove((base + "." + extension).c_str());
        }
        std::remove((base + ".bin.json").c_str());
        const std::string frames = util::joinPath(folder, "frames" + std::to_string(stream + 1));
        // Images are numbered from zero without gaps, so the first name that cannot be removed
        // ends the search. `rmdir` then removes the folder only if it is empty, which leaves a
        // folder with other files in place.
        for (int k = 0;; ++k) {
            char name[32];
            std::snprintf(name, sizeof(name), "/%08d.png", k);
            if (std::remove((frames + name).c_str()) != 0) break;
        }
        ::rmdir(frames.c_str());
    }
}

// Takes 16-bit grey, 8-bit grey or 8-bit colour images and throws when encoding or saving fails.
void writePng(const std::string &path, const cv::Mat &image) {
    // The pixels are handed to the encoder as one block, so padding between rows would shift each
    // following row.
    KELVARO_ASSERT(image.isContinuous(), 95201);
    std::vector<unsigned char> png;
    unsigned error = 0;
    if (image.type() == CV_16UC1) {
        // PNG samples are big-endian.
        std::vector<unsigned char> bytes(image.total() * 2);
        const std::uint16_t *values = image.ptr<std::uint16_t>();
        for (std::size_t i = 0; i < image.total(); ++i) {
            // High byte first whatever the byte order of the machine: 1000 is 0x03E8 and is stored
            // as 0x03, 0xE8.
            bytes[2 * i] = static_cast<unsigned char>(values[i] >> 8);
            bytes[2 * i + 1] = static_cast<unsigned char>(values[i] & 0xff);
        }
        error = lodepng::encode(png, bytes, static_cast<unsigned>(image.cols), static_cast<unsigned>(image.rows),
            LCT_GREY, 16);
    } else {
        // Three-channel images are encoded as red, green, blue without reordering, which is how
        // `tinted` fills them. An image in OpenCV's customary blue-first order would come out with
        // red and blue exchanged.
        KELVARO_ASSERT(image.type() == CV_8UC1 || image.type() == CV_8UC3, 95202);
        error = lodepng::encode(png, image.ptr<unsigned char>(), static_cast<unsigned>(image.cols),
            static_cast<unsigned>(image.rows), image.channels() == 1 ? LCT_GREY : LCT_RGB, 8);
    }
    // Saves only after successful encoding, so that the first error is the one reported.
    if (error == 0) error = lodepng::save_file(png, path);
    if (error != 0) {
        util::throwErrorf("sample recording: could not write %s: %s", path.c_str(), lodepng_error_text(error));
    }
}

// Colour of the RGB-D sessions: each face of the room gets its own tint of
// the grey texture, so that colour carries information.
cv::Mat tinted(const cv::Mat &grey, const cv::Mat &faces) {
    // One row per room face in the numbering of `RoomScene`, where 2a is the low and 2a + 1 the
    // high side of axis a. No factor exceeds 1, so tinting cannot push a channel above 255.
    static const float tints[6][3] = {{1.0f, 0.82f, 0.68f}, {0.7f, 0.9f, 1.0f}, {0.85f, 1.0f, 0.75f},
        {1.0f, 0.75f, 0.9f}, {0.95f, 0.95f, 0.8f}, {0.8f, 0.8f, 0.95f}};
    cv::Mat rgb(grey.size(), CV_8UC3);
    for (int y = 0; y < grey.rows; ++y) {
        const unsigned char *g = grey.ptr<unsigned char>(y);
        const signed char *f = faces.ptr<signed char>(y);
        unsigned char *out = rgb.ptr<unsigned char>(y);
        for (int x = 0; x < grey.cols; ++x) {
            for (int ch = 0; ch < 3; ++ch) {
                // A negative face index marks a pixel without a room face and stays plain grey. A
                // grey level of 200 on face 0 becomes 200, 164, 136; the added 0.5 rounds to
                // nearest, since the cast cuts off the fraction.
                const float tint = f[x] >= 0 ? tints[f[x]][ch] : 1.0f;
                out[3 * x + ch] = static_cast<unsigned char>(g[x] * tint + 0.5f);
            }
        }
    }
    return rgb;
}

// Converts depth in metres to 16-bit units of `DEPTH_SCALE`; zero, which marks a pixel without
// depth, stays zero.
cv::Mat depthMillimetres(const cv::Mat &metres) {
    cv::Mat depth(metres.size(), CV_16UC1);
    for (int y = 0; y < metres.rows; ++y) {
        const float *in = metres.ptr<float>(y);
        std::uint16_t *out = depth.ptr<std::uint16_t>(y);
        for (int x = 0; x < metres.cols; ++x) {
            // 1.2346 m gives 1234.6 and rounds to 1235.
            const double units = std::round(in[x] / DEPTH_SCALE);
            // Limits the value before the cast, which is undefined for a double outside the 16-bit
            // range. Anything beyond 65.535 m is stored as 65535; negative values and NaN fail
            // `units > 0` and become 0.
            out[x] = static_cast<std::uint16_t>(units > 0 ? (units < 65535 ? units : 65535) : 0);
        }
    }
    return depth;
}

// Writes time, position and then the quaternion with its scalar part last, the field order of the
// TUM trajectory format. The pose is that of the IMU in the world, not of a camera.
std::string tumLine(double time, const TrajectoryState &state) {
    Eigen::Quaterniond q(state.imuToWorld);
    q.normalize();
    // q and -q are the same rotation; keeping w non-negative picks one of the two, so equal
    // orientations are not written with opposite signs.
    if (q.w() < 0) q.coeffs() = -q.coeffs();
    char line[256];
    std::snprintf(line, sizeof(line), "%.9f %.9f %.9f %.9f %.9f %.9f %.9f %.9f\n", time, state.position.x(),
        state.position.y(), state.position.z(), q.x(), q.y(), q.z(), q.w());
    return line;
}

// Looks a name up by position in two parallel arrays. Both sizes deduce the same `N`, so tables of
// different lengths do not compile, but a wrong order would go unnoticed. There is no return after
// the loop: an unknown name ends in the error, which lists the accepted names.
template <typename E, std::size_t N>
E parseName(const std::string &name, const char *what, const char *const (&names)[N], const E (&values)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (name == names[i]) return values[i];
    }
    std::string known;
    for (std::size_t i = 0; i < N; ++i) known += std::string(i ? ", " : "") + names[i];
    util::throwErrorf("sample recording: unknown %s `%s` (one of %s)", what, name.c_str(), known.c_str());
}

// Each name table has to follow its value table entry by entry for parsing, and also the numeric
// order of its enum from zero, because the `...Name` functions below index it with the enum value.
// A new enumerator needs its entry at the matching place in both tables.
const char *const CAMERA_NAMES[] = {"mono", "stereo", "rgbd"};
const SampleCameras CAMERA_VALUES[] = {SampleCameras::mono, SampleCameras::stereo, SampleCameras::rgbd};
const char *const LENS_NAMES[] = {"pinhole", "radtan", "fisheye"};
const SampleLens LENS_VALUES[] = {SampleLens::pinhole, SampleLens::radialTangential, SampleLens::fisheye};
const char *const MOTION_NAMES[] = {"walk", "fast-rotation", "still-start", "fast", "room-loop"};
const SampleMotion MOTION_VALUES[] = {SampleMotion::walk, SampleMotion::fastRotation, SampleMotion::stillStart,
    SampleMotion::fast, SampleMotion::roomLoop};
const char *const FORMAT_NAMES[] = {"video", "png"};
const SampleFrameFormat FORMAT_VALUES[] = {SampleFrameFormat::video, SampleFrameFormat::png};
const char *const TARGET_NAMES[] = {"none", "aprilgrid", "checkerboard"};
const SampleTarget TARGET_VALUES[] = {SampleTarget::none, SampleTarget::aprilgrid, SampleTarget::checkerboard};
const char *const SCENE_NAMES[] = {"room", "furnished"};
const SampleScene SCENE_VALUES[] = {SampleScene::room, SampleScene::furnished};
const char *const DEPTH_NAMES[] = {"aligned", "unaligned", "features", "features-unaligned"};
const SampleDepth DEPTH_VALUES[] = {
    SampleDepth::aligned, SampleDepth::unaligned, SampleDepth::features, SampleDepth::featuresUnaligned};

// Points on the room's faces that pre-tracked features follow, one id each.
std::vector<Eigen::Vector3d> wallPoints(const RoomSettings &room, unsigned seed) {
    constexpr int COUNT = 4000;
    // The generator is seeded with the recording's own seed, so repeating a recording with the
    // same build repeats the points.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < COUNT; ++i) {
        // Walks through the faces in turn, which gives each 666 or 667 of the 4000 points whatever
        // its area. Face 5, for example, is axis 2 on the odd side and lands on the ceiling at the
        // maximum of z.
        const int face = i % 6, axis = face / 2;
        Eigen::Vector3d p;
        // Draws all three coordinates, including the one replaced below, so each point uses up the
        // same number of draws whichever face it lies on.
        for (int a = 0; a < 3; ++a) p[a] = room.minCorner[a] + unit(random) * (room.maxCorner[a] - room.minCorner[a]);
        p[axis] = face % 2 == 0 ? room.minCorner[axis] : room.maxCorner[axis];
        points.push_back(p);
    }
    return points;
}

// The wall points camera (R, centre) sees, as pre-tracked features: in the
// closed box every point in front of the camera is visible.
std::vector<MonocularFeature> projectFeatures(const std::vector<Eigen::Vector3d> &points, const tracker::Camera &camera,
    const Eigen::Matrix3d &cameraToWorld, const Eigen::Vector3d &centre, int width, int height) {
    constexpr double MARGIN = 2.0; // pixels
    std::vector<MonocularFeature> features;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The transpose of a rotation is its inverse, so this turns the offset from the camera
        // centre into camera axes, with z forward.
        const Eigen::Vector3d ray = cameraToWorld.transpose() * (points[i] - centre);
        Eigen::Vector2d pixel;
        // The limit of 0.2 m along the optical axis drops points behind the camera as well as
        // those almost beside it, before any projection is tried.
        if (ray.z() < 0.2 || !camera.rayToPixel(ray, pixel)) continue;
        // With a width of 640 the accepted columns run from 2 to 637.
        const bool inside = pixel.x() >= MARGIN && pixel.y() >= MARGIN && pixel.x() <= width - 1 - MARGIN
            && pixel.y() <= height - 1 - MARGIN;
        if (!inside) continue;
        // The id is the index in `points` and not the position in this list, so a point keeps its
        // id from frame to frame even as others enter and leave the view.
        features.push_back(
            {static_cast<std::int32_t>(i), static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
    }
    return features;
}

// The scene and motion of a recording: shared by the recording and its
// calibration truth, so that both see the same geometry.
SequenceSettings sampleSequenceSettings(const SampleRecordingOptions &options) {
    SequenceSettings settings;
    settings.cameraCount = options.cameras == SampleCameras::stereo ? 2 : 1;
    settings.duration = options.duration;
    settings.frameRate = options.frameRate;
    settings.imuRate = options.imuRate;
    // A still start differs from a walk only in this rest: both use the handheld motion below. It
    // also overrides `movingStart`, as a recording cannot begin at rest and in motion at once.
    settings.restDuration = options.motion == SampleMotion::stillStart ? STILL_START_SECONDS : 0.0;
    settings.movingStart = options.movingStart && options.motion != SampleMotion::stillStart;
    switch (options.motion) {
    case SampleMotion::fastRotation:
        settings.motion = SequenceMotion::fastRotation;
        break;
    case SampleMotion::fast:
        settings.motion = SequenceMotion::fast;
        break;
    case SampleMotion::roomLoop:
        settings.motion = SequenceMotion::roomLoop;
        settings.loopPeriod = ROOM_LOOP_LAP_SECONDS;
        break;
    case SampleMotion::walk:
    case SampleMotion::stillStart:
        settings.motion = SequenceMotion::handheld;
        break;
    }
    settings.imu.gyroscopeNoise = options.gyroscopeNoise;
    settings.imu.accelerometerNoise = options.accelerometerNoise;
    settings.imu.gyroscopeBiasRandomWalk = options.gyroscopeBiasRandomWalk;
    settings.imu.accelerometerBiasRandomWalk = options.accelerometerBiasRandomWalk;
    // Must come after the four densities are set, since it scales the values it finds there. The
    // bias sizes below are kept outside `settings.imu` and are not scaled.
    settings.imu.scaleDensities(options.imuNoiseScale);
    settings.gyroscopeBiasSize = options.gyroscopeBiasSize;
    settings.accelerometerBiasSize = options.accelerometerBiasSize;
    settings.imageNoise = options.imageNoise;
    settings.seed = options.seed;
    settings.cameraMisalignment = options.cameraMisalignment;
    // This value serves renders that go by the room settings. The recorded frames use
    // `renderRays`, which goes by the supersampling of its rays, built from the same option.
    settings.room.supersampling = options.supersampling;
    // `furnishRoom` is laid out for a room of the default size, and the room's corners are left at
    // their defaults here.
    if (options.scene == SampleScene::furnished) furnishRoom(settings.room);
    settings.pace = options.pace;
    settings.intrinsics.width = options.width;
    settings.intrinsics.height = options.height;
    // These pinhole figures ignore the lens and focal length options. The recorded images are
    // rendered through rays built from `lensParameters` instead, so a change to the lens belongs
    // there.
    settings.intrinsics.focalLength = 400.0 * options.width / 640.0;
    settings.intrinsics.principalPointX = 0.5 * (options.width - 1);
    settings.intrinsics.principalPointY = 0.5 * (options.height - 1);
    // Has to stay after the motion switch: a target replaces the chosen motion, the rest and the
    // moving start, so that the motion option has no effect on a calibration recording.
    if (options.target != SampleTarget::none) {
        settings.motion = SequenceMotion::calibration;
        settings.restDuration = 0.0;
        settings.movingStart = false;
        settings.target = std::make_shared<CalibrationTarget>(targetSettings(options));
        // Reads the target made on the line before, because the distance depends on the board's
        // real extent and on the lens.
        settings.targetDistance = viewingDistance(*settings.target, lensParameters(options), options);
        settings.targetWander = options.targetWander;
    }
    return settings;
}

} // namespace

// Matches the exact spelling, upper and lower case included, and throws for anything else; the
// other parsers work the same way.
SampleCameras parseSampleCameras(const std::string &name) {
    return parseName(name, "camera setup", CAMERA_NAMES, CAMERA_VALUES);
}
SampleLens parseSampleLens(const std::string &name) { return parseName(name, "lens", LENS_NAMES, LENS_VALUES); }
SampleMotion parseSampleMotion(const std::string &name) {
    return parseName(name, "motion", MOTION_NAMES, MOTION_VALUES);
}
SampleFrameFormat parseSampleFrameFormat(const std::string &name) {
    return parseName(name, "frame format", FORMAT_NAMES, FORMAT_VALUES);
}
SampleDepth parseSampleDepth(const std::string &name) {
    return parseName(name, "depth input", DEPTH_NAMES, DEPTH_VALUES);
}
// Indexes the table without a bounds check, so the value must be one of the enumerators. The same
// goes for the other name functions.
const char *sampleCamerasName(SampleCameras cameras) { return CAMERA_NAMES[static_cast<int>(cameras)]; }
const char *sampleLensName(SampleLens lens) { return LENS_NAMES[static_cast<int>(lens)]; }
const char *sampleMotionName(SampleMotion motion) { return MOTION_NAMES[static_cast<int>(motion)]; }
const char *sampleFrameFormatName(SampleFrameFormat format) { return FORMAT_NAMES[static_cast<int>(format)]; }
const char *sampleDepthName(SampleDepth depth) { return DEPTH_NAMES[static_cast<int>(depth)]; }
SampleTarget parseSampleTarget(const std::string &name) {
    return parseName(name, "calibration target", TARGET_NAMES, TARGET_VALUES);
}
const char *sampleTargetName(SampleTarget target) { return TARGET_NAMES[static_cast<int>(target)]; }
SampleScene parseSampleScene(const std::string &name) {
    return parseName(name, "scene", SCENE_NAMES, SCENE_VALUES);
}
const char *sampleSceneName(SampleScene scene) { return SCENE_NAMES[static_cast<int>(scene)]; }

std::string describeSampleRecording(const SampleRecordingSummary &summary) {
    std::ostringstream out;
    out << "Sample recording " << summary.folder << ": " << summary.frameCount << " frames, "
        << summary.imuSampleCount << " IMU samples, " << summary.duration << " s; frames in";
    for (const std::string &path : summary.framePaths) out << " " << path;
    return out.str();
}

// Runs from start to end in one call and throws at the first failure. Files already written then
// stay behind, and the next call into the same folder removes them under their known names.
SampleRecordingSummary generateSampleRecording(const std::string &folder, const SampleRecordingOptions &options) {
    // Comes before anything touches the disk, so an invalid option leaves an existing recording as
    // it was.
    checkOptions(options);
    if (folder.empty()) util::throwError("sample recording: no output folder given");
    if (!util::createDirectories(folder) || !util::isDirectory(folder)) {
        util::throwErrorf("sample recording: cannot create the folder %s", folder.c_str());
    }
    removeOldRecording(folder);

    const bool stereo = options.cameras == SampleCameras::stereo;
    const bool rgbd = options.cameras == SampleCameras::rgbd;
    // The four depth values combine two independent choices: whether depth comes from the sensor's
    // own viewpoint or the colour camera's, and whether frames carry pre-tracked features with
    // depth as the first stream. Both flags matter only for RGB-D.
    const bool sensorDepth = options.depth == SampleDepth::unaligned || options.depth == SampleDepth::featuresUnaligned;
    const bool depthFirst = options.depth == SampleDepth::features || options.depth == SampleDepth::featuresUnaligned;
    const bool png = options.format == SampleFrameFormat::png;

    const odometry::Parameters parameters;

    const SequenceSettings settings = sampleSequenceSettings(options);
    const SyntheticSequence sequence(settings, parameters);

    const tracker::CameraModelParameters lens = lensParameters(options);
    // One camera model makes the rendering rays and also projects the pre-tracked features, so a
    // feature falls on the image point where its wall point is drawn.
    const std::unique_ptr<tracker::Camera> camera = tracker::Camera::build(lens, options.width, options.height);
    const CameraRays rays = CameraRays::fromCamera(*camera, options.supersampling);

    SampleRecordingSummary summary;
    summary.folder = folder;
    summary.dataPath = util::joinPath(folder, "data.jsonl");
    summary.calibrationPath = util::joinPath(folder, "calibration.json");
    summary.groundTruthPath = util::joinPath(folder, "groundtruth.tum");
    const int streams = stereo || rgbd ? 2 : 1;
    // The order of the paths is the order of the streams: data.mkv and data2.mkv, or frames1 and
    // frames2. These names must stay among those that `removeOldRecording` clears.
    for (int s = 0; s < streams; ++s) {
        summary.framePaths.push_back(png ? util::joinPath(folder, "frames" + std::to_string(s + 1))
                                         : util::joinPath(folder, s == 0 ? "data.mkv" : "data" + std::to_string(s + 1) + ".mkv"));
    }
    if (png) {
        for (const std::string &path : summary.framePaths) {
            if (!util::createDirectories(path)) util::throwErrorf("sample recording: cannot create %s", path.c_str());
        }
    }

    if (settings.target) {
        summary.targetPath = util::joinPath(folder, "target.json");
        std::ofstream definition(summary.targetPath, std::ios::trunc);
        definition << settings.target->definitionJson() << "\n";
        // Closed before the test, because buffered text may fail to reach the disk only when it is
        // flushed.
        definition.close();
        if (!definition) util::throwErrorf("sample recording: cannot write %s", summary.targetPath.c_str());
        // The drawn initial biases: what a camera-IMU calibration should find
        // (constant when the walk densities are zero).
        summary.imuBiasPath = util::joinPath(folder, "imu_biases.json");
        std::ofstream biases(summary.imuBiasPath, std::ios::trunc);
        // Taken from the sequence and not from `settings`, because the actual biases are drawn
        // there; the settings hold only their sizes.
        const ImuNoise &imu = sequence.imuNoise();
        const auto vector = [](const Eigen::Vector3d &v) {
            std::ostringstream out;
            out.precision(17);
            out << "[" << v.x() << ", " << v.y() << ", " << v.z() << "]";
            return out.str();
        };
        biases << "{\"gyroscopeBias\": " << vector(imu.initialGyroscopeBias)
               << ", \"accelerometerBias\": " << vector(imu.initialAccelerometerBias) << "}\n";
        biases.close();
        if (!biases) util::throwErrorf("sample recording: cannot write %s", summary.imuBiasPath.c_str());
    }

    std::ofstream truth(summary.groundTruthPath, std::ios::trunc);
    // Checked before rendering starts, so that an unwritable path does not cost a whole run.
    if (!truth.is_open()) util::throwErrorf("sample recording: cannot write %s", summary.groundTruthPath.c_str());

    {
        // RGB-D depth registered to the colour camera still comes from a
        // camera of its own (a depth sensor beside it); the calibration
        // describes that one as camera 1, as a device's calibration does. The
        // replay tracks the depth's second views through it.
        std::vector<Eigen::Matrix4d> calibratedCameras = sequence.imuToCamera;
        // Chosen once for the whole recording, since their indices serve as feature ids across
        // frames. Left empty when no features are sent.
        const std::vector<Eigen::Vector3d> wallFeaturePoints =
            rgbd && depthFirst ? wallPoints(settings.room, options.seed) : std::vector<Eigen::Vector3d>();
        if (rgbd) {
            Eigen::Matrix4d depthSensor = calibratedCameras.front();
            // The matrix takes IMU coordinates to camera coordinates. For a camera moved b metres
            // along its own x axis each point lies b further to the left, so the x translation
            // falls by b while the rotation stays. Rendering moves the sensor's centre the
            // opposite way in sign, by +b along x, and the two must agree.
            depthSensor(0, 3) -= settings.baseline; // the sensor sits `baseline` to the camera's right
            calibratedCameras.push_back(depthSensor);
        }
        std::unique_ptr<Vio> vio = Vio::builder()
                                       .setCalibrationJSON(calibrationJson(options, lens, calibratedCameras))
                                       .setConfigurationYAML(configurationYaml(options, settings.imu))
                                       .setRecordingFolder(folder)
                                       .setRecordingOnly(true)
                                       .build();
        bool first = true;
        double firstTime = 0, lastTime = 0;
        // Keeps the first and the most recently delivered time over IMU samples and frame stamps
        // together. The difference becomes the recording's duration, so it is the span of the data
        // and not the requested length.
        const auto span = [&](double t) {
            if (first) firstTime = t;
            first = false;
            lastTime = t;
        };
        // The gyroscope and accelerometer readings share one time stamp and count as one sample in
        // the summary.
        const auto onImu = [&](const ImuSample &sample) {
            span(sample.time);
            const Eigen::Vector3d &g = sample.gyroscope, &a = sample.accelerometer;
            vio->addGyro(sample.time, Vector3d{g.x(), g.y(), g.z()});
            vio->addAcc(sample.time, Vector3d{a.x(), a.y(), a.z()});
            ++summary.imuSampleCount;
        };
        const auto onFrame = [&](int k) {
            const double time = sequence.frameTime(k);
            // Rendered at IMU time `time`, stamped by the camera's clock.
            const double stamp = time + options.cameraTimeOffset;
            span(stamp);
            std::vector<cv::Mat> images;
            cv::Mat depth, faces;
            // An RGB-D recording has a single camera, so `depth` and `faces` are filled once and
            // belong to `images[0]`.
            for (int c = 0; c < settings.cameraCount; ++c) {
                Eigen::Matrix3d R;
                Eigen::Vector3d centre;
                sequence.cameraPose(c, time, R, centre);
                cv::Mat image = sequence.room.renderRays(rays, R, centre, rgbd ? &depth : nullptr,
                    rgbd ? &faces : nullptr);
                // Noise goes on the grey image before tinting, so the three colour channels of a
                // pixel share it. The depth image gets none here.
                sequence.addImageNoise(image, k, c);
                images.push_back(image);
            }
            char name[32];
            // Frame 12 becomes /00000012.png. `removeOldRecording` searches for this pattern, so
            // the two must change together.
            std::snprintf(name, sizeof(name), "/%08d.png", k);
            if (rgbd) {
                Eigen::Matrix3d R;
                Eigen::Vector3d centre;
                sequence.cameraPose(0, time, R, centre);
                cv::Mat depthImage = depthMillimetres(depth);
                if (sensorDepth) {
                    // The depth sensor's own view, `baseline` to the camera's right.
                    cv::Mat sensor;
                    // Only the depth of this render is kept and the grey image is dropped. `R`
                    // turns the offset along the camera's x axis into world axes before it is
                    // added to the centre.
                    sequence.room.renderRays(rays, R, centre + R * Eigen::Vector3d(settings.baseline, 0, 0), &sensor);
                    depthImage = depthMillimetres(sensor);
                }
                // Colour pairs put the colour image first; depth-first
                // recordings the depth.
                cv::Mat image = depthFirst ? images[0] : tinted(images[0], faces);
                if (png) {
                    // Swaps the folders in depth-first recordings: depth goes to frames1 and the
                    // grey image to frames2, otherwise colour to frames1 and depth to frames2.
                    writePng(summary.framePaths[depthFirst ? 1 : 0] + name, image);
                    writePng(summary.framePaths[depthFirst ? 0 : 1] + name, depthImage);
                }
                const int w = options.width, h = options.height;
                if (depthFirst) {
                    const std::vector<MonocularFeature> seen =
                        projectFeatures(wallFeaturePoints, *camera, R, centre, w, h);
                    if (sensorDepth) {
                        vio->addFrameUnalignedStereoDepth(stamp, w, h, seen.data(), seen.size(), w, h, depthImage.data,
                            ColorFormat::GRAY16, DEPTH_SCALE, image.data, ColorFormat::GRAY, 0);
                    } else {
                        vio->addFrameMonoFeaturesWithDepth(stamp, w, h, seen.data(), seen.size(), depthImage.data,
                            ColorFormat::GRAY16, image.data, nullptr, ColorFormat::GRAY, DEPTH_SCALE, 0);
                    }
                } else if (sensorDepth) {
                    // Colour and depth are given the same size because both were rendered through
                    // the same rays.
                    vio->addFrameRGBDUnaligned(stamp, w, h, w, h, image.data, depthImage.data, ColorFormat::RGB,
                        ColorFormat::GRAY16, DEPTH_SCALE, 0);
                } else {
                    vio->addFrameRGBD(stamp, w, h, image.data, depthImage.data, ColorFormat::RGB, ColorFormat::GRAY16,
                        DEPTH_SCALE, 0);
                }
            } else if (stereo) {
                if (png) {
                    writePng(summary.framePaths[0] + name, images[0]);
                    writePng(summary.framePaths[1] + name, images[1]);
                }
                vio->addFrameStereo(stamp, options.width, options.height, images[0].data, images[1].data,
                    ColorFormat::GRAY, 0);
            } else {
                if (png) writePng(summary.framePaths[0] + name, images[0]);
                vio->addFrameMono(stamp, options.width, options.height, images[0].data, ColorFormat::GRAY, 0);
            }
            // Written at the IMU time at which the frame was rendered, not at its stamp. With a
            // camera offset of 0.01 s a frame rendered at 2.00 s is recorded as 2.01, while its
            // truth line says 2.00.
            truth << tumLine(time, sequence.truth(time));
            summary.lastFrameTime = stamp;
            if (k == 0) summary.firstFrameTime = stamp;
            ++summary.frameCount;
        };
        // The callbacks refer to locals of this block, among them the `Vio` and the time span, so
        // playing has to finish inside it and the duration can be read only afterwards.
        sequence.play(-1, onImu, onFrame);
        summary.duration = lastTime - firstTime;
        // Destroying the Vio finishes the encoders and writes every line.
    }
    // A stream keeps its failed state, so this one test after closing covers all the truth lines
    // written during the run as well as the final flush.
    truth.close();
    if (!truth) util::throwErrorf("sample recording: writing %s failed", summary.groundTruthPath.c_str());

    if (png) {
        // Only RGB-D depth reaches the raw recorder; its PNG copy is the one
        // the replay should read.
        for (int stream = 0; stream < 3; ++stream) {
            const std::string base = util::joinPath(folder, stream == 0 ? "data" : "data" + std::to_string(stream + 1));
            std::remove((base + ".bin").c_str());
            std::remove((base + ".bin.json").c_str());
        }
    } else {
        // Can only run after the block above has closed, since the videos are complete once the
        // `Vio` is gone.
        for (const std::string &path : summary.framePaths) {
            if (!regularFileWithData(path)) {
                util::throwErrorf("sample recording: the video %s was not written (is ffmpeg installed?)", path.c_str());
            }
        }
    }
    // Checked for both frame formats, because the recorder writes these three whether the images
    // go to videos or to PNG folders.
    for (const char *name : {"data.jsonl", "calibration.json", "vio_config.yaml"}) {
        const std::string path = util::joinPath(folder, name);
        if (!regularFileWithData(path)) util::throwErrorf("sample recording: the recorder did not write %s", path.c_str());
    }
    return summary;
}

// Keeps its own copy of the options, so the caller's may go away. Sequence and camera come from
// the same helpers as in `generateSampleRecording`, and any change to the geometry has to go
// through those helpers to reach both.
struct SampleCalibrationTruth::Scene {
    Scene(const SampleRecordingOptions &options)
        : options(options), sequence(sampleSequenceSettings(options), odometry::Parameters()),
          camera(tracker::Camera::build(lensParameters(options), options.width, options.height)) {}
    const SampleRecordingOptions options;
    const SyntheticSequence sequence;
    const std::unique_ptr<tracker::Camera> camera;
};

SampleCalibrationTruth::SampleCalibrationTruth(const SampleRecordingOptions &options) {
    checkOptions(options);
    // The other methods dereference the sequence's target, which is set only when the options name
    // one, so `none` is refused here once for all of them.
    if (options.target == SampleTarget::none) util::throwError("sample calibration truth: the options have no target");
    scene.reset(new Scene(options));
}

// Defined in this place because `Scene` is complete here; a smart pointer such as
// `std::unique_ptr` needs the full type to delete it.
SampleCalibrationTruth::~SampleCalibrationTruth() = default;

int SampleCalibrationTruth::frameCount() const { return scene->sequence.frameCount(); }

int SampleCalibrationTruth::cameraCount() const { return scene->sequence.settings.cameraCount; }

// Adds the same offset as the recording does, so the result can be matched to the stamps of the
// recorded frames. The poses used below take the time without it.
double SampleCalibrationTruth::recordedFrameTime(int k) const {
    return scene->sequence.frameTime(k) + scene->options.cameraTimeOffset;
}

const CalibrationTarget &SampleCalibrationTruth::target() const { return *scene->sequence.settings.target; }

Eigen::Matrix4d SampleCalibrationTruth::imuToCamera(int camera) const {
    // A camera index out of range throws from `at`; a negative one turns into a huge unsigned
    // value and is caught the same way.
    return scene->sequence.imuToCamera.at(static_cast<std::size_t>(camera));
}

// Gives one entry per board corner, in the order of `corners()`, and replaces whatever the two
// vectors held. A pixel means something only where `valid` is true. The image borders are not
// tested here, so callers that need corners inside the frame must compare with the image size.
void SampleCalibrationTruth::cornerPixels(int k, int camera, std::vector<Eigen::Vector2d> &pixels,
    std::vector<bool> &valid) const {
    Eigen::Matrix3d R;
    Eigen::Vector3d centre;
    scene->sequence.cameraPose(camera, scene->sequence.frameTime(k), R, centre);
    const CalibrationTarget &board = target();
    pixels.assign(board.corners().size(), Eigen::Vector2d::Zero());
    valid.assign(board.corners().size(), false);
    for (std::size_t i = 0; i < board.corners().size(); ++i) {
        // Goes from board to world coordinates, and the next line from world to camera axes.
        const Eigen::Vector3d world = board.rotation() * board.corners()[i] + board.position();
        const Eigen::Vector3d ray = R.transpose() * (world - centre);
        // A corner behind the camera is not projected at all and keeps the zero pixel from above.
        valid[i] = ray.z() > 0 && scene->camera->rayToPixel(ray, pixels[i]);
    }
}

// Returns the angle in radians between the board's normal and the line from its centre to the
// camera: 0 when seen head-on, π/2 when edge-on. A camera 1 m out along the normal and 1 m to the
// side gives π/4.
double SampleCalibrationTruth::viewTilt(int k, int camera) const {
    Eigen::Matrix3d R;
    Eigen::Vector3d centre;
    scene->sequence.cameraPose(camera, scene->sequence.frameTime(k), R, centre);
    const CalibrationTarget &board = target();
    const Eigen::Vector2d c = board.boardCentre();
    const Eigen::Vector3d middle = board.rotation() * Eigen::Vector3d(c.x(), c.y(), 0) + board.position();
    // The third column of the rotation is the board's z axis in world coordinates; the sign of
    // `facing()` decides which of its two sides counts as the front.
    const Eigen::Vector3d normal = board.facing() * board.rotation().col(2);
    const double cosine = normal.dot((centre - middle).normalized());
    // Rounding can bring the product of two unit vectors slightly above 1 or below -1, where
    // `acos` returns NaN, so the cosine is limited first.
    return std::acos(std::max(-1.0, std::min(1.0, cosine)));
}

} // namespace test
} // namespace kelvaro
