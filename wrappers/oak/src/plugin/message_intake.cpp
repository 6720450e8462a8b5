// The session worker's intake: one IMU message, or one complete group of
// camera, depth, keyframe-candidate and tracked-feature messages, handed to
// the Vio input that fits the configuration.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "api/input_validation.hpp"
#include "plugin/session_impl.hpp"
#include "util/error.hpp"
#include "wrapper_error.hpp"

namespace py = pybind11;

namespace kelvaro {
namespace daiPlugin {
namespace {

#define INTAKE_ASSERT(condition) KELVARO_WRAPPER_ASSERT(condition, "wrappers/oak/src/plugin")

// A number the Vio takes from a caller.
bool plausibleInput(double v) { return std::isfinite(v) && std::abs(v) <= api::maxInputMagnitude; }

double seconds(const py::object &duration) { return duration.attr("total_seconds")().cast<double>(); }

// The middle of the exposure.
double frameTime(const py::object &message) {
    return seconds(message.attr("getTimestampDevice")()) - 0.5 * seconds(message.attr("getExposureTime")());
}

std::string typeName(const py::object &message) {
    return py::str(message.attr("getType")().attr("name")).cast<std::string>();
}

// The Vio's pixel type for a DepthAI image type; false for one it cannot
// take. The Vio reads colour pixels with their channels side by side (as
// DepthAI's interleaved types, the colour camera preview's default); the
// planar types hold one plane per channel and are interleaved on intake.
bool colorFormatOf(const std::string &name, ColorFormat &format, bool &planar) {
    planar = name == "RGB888p" || name == "BGR888p";
    if (name == "RAW8" || name == "GRAY8" || name == "NV12") format = ColorFormat::GRAY;
    else if (name == "RAW16") format = ColorFormat::GRAY16;
    else if (name == "RGB888i" || name == "RGB888p") format = ColorFormat::RGB;
    else if (name == "BGR888i" || name == "BGR888p") format = ColorFormat::BGR;
    else if (name == "NONE") format = ColorFormat::NONE;
    else return false;
    return true;
}

ColorFormat toColorFormat(const py::object &message) {
    const std::string name = typeName(message);
    ColorFormat format = ColorFormat::NONE;
    bool planar = false;
    if (colorFormatOf(name, format, planar)) return format;
    util::warn("Unsupported image format " + name);
    wrapperError("Cannot convert image to Kelvaro format");
}

std::size_t bytesPerPixel(ColorFormat format) {
    switch (format) {
    case ColorFormat::GRAY16: return 2;
    case ColorFormat::RGB:
    case ColorFormat::BGR: return 3;
    default: return 1;
    }
}

std::size_t imageBytes(ImageSize size, ColorFormat format) {
    return static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * bytesPerPixel(format);
}

// A camera running at another resolution than the session was built for:
// every image would be refused alike, so the session fails, naming both sizes.
void checkImageSize(const py::object &message, ImageSize expected, const char *name) {
    const int width = message.attr("getWidth")().cast<int>();
    const int height = message.attr("getHeight")().cast<int>();
    if (width != expected.width || height != expected.height) {
        wrapperErrorf("unexpected dimensions in %s image: %dx%d pixels where the session expects %dx%d", name, width,
            height, expected.width, expected.height);
    }
}

// A message's pixel bytes, kept alive by `array` (or, interleaved from
// planes, by `interleaved`) while the Vio reads them.
struct Pixels {
    py::array array;
    std::shared_ptr<std::vector<std::uint8_t>> interleaved;
    std::uint8_t *data = nullptr;
    std::size_t size = 0;
};

// A planar colour image (its size checked against the bytes) as the Vio
// reads colour: the three channels of each pixel side by side.
void interleavePlanes(Pixels &pixels, ImageSize size) {
    const std::size_t plane = static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height);
    auto out = std::make_shared<std::vector<std::uint8_t>>(plane * 3);
    const std::uint8_t *in = pixels.data;
    for (std::size_t i = 0; i < plane; ++i)
        for (std::size_t c = 0; c < 3; ++c) (*out)[3 * i + c] = in[c * plane + i];
    pixels.interleaved = out;
    pixels.data = out->data();
    pixels.size = out->size();
}

bool isPlanar(const py::object &message) {
    ColorFormat format = ColorFormat::NONE;
    bool planar = false;
    return colorFormatOf(typeName(message), format, planar) && planar;
}

Pixels pixelData(const py::object &message) {
    Pixels pixels;
    pixels.array = py::array::ensure(message.attr("getData")());
    if (!pixels.array || py::str(pixels.array.attr("dtype")).cast<std::string>() != "uint8" ||
        !(pixels.array.flags() & py::array::c_style))
        wrapperError("image data is not a contiguous array of bytes");
    pixels.data = static_cast<std::uint8_t *>(const_cast<void *>(pixels.array.data()));
    // Asked of NumPy itself: the descriptor layout pybind11 reads for
    // itemsize differs between NumPy versions.
    pixels.size = pixels.array.attr("nbytes").cast<std::size_t>();
    return pixels;
}

// The Vio reads `expected` pixels of `format`: an image of another size, or
// a buffer shorter than that, is refused rather than read past its end.
Pixels imagePixels(const py::object &message, ImageSize expected, ColorFormat format, const char *name) {
    checkImageSize(message, expected, name);
    Pixels pixels = pixelData(message);
    if (pixels.size < imageBytes(expected, format)) wrapperErrorf("too few pixel bytes in %s image", name);
    if (imageBytes(expected, format) > 0 && isPlanar(message)) interleavePlanes(pixels, expected);
    return pixels;
}

const py::object *messageOf(const internal::MessageGroup &group, const char *name) {
    const auto found = group.frames.find(name);
    return found != group.frames.end() && found->second.present ? &found->second.message : nullptr;
}

// A keyframe image from a device script, at the size the Vio is told for it
// (`expected`) and, given `required`, of that pixel type. It only comes with
// the features, so one that does not fit is left out with a counted warning
// and the features go on without it.
Pixels scriptImage(const py::object &message, ImageSize expected, const ColorFormat *required, ColorFormat &format,
    const char *name, util::DroppedInputs &drops) {
    const int width = message.attr("getWidth")().cast<int>();
    if (width <= 0) return {}; // frames the device script skipped
    Pixels pixels = pixelData(message);
    if (!pixels.data) return {};
    const std::string type = typeName(message);
    bool planar = false;
    std::size_t n = 0;
    if (!colorFormatOf(type, format, planar)) {
        if (drops.drop(n)) util::warnf("Ignoring %s image of unsupported type %s (count %zu)", name, type.c_str(), n);
        return {};
    }
    const int height = message.attr("getHeight")().cast<int>();
    if (width != expected.width || height != expected.height) {
        if (drops.drop(n)) {
            util::warnf("Ignoring %s image of %dx%d pixels: the estimator takes %dx%d (count %zu)", name, width, height,
                expected.width, expected.height, n);
        }
        return {};
    }
    if (required && format != *required) {
        if (drops.drop(n)) {
            util::warnf(
                "Ignoring %s image: its pixel type differs from the primary script image's (count %zu)", name, n);
        }
        return {};
    }
    if (pixels.size < imageBytes(expected, format)) {
        if (drops.drop(n)) {
            util::warnf("Ignoring %s image of %zu bytes: %dx%d pixels need %zu (count %zu)", name, pixels.size,
                expected.width, expected.height, imageBytes(expected, format), n);
        }
        return {};
    }
    if (planar) interleavePlanes(pixels, expected);
    return pixels;
}

} // namespace

template <class Call> void SessionImpl::frameCall(Call &&call) {
    py::gil_scoped_release release;
    call(*vio);
}

void SessionImpl::callHook(const py::object &hook, const char *name, const py::object &message) {
    if (!hook || hook.is_none()) return;
    // Named by a close that waits long for the worker.
    hookRunning = name;
    try {
        hook(message);
    } catch (...) {
        hookRunning = nullptr;
        throw;
    }
    hookRunning = nullptr;
}

bool SessionImpl::processImuQueue() {
    if (!imuQueue.attr("has")().cast<bool>()) return false;
    const py::object message = imuQueue.attr("get")();
    const py::object packets = message.attr("packets");
    callHook(hooks.imu, "imu", message);
    for (const py::handle packet : packets) {
        const py::object acc = packet.attr("acceleroMeter");
        const py::object gyro = packet.attr("gyroscope");
        Vector3d value;
        double time = 0;
        if (accReports.admit(acc, time, value)) vio->addAcc(time, value);
        if (gyroReports.admit(gyro, time, value)) {
            vio->addGyro(time, value);
            checkFrameStall(time);
        }
    }
    return true;
}

void SessionImpl::checkFrameStall(double imuTime) {
    // Longer than a camera takes to start after the IMU.
    constexpr double STALL_SECONDS = 2.0;
    // A report stamped far from the one before (a glitch the estimator
    // drops, or a clock that jumped) says nothing of the time without
    // frames: the count starts again at the next report.
    constexpr double MAX_IMU_STEP_SECONDS = 1.0;
    if (configuration.disableCameras) return;
    const bool jumped = stallImuSeen && !(std::abs(imuTime - lastStallImuTime) <= MAX_IMU_STEP_SECONDS);
    stallImuSeen = true;
    lastStallImuTime = imuTime;
    if (jumped) {
        lastFrameGroupTime = -1;
        return;
    }
    if (lastFrameGroupTime < 0) lastFrameGroupTime = imuTime;
    if (frameStallWarned || !(imuTime - lastFrameGroupTime > STALL_SECONDS)) return;
    const std::vector<std::string> missing = queueSync->missingStreams();
    if (missing.empty()) return;
    std::string names;
    for (const std::string &name : missing) names += (names.empty() ? "" : ", ") + name;
    frameStallWarned = true;
    util::warnf("No %s message%s from the device for %.1f s while IMU data arrives: no frames reach the estimator "
                "until %s again",
        names.c_str(), missing.size() == 1 ? "" : "s", imuTime - lastFrameGroupTime,
        missing.size() == 1 ? "it comes" : "they come");
}

bool SessionImpl::ImuReports::admit(const py::object &report, double &time, Vector3d &value) {
    time = seconds(report.attr("getTimestampDevice")());
    const long sequence = report.attr("getSequenceNum")().cast<long>();
    // A sensor slower than the packets repeats its last report in them.
    if (seen && sequence == lastSequence && time == lastTime) return false;
    // A device that restarted (a reconnect boots it again) numbers its
    // reports from the start on a clock that starts again. The estimator
    // cannot go back in time: it would take nothing from the device any more
    // and the caller would wait for outputs that never come.
    constexpr double RESTART_SECONDS = 1.0;
    if (seen && sequence < lastSequence && time < lastTime - RESTART_SECONDS) {
        wrapperErrorf("the device restarted: its %s reports are numbered from %ld again and its clock went back from "
                      "%.3f s to %.3f s; the session cannot go back in time (start a new session)",
            sensor, sequence, lastTime, time);
    }
    lost.check(sequence);
    seen = true;
    lastSequence = sequence;
    lastTime = time;
    value = Vector3d{static_cast<double>(report.attr("x").cast<float>()),
        static_cast<double>(report.attr("y").cast<float>()), static_cast<double>(report.attr("z").cast<float>())};
    // The Vio refuses such a value from a caller; from a device it is a
    // glitch, dropped so that the session goes on.
    return glitches.check(plausibleInput(time) && plausibleInput(value.x) && plausibleInput(value.y) &&
                          plausibleInput(value.z));
}

bool SessionImpl::processFrameGroup() {
    if (!queueSync->poll() || !queueSync->isGroupComplete()) return false;
    const internal::MessageGroup group = queueSync->takeGroup();
    if (group.hasTime) lastFrameGroupTime = group.time;
    frameStallWarned = false;
    const py::object *primary = messageOf(group, "primary");
    const py::object *secondary = messageOf(group, "secondary");
    const py::object *depth = messageOf(group, "depth");
    const py::object *primaryScript = messageOf(group, "primaryScript");
    const py::object *secondaryScript = messageOf(group, "secondaryScript");
    const auto trackedEntry = group.features.find("trackedFeatures");
    const internal::FeatureMessage *tracked =
        trackedEntry != group.features.end() && trackedEntry->second.present ? &trackedEntry->second : nullptr;

    double time = primary ? frameTime(*primary) : -1;

    if (configuration.useEncodedVideo) {
        INTAKE_ASSERT(primary != nullptr);
        const Pixels first = pixelData(*primary);
        Pixels second;
        InputFrame frames[2];
        const auto encodedFrame = [](InputFrame &frame, const py::object &message, const Pixels &pixels) {
            frame.data = pixels.data;
            frame.width = message.attr("getWidth")().cast<std::int32_t>();
            frame.height = message.attr("getHeight")().cast<std::int32_t>();
            frame.colorFormat = ColorFormat::H264;
            frame.dataSize = pixels.size;
        };
        encodedFrame(frames[0], *primary, first);
        InputFrameSet set;
        set.frames = frames;
        set.frameCount = 1;
        if (secondary) {
            second = pixelData(*secondary);
            encodedFrame(frames[1], *secondary, second);
            set.frameCount = 2;
        }
        set.time = time;
        set.tag = 0;
        frameCall([&](api::PollingAPI &v) { v.addFrameSet(&set); });
        return true;
    }

    if (depth) {
        const double depthTime = frameTime(*depth);
        time = depthTime;
        callHook(hooks.depth, "depth", *depth);
    }
    if (primaryScript) {
        callHook(configuration.useColor ? hooks.color : hooks.monoPrimary, primaryHookName(), *primaryScript);
    }
    if (secondaryScript) callHook(hooks.monoSecondary, "monoSecondary", *secondaryScript);

    const double depthScale = calibration.depthScale;
    if (!configuration.useStereo || configuration.useFeatureTracker) {
        if (tracked) {
            callHook(hooks.trackedFeatures, "trackedFeatures", tracked->message);
            features.clear();
            for (const py::handle feature : tracked->trackedFeatures) {
                const py::object position = feature.attr("position");
                // The device's ids are unsigned 32-bit numbers that grow
                // through a session: the Vio's signed ids take them bit for
                // bit, so ids past 2^31 stay distinct instead of failing.
                const auto id = static_cast<std::int32_t>(feature.attr("id").cast<std::uint32_t>());
                const MonocularFeature f{id, position.attr("x").cast<float>(), position.attr("y").cast<float>()};
                // The Vio refuses the whole frame for one such feature; from
                // the device it is a glitch, dropped so the rest goes on.
                if (featureGlitches.check(plausibleInput(f.x) && plausibleInput(f.y))) features.push_back(f);
            }
            // The keyframe images go to the Vio at the size it is told for
            // the features: the depth size with stereo depth, else the
            // primary size.
            const ImageSize imageSize = configuration.useStereo && !configuration.useColor ? depthSize : primarySize;
            ColorFormat imageFormat = ColorFormat::NONE;
            Pixels image;
            if (primaryScript) {
                image = scriptImage(
                    *primaryScript, imageSize, nullptr, imageFormat, "primary script", scriptImageDrops);
            }
            if (configuration.useColor && configuration.useStereo) {
                INTAKE_ASSERT(depth != nullptr);
                const Pixels depthPixels = imagePixels(*depth, depthSize, ColorFormat::GRAY16, "depth");
                frameCall([&](api::PollingAPI &v) {
                    v.addFrameUnalignedStereoDepth(time, primarySize.width, primarySize.height, features.data(),
                        features.size(), depthSize.width, depthSize.height, depthPixels.data, ColorFormat::GRAY16,
                        depthScale, image.data, imageFormat, 0);
                });
            } else if (configuration.useStereo) {
                INTAKE_ASSERT(depth != nullptr);
                const Pixels depthPixels = imagePixels(*depth, depthSize, ColorFormat::GRAY16, "depth");
                Pixels secondImage;
                if (image.data && secondaryScript) {
                    ColorFormat secondFormat = imageFormat;
                    secondImage = scriptImage(*secondaryScript, imageSize, &imageFormat, secondFormat,
                        "secondary script", scriptImageDrops);
                }
                // Both gray images or neither.
                const bool both = image.data && secondImage.data;
                frameCall([&](api::PollingAPI &v) {
                    v.addFrameMonoFeaturesWithDepth(time, depthSize.width, depthSize.height, features.data(),
                        features.size(), depthPixels.data, ColorFormat::GRAY16, both ? image.data : nullptr,
                        both ? secondImage.data : nullptr, imageFormat, depthScale, 0);
                });
            } else {
                INTAKE_ASSERT(primary != nullptr);
                checkImageSize(*primary, primarySize, "primary mono (meta)");
                frameCall([&](api::PollingAPI &v) {
                    if (image.data) {
                        v.addFrameMonoFeaturesWithImage(time, primarySize.width, primarySize.height, features.data(),
                            features.size(), image.data, imageFormat, 0);
                    } else {
                        v.addFrameMonoFeatures(
                            time, primarySize.width, primarySize.height, features.data(), features.size(), 0);
                    }
                });
            }
        } else {
            INTAKE_ASSERT(primary != nullptr);
            const ColorFormat format = toColorFormat(*primary);
            const Pixels pixels = imagePixels(*primary, primarySize, format, "primary mono");
            callHook(configuration.useColor ? hooks.color : hooks.monoPrimary, primaryHookName(), *primary);
            frameCall([&](api::PollingAPI &v) {
                v.addFrameMono(time, primarySize.width, primarySize.height, pixels.data, format, 0);
            });
        }
        return true;
    }

    INTAKE_ASSERT(primary != nullptr);
    const ColorFormat format = toColorFormat(*primary);
    if (configuration.useGrayDepth) {
        INTAKE_ASSERT(depth != nullptr);
        const Pixels depthPixels = imagePixels(*depth, depthSize, ColorFormat::GRAY16, "depth");
        const Pixels pixels = imagePixels(*primary, primarySize, format, "primary stereo");
        callHook(hooks.monoPrimary, "monoPrimary", *primary);
        frameCall([&](api::PollingAPI &v) {
            v.addFrameRGBD(time, primarySize.width, primarySize.height, pixels.data, depthPixels.data, format,
                ColorFormat::GRAY16, depthScale, 0);
        });
        return true;
    }
    INTAKE_ASSERT(secondary != nullptr);
    const Pixels left = imagePixels(*primary, primarySize, format, "primary stereo");
    const Pixels right = imagePixels(*secondary, primarySize, format, "secondary stereo");
    callHook(hooks.monoPrimary, "monoPrimary", *primary);
    callHook(hooks.monoSecondary, "monoSecondary", *secondary);
    frameCall([&](api::PollingAPI &v) {
        v.addFrameStereo(time, primarySize.width, primarySize.height, left.data, right.data, format, 0);
    });
    return true;
}

} // namespace daiPlugin
} // namespace kelvaro
