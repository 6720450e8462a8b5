/*
 * Feeds one recorded sample into the odometry engine: the record is shown to a callback, held back
 * until its playback time, then each group of readings it carries goes to the matching input call.
 * Camera frames go last, by one of three roads: a reused internal frame set, a public frame set
 * built from reused lists, or a separate call picked by the videos and depth found. On that last
 * road images are checked for size or pixel layout before their raw pointers are handed over, and
 * a mismatch raises an error naming the frame, camera and source. The two frame-set roads take an
 * image's size from the image itself.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "api/internal_api.hpp"
#include "kelvaro/pose.hpp"
#include "kelvaro/vio_inputs.hpp"
#include "parameters/command_line_parameters.hpp"
#include "replay/input_filter.hpp"
#include "replay/input_sample.hpp"
#include "replay/internal_replay.hpp"
#include "replay/recording_files.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"
#include "util/profiler.hpp"

namespace kelvaro {
namespace replay {

namespace {

// The cast checks nothing, so a code from the recording may match no enumerator. On the
// individual-call road `checkImage` refuses a code for which `colorFormatLayout` finds no layout.
ColorFormat toColorFormat(std::int32_t code) { return static_cast<ColorFormat>(code); }

std::vector<MonocularFeature> toMonoFeatures(const std::vector<odometry::InputFeature> &features) {
    std::vector<MonocularFeature> out;
    out.reserve(features.size());
    for (const odometry::InputFeature &f : features) out.push_back(MonocularFeature{f.id, f.x, f.y});
    return out;
}

// An entry holding a null pointer counts as no image, so callers may dereference the entry once
// this returns true.
bool hasBitmap(const odometry::InputSample &record, int camera) {
    if (!record.bitmaps.present) return false;
    auto it = record.bitmaps.value.find(camera);
    return it != record.bitmaps.value.end() && it->second;
}

} // namespace

// The groups are independent: one record may fill several, and absent ones are passed over. Most
// inputs are stamped with the record's time, but the recorded global pose uses its own time, and
// the external pose and global pose input are passed on as whole objects. An exception from any
// step leaves the later inputs of the record unfed and the paced callback uncalled.
void InternalReplayImpl::processRecord(const odometry::InputSample &record) {
    if (recordCallback) recordCallback(record);
    // Pacing comes before the first input, so the wall times noted for latencies below do not
    // include the wait. The lead is kept only for the paced callback at the end.
    const double lead = pace(record);
    KELVARO_ASSERT(vio != nullptr, 91031);
    api::InternalAPI &v = *vio;
    const odometry::Parameters &p = parameters->parameters;
    const double t = record.time;

    if (record.gyroscope.present) {
        // The wall time is queued before the sample is fed, so an output that arrives during
        // `addGyro` already finds its entry. The lock is released before the call into the Vio.
        if (latency && p.odometry.outputAtImuTimes) {
            std::lock_guard<std::mutex> lock(latency->gyroMutex);
            latency->gyros.push_back({t, monotonicNanoseconds()});
        }
        v.addGyro(t, record.gyroscope.value);
    }
    if (record.accelerometer.present) v.addAcc(t, record.accelerometer.value);
    if (record.barometer.present) {
        const odometry::BarometerReading &b = record.barometer.value;
        // A missing temperature is passed as -1, which no real reading in kelvins can be.
        v.addBarometer(t, b.pressureHectopascals, b.temperatureKelvins.present ? b.temperatureKelvins.value : -1.0);
    }
    if (record.magnetometer.present) v.addMagnetometer(t, record.magnetometer.value);
    if (record.worldMagneticField.present) v.addWorldMagneticField(t, record.worldMagneticField.value);
    if (record.altitude.present) v.addAltitude(t, record.altitude.value);
    if (record.heading.present) v.addHeading(t, record.heading.value);
    if (record.speed.present) {
        v.addSpeed(t, static_cast<double>(record.speed.value.speed), static_cast<double>(record.speed.value.variance));
    }
    if (record.vpsPoints.present) v.addFrameCameraRaysTo3D(t, record.vpsPoints.value, record.vpsCameraIndex);
    if (record.vpsWgs.present) v.addFrameCameraRaysToWgs(t, record.vpsWgs.value, record.vpsCameraIndex);
    if (record.globalPoseInput.present) v.addGlobalPose(record.globalPoseInput.value);
    if (record.recordedGlobalPose.present) {
        const odometry::RecordedGlobalPose &g = record.recordedGlobalPose.value;
        // The velocity goes in with `secondCovariance`, which is the identity by default, while
        // the position below uses the ENU position covariance.
        if (g.velocity.present) v.addVelocity(g.time, g.velocity.value, g.secondCovariance);
        const WgsCoordinates wgs{g.latitude, g.longitude, g.altitude};
        if (g.orientation.present) {
            v.addGnss(g.time, wgs, g.orientation.value, g.enuPositionCovariance, -1.0);
        } else {
            v.addGnss(g.time, wgs, g.enuPositionCovariance);
        }
    }
    if (record.lidar.present) {
        const odometry::LidarScan &scan = record.lidar.value;
        util::LidarSample sample;
        sample.model = scan.model;
        // Only the start of the scan is passed on; `endTime` is not. Each point brings its own
        // time on the data clock, so the spread within the scan is kept.
        sample.time = scan.startTime;
        sample.points.reserve(scan.points.size());
        for (const odometry::LidarPoint &point : scan.points) {
            util::LidarSample::Point out;
            out.x = point.x;
            out.y = point.y;
            out.z = point.z;
            out.time = point.time;
            out.reflectivity = point.reflectivity;
            out.intensity = point.intensity;
            // Placeholder points are copied with the flag at 0 instead of being dropped, so the
            // points keep their places in ring-ordered data.
            out.valid = point.valid ? 1 : 0;
            sample.points.push_back(out);
        }
        v.addLidar(sample);
    }
    if (record.externalPose.present) {
        const odometry::ExternalPoseReading &e = record.externalPose.value;
        v.addAbsolutePose(e.pose, e.positionCovariance, e.orientationVariance);
    }
    if (record.externalVelocity.present) {
        v.addVelocity(t, record.externalVelocity.value.velocity, record.externalVelocity.value.covariance);
    }
    // The default of -1 means no trigger, and 0 is ignored as well.
    if (record.triggerTag > 0) {
        int tag = record.triggerTag;
        if (latency) {
            std::lock_guard<std::mutex> lock(latency->triggerMutex);
            // With latency statistics on, the recorded tag is replaced by a running one. Trigger
            // tags count up from 1073741823 and frame tags from 1, so the two ranges stay apart:
            // the first frame gets 1, the first trigger 1073741823 and the second 1073741824.
            tag = latency->nextTriggerTag++;
            latency->triggers.push_back({tag, monotonicNanoseconds()});
        }
        v.addTrigger(t, tag);
    }

    // Frames follow all other readings of the record, so the Vio has those of the same time before
    // it gets the images.
    if (record.frames.present) processFrames(record);

    if (pacedRecordCallback) pacedRecordCallback(record, lead);
}

// `replayAsFrameSets` is tested first and wins when both frame-set settings are on. Each of those
// two roads returns early, so the choice by video count further down applies only when both are
// off.
void InternalReplayImpl::processFrames(const odometry::InputSample &record) {
    const odometry::Parameters &p = parameters->parameters;
    api::InternalAPI &v = *vio;

    // The recorded frame number is the tag unless something overrides it. With a separate RGB
    // video every frame is tagged 0; otherwise, with latencies measured at frame times, a counter
    // takes over, so recorded frames 120 and 121 go in as 1 and 2 if they are the first.
    int tag = record.frameNumber;
    if (rgbVideo) {
        tag = 0;
    } else if (latency && p.odometry.outputAtFrameTimes) {
        std::lock_guard<std::mutex> lock(latency->frameMutex);
        tag = latency->nextFrameTag++;
        latency->frames.push_back({tag, monotonicNanoseconds()});
    }
    if (replayProfiler) replayProfiler->nextFrame();
    // Stored before the frame is fed, so an output that comes during the call cannot be ahead of
    // the tag the end of the replay waits for.
    lastFedFrameTag.store(tag);

    const std::vector<odometry::InputFrame> &elements = record.frames.value;
    // Everything below reads element 0, so an empty list has to stop here.
    if (elements.empty()) throw std::out_of_range("invalid vector subscript");
    const odometry::InputFrame &e0 = elements[0];
    // Only the individual-call road reads this. Because depth on camera 0 without `useStereo` ends
    // up here, the depth-first branches further down are reached only with `useStereo` on.
    const bool featuresOnly =
        (!p.tracker.useStereo && e0.hasDepth) || toColorFormat(e0.colorFormat) == ColorFormat::NONE;

    if (p.odometry.replayAsFrameSets) {
        // The set is created at the first frame record and then reused; it is resized and reset
        // before being filled, and all its frames share the time of element 0.
        if (!workFrameSet) workFrameSet.reset(new tracker::FrameSet());
        tracker::FrameSet &frameSet = *workFrameSet;
        frameSet.resizeFrames(elements.size());
        frameSet.reset(e0.time, tag, nullptr);
        for (std::size_t j = 0; j < elements.size(); ++j) {
            const odometry::InputFrame &e = elements[j];
            tracker::FrameImpl &frame = *frameSet.frames[j];
            frame.monoFeatures = toMonoFeatures(e.features);
            frame.orbFeatures = e.orbFeatures;
            frame.freakFeatures = e.freakFeatures;
            frame.setWidth(e.width);
            frame.setHeight(e.height);
            frame.setIsDepth(e.hasDepth);
            frame.setDepthScale(e.depthScale);
            // A missing image is no error on this road: the frame keeps the size given by the line
            // and is not marked as having data. When there is an image, its real size replaces the
            // described one.
            if (hasBitmap(record, static_cast<int>(j))) {
                frame.bitmap = record.bitmaps.value.at(static_cast<int>(j));
                frame.setHasData(true);
                frame.setWidth(frame.bitmap->getWidth());
                frame.setHeight(frame.bitmap->getHeight());
            }
            if (e.exposureTimeSeconds.present) frame.setExposureTime(e.exposureTimeSeconds.value);
            if (e.gain.present) frame.setGain(e.gain.value);
        }
        // The same set is emptied right after this call and refilled by the next record, so
        // nothing may go on reading it once the call returns.
        v.processFrameSetCopy(frameSet);
        // The record's bitmaps are not kept beyond this record.
        for (auto &frame : frameSet.frames) frame->reset();
        return;
    }

    if (p.slam.replayAsFeatureFrameSets) {
        const std::size_t count = elements.size();
        // `assign` puts every frame back to its defaults, so no pointer from the previous record
        // survives in a field that this one leaves unset.
        workInputFrames.assign(count, InputFrame());
        workFeatures.resize(count);
        workFreakFeatures.resize(count);
        for (std::size_t j = 0; j < count; ++j) {
            const odometry::InputFrame &e = elements[j];
            InputFrame &frame = workInputFrames[j];
            workFeatures[j] = toMonoFeatures(e.features);
            // The frame points into `workFeatures`, so that list must not be changed again before
            // the set is fed. An empty list is given as null with count 0.
            frame.features = workFeatures[j].empty() ? nullptr : workFeatures[j].data();
            frame.featureCount = static_cast<std::int32_t>(workFeatures[j].size());
            std::vector<InputFreakFeature> &freak = workFreakFeatures[j];
            freak.resize(e.freakFeatures.size());
            // A size of 31.7 becomes 31, while NaN or 3e9 becomes -1: converting a float outside
            // the 32-bit integer range is undefined, and the 2e9 limit stays below that range's
            // end.
            for (std::size_t k = 0; k < freak.size(); ++k) {
                const odometry::FreakDescriptorFeature &source = e.freakFeatures[k];
                InputFreakFeature &target = freak[k];
                std::copy(source.descriptor.begin(), source.descriptor.end(), target.descriptor);
                target.x = source.x;
                target.y = source.y;
                target.attribute1 = source.attribute1;
                target.attributeBytes[0] = 0xff; // the unused field reads as -1
                target.attributeBytes[1] = 0xff;
                // Key-point size in whole pixels; a non-finite size has none.
                target.size = std::isfinite(source.attribute2) && std::fabs(source.attribute2) < 2e9f
                    ? static_cast<std::int32_t>(source.attribute2)
                    : -1;
            }
            frame.extraDataType = InputFrame::EXTRA_DATA_FREAK_FEATURES;
            frame.width = e.width;
            frame.height = e.height;
            frame.hasDepth = e.hasDepth;
            frame.depthScale = static_cast<float>(e.depthScale);
            // Testing first keeps `recordImage` from throwing, so a camera without an image goes
            // in with features only. Size, stride and format come from the bitmap, so they
            // describe the memory that `data` points to.
            if (hasBitmap(record, static_cast<int>(j))) {
                util::Bitmap &bitmap = recordImage(record, static_cast<int>(j));
                frame.data = bitmap.getData();
                frame.width = bitmap.getWidth();
                frame.height = bitmap.getHeight();
                frame.stride = bitmap.getStride();
                frame.colorFormat = bitmap.getColorFormat();
            }
        }
        // The lists are sized before any address is taken, since a later resize could move them
        // and leave `extraData` dangling.
        workFreakLists.resize(count);
        for (std::size_t j = 0; j < count; ++j) {
            workFreakLists[j].features = workFreakFeatures[j].empty() ? nullptr : workFreakFeatures[j].data();
            workFreakLists[j].count = workFreakFeatures[j].size();
            workInputFrames[j].extraData = &workFreakLists[j];
        }
        InputFrameSet frameSet;
        frameSet.frames = workInputFrames.data();
        frameSet.frameCount = static_cast<std::int32_t>(count);
        frameSet.time = e0.time;
        frameSet.tag = tag;
        // The set lives on the stack and points into the work lists and the record's bitmaps, so
        // its pointers must not be used after the call.
        v.addFrameSet(&frameSet);
        return;
    }

    // `n` counts the cameras the line describes and `videoCount` the videos listed for the
    // recording. They can differ, so branches that read a further element test `n` themselves.
    const std::size_t n = elements.size();
    const std::size_t videoCount = videoCameraIndices.size();
    const std::vector<MonocularFeature> features0 = toMonoFeatures(e0.features);
    const MonocularFeature *f0 = features0.empty() ? nullptr : features0.data();
    // Error messages use the recorded number, not `tag`, which may have been replaced.
    const int frame = record.frameNumber;
    // Every image is passed with its own size and format, checked against
    // what the call reads, so a video of another size can never be read past
    // its end.
    const auto image = [&](int camera) -> util::Bitmap & { return recordImage(record, camera); };
    // For calls that are told the size given in the data: the image must match it exactly, or the
    // call would read the buffer with the wrong dimensions.
    const auto sized = [&](int camera, int width, int height, std::int32_t format) -> util::Bitmap & {
        util::Bitmap &bitmap = image(camera);
        checkImage(bitmap, frame, camera, width, height, format);
        return bitmap;
    };
    // For calls that take the size from the image: passing the bitmap's own size makes that half
    // of the check always hold, so only the format can be refused.
    const auto formatted = [&](int camera, std::int32_t format) -> util::Bitmap & {
        util::Bitmap &bitmap = image(camera);
        checkImage(bitmap, frame, camera, bitmap.getWidth(), bitmap.getHeight(), format);
        return bitmap;
    };

    // The order of the branches matters, as the first match wins. For example, two videos with
    // depth on camera 1 are taken as colour plus depth before the plain stereo branch, which would
    // also match, is tried.
    if (featuresOnly) {
        v.addFrameMonoFeatures(e0.time, e0.width, e0.height, f0, features0.size(), tag);
    } else if (videoCount == 1 && e0.imageless) {
        util::Bitmap &b0 = sized(0, e0.width, e0.height, e0.colorFormat);
        v.addFrameMonoFeaturesWithImage(
            e0.time, e0.width, e0.height, f0, features0.size(), b0.getData(), toColorFormat(e0.colorFormat), tag);
    } else if (videoCount == 1 && !e0.hasDepth) {
        util::Bitmap &b0 = formatted(0, e0.colorFormat);
        v.addFrameMono(e0.time, b0.getWidth(), b0.getHeight(), b0.getData(), toColorFormat(e0.colorFormat), tag);
    } else if (videoCount == 2 && n >= 2 && elements[1].hasDepth) {
        const odometry::InputFrame &e1 = elements[1];
        util::Bitmap &b0 = formatted(0, e0.colorFormat);
        util::Bitmap &b1 = formatted(1, e1.colorFormat);
        KELVARO_ASSERT(b1.getChannelCount() == 1, 91032);
        if (e1.depthUnaligned) {
            v.addFrameRGBDUnaligned(e0.time, b0.getWidth(), b0.getHeight(), b1.getWidth(), b1.getHeight(),
                b0.getData(), b1.getData(), toColorFormat(e0.colorFormat), toColorFormat(e1.colorFormat),
                e1.depthScale, tag);
        } else {
            // Set before the call, so an output delivered while the frame is being fed already
            // sees the flag.
            alignedDepthSeen.store(true);
            v.addFrameRGBD(e0.time, b0.getWidth(), b0.getHeight(), b1.getWidth(), b1.getHeight(), b0.getData(),
                b1.getData(), toColorFormat(e0.colorFormat), toColorFormat(e1.colorFormat), e1.depthScale, tag);
        }
    } else if (videoCount != 0 && e0.hasDepth && e0.depthUnaligned) {
        depthFirstFramesSeen.store(true);
        std::uint8_t *depth = sized(0, e0.depthWidth, e0.depthHeight, e0.colorFormat).getData();
        // Camera 0 holds the depth image here, with its own depth size, while the optional camera
        // 1 image must have the main frame size. Without a second element the call gets null and
        // `NONE`.
        std::uint8_t *second = n >= 2 ? sized(1, e0.width, e0.height, elements[1].colorFormat).getData() : nullptr;
        v.addFrameUnalignedStereoDepth(e0.time, e0.width, e0.height, f0, features0.size(), e0.depthWidth,
            e0.depthHeight, depth, toColorFormat(e0.colorFormat), e0.depthScale, second,
            n >= 2 ? toColorFormat(elements[1].colorFormat) : ColorFormat::NONE, tag);
    } else if (videoCount != 0 && e0.hasDepth) {
        depthFirstFramesSeen.store(true);
        alignedDepthSeen.store(true);
        // The number of elements decides which images go along: one gives depth alone, two add
        // camera 1, three add camera 2 as well. The call takes a single image format, so camera 2
        // is checked against the format of camera 1.
        const std::int32_t imageFormat = n >= 2 ? elements[1].colorFormat : 0;
        std::uint8_t *depth = sized(0, e0.width, e0.height, e0.colorFormat).getData();
        std::uint8_t *first = n >= 2 ? sized(1, e0.width, e0.height, imageFormat).getData() : nullptr;
        std::uint8_t *second = n >= 3 ? sized(2, e0.width, e0.height, imageFormat).getData() : nullptr;
        v.addFrameMonoFeaturesWithDepth(e0.time, e0.width, e0.height, f0, features0.size(), depth,
            toColorFormat(e0.colorFormat), first, second, toColorFormat(imageFormat), e0.depthScale, tag);
    } else if (videoCount >= 2) {
        util::Bitmap &b0 = formatted(0, e0.colorFormat);
        // Fetched without a check, so that a size difference gets the message below, which names
        // both videos, instead of the one from `checkImage` that compares with data.jsonl.
        util::Bitmap &b1 = image(1);
        if (b1.getWidth() != b0.getWidth() || b1.getHeight() != b0.getHeight()) {
            util::throwErrorf("Frame %d: the stereo images differ in size: camera 0 (%s) is %dx%d, camera 1 (%s) is "
                              "%dx%d. Both videos of a stereo pair must have the same size.",
                frame, imageSource(0).c_str(), b0.getWidth(), b0.getHeight(), imageSource(1).c_str(),
                b1.getWidth(), b1.getHeight());
        }
        // The sizes are equal by now, so only the format can fail. It is checked against camera
        // 0's because the stereo call takes one format for both images.
        checkImage(b1, frame, 1, b0.getWidth(), b0.getHeight(), e0.colorFormat);
        v.addFrameStereo(
            e0.time, b0.getWidth(), b0.getHeight(), b0.getData(), b1.getData(), toColorFormat(e0.colorFormat), tag);
    } else {
        // Reached, for instance, when the line gives an image format but no video is listed and
        // camera 0 has no depth to be skipped.
        util::throwError("Unknown data/video combination");
    }
}

// Having no reader or no path gives "no video", so the messages built from this never have a blank
// source.
std::string InternalReplayImpl::imageSource(int camera) const {
    bool imageFolder = false;
    const std::string path = reader ? reader->videoPath(camera, imageFolder) : std::string();
    return path.empty() ? "no video" : path;
}

// Two failures are told apart: no video for the camera at all, where the expected file names are
// listed, and a video that has no image for this frame. The end of the function is reached only
// through the throwing call, so there is no return there.
util::Bitmap &InternalReplayImpl::recordImage(const odometry::InputSample &record, int camera) const {
    if (record.bitmaps.present) {
        const auto found = record.bitmaps.value.find(camera);
        if (found != record.bitmaps.value.end() && found->second) return *found->second;
    }
    bool imageFolder = false;
    if (!reader || reader->videoPath(camera, imageFolder).empty()) {
        util::throwErrorf("Frame %d needs an image of camera %d, but the recording has no video of it: expected "
                          "%s in the recording folder.",
            record.frameNumber, camera, expectedVideoNames(camera).c_str());
    }
    util::throwErrorf("Frame %d needs an image of camera %d, but its video (%s) has none for it.",
        record.frameNumber, camera, imageSource(camera).c_str());
}

void InternalReplayImpl::checkImage(
    const util::Bitmap &bitmap, int frame, int camera, int width, int height, std::int32_t format) const {
    if (bitmap.getWidth() != width || bitmap.getHeight() != height) {
        util::throwErrorf("Frame %d: the image of camera %d (%s) is %dx%d, but data.jsonl describes it as %dx%d.",
            frame, camera, imageSource(camera).c_str(), bitmap.getWidth(), bitmap.getHeight(), width, height);
    }
    int channels = 0;
    util::ChannelDataType dataType;
    // The layout lookup has to come first: when it fails, the test stops there and `dataType`,
    // which has no initial value, is not read.
    if (!util::colorFormatLayout(toColorFormat(format), channels, dataType) ||
        channels != bitmap.getChannelCount() || dataType != bitmap.getChannelDataType()) {
        util::throwErrorf("Frame %d: the image of camera %d (%s) has %d channels of another pixel format than the "
                          "colour format %d it is described with.",
            frame, camera, imageSource(camera).c_str(), bitmap.getChannelCount(), static_cast<int>(format));
    }
}

} // namespace replay
} // namespace kelvaro
