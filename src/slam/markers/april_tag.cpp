// AprilTag detection on keyframes, marker poses refined over the corners,
// and the landmarks they give the map.

#include "slam/markers/april_tag.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include <apriltag/apriltag.h>
#include <apriltag/apriltag_pose.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>

#include "parameters/parameters.hpp"
#include "slam/markers/april_tag_marker_file.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/frame_set_access.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/map/map_slice.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/format_string.hpp"

namespace kelvaro {
namespace slam {
namespace {

// Bit errors the decoder corrects: more would take much memory and admit
// false detections.
constexpr int kMaxCorrectedBits = 2;
// Scratch map ids of the refinement.
constexpr std::int32_t kRefinementKeyFrame = 1;

// A tag family's matching constructor and destructor from the library. They stay paired because
// each family has its own destroy function, which is needed again long after the name lookup.
struct Family {
    apriltag_family_t *(*create)();
    void (*destroy)(apriltag_family_t *);
};

const std::map<std::string, Family> &families() {
    // Built on the first call and kept until the program ends, so iterators and references into it
    // stay valid for callers.
    static const std::map<std::string, Family> table{
        {"tag36h11", {tag36h11_create, tag36h11_destroy}},
        {"tag25h9", {tag25h9_create, tag25h9_destroy}},
        {"tag16h5", {tag16h5_create, tag16h5_destroy}},
        {"tagCircle21h7", {tagCircle21h7_create, tagCircle21h7_destroy}},
        {"tagCircle49h12", {tagCircle49h12_create, tagCircle49h12_destroy}},
        {"tagStandard41h12", {tagStandard41h12_create, tagStandard41h12_destroy}},
        {"tagStandard52h13", {tagStandard52h13_create, tagStandard52h13_destroy}},
        {"tagCustom48h12", {tagCustom48h12_create, tagCustom48h12_destroy}},
    };
    return table;
}

// The library allocates its pose matrices with one plain allocation each
// (its destructor is not exported).
void freePose(apriltag_pose_t &pose) {
    // Clearing the pointers afterwards makes a second call harmless, since free accepts null.
    std::free(pose.R);
    std::free(pose.t);
    pose.R = nullptr;
    pose.t = nullptr;
}

// The library puts pixel centres at half-integer coordinates (the image's
// top-left corner at 0); the cameras put them at integers.
constexpr double kLibraryPixelOffset = 0.5;

// Converts a library coordinate to the cameras' convention: 100.5, the centre of a pixel for the
// library, becomes 100.0.
Eigen::Vector2f trackerPixel(const double libraryPixel[2]) {
    return Eigen::Vector2f(static_cast<float>(libraryPixel[0] - kLibraryPixelOffset),
        static_cast<float>(libraryPixel[1] - kLibraryPixelOffset));
}

struct Intrinsics {
    double fx = 0, fy = 0, cx = 0, cy = 0;
};

// Process-wide count over all instances. It goes up as soon as a detector is created, so one whose
// family then fails to fit in memory counts too, and nothing lowers it.
std::atomic<std::uint64_t> detectorsBuilt{0};

// A family name for messages: one that holds bytes a terminal would hide or
// stop at (a NUL) shows them escaped, so it never reads as a valid name.
std::string printableName(const std::string &name) {
    std::string out;
    for (const char c : name) {
        // Plain char may be signed, so bytes from 0x80 up could compare as negative. As unsigned
        // they fall in the escaped range: a newline becomes \x0a, while a printable letter passes
        // unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += util::formatString("\\x%02x", byte);
        }
    }
    return out;
}

// The marker settings as the detector uses them: the marker file's tags (one
// family) or the default marker's size, and the family, looked up by name.
// Nothing is built: a family's decoder costs up to gigabytes.
struct MarkerSettings {
    std::map<std::int32_t, AprilTagMarker> markers;
    std::string familyName;
    Family family{nullptr, nullptr};
};

// Turns the settings into a marker table and a family, throwing on the first value that cannot
// work. Both the constructor and checkAprilTagSettings go through here, so a configuration is
// accepted or refused by the same rules in both.
MarkerSettings resolveMarkerSettings(const odometry::ParametersSlam &slam) {
    MarkerSettings settings;
    if (!slam.aprilTagPath.empty()) {
        std::vector<AprilTagMarker> list;
        loadAprilTagMarkers(list, slam.aprilTagPath);
        if (list.empty()) util::throwErrorf("AprilTag: 0 markers defined in %s!", slam.aprilTagPath.c_str());
        settings.familyName = list.front().family;
        for (const AprilTagMarker &marker : list) {
            // One detector with one family is built per instance, so a file that mixes families
            // cannot be served.
            if (marker.family != settings.familyName) util::throwError("All AprilTags must have the same family!");
            // Keyed by tag id: if the file lists an id twice, the later entry replaces the earlier
            // one.
            settings.markers[marker.id] = marker;
        }
    }
    // Without a file the first tag seen defines the marker by this size:
    // refused now rather than on the worker, at the first tag seen.
    if (settings.markers.empty() && !(slam.aprilTagSize > 0)) {
        util::throwErrorf("Invalid aprilTagSize: %f", slam.aprilTagSize);
    }
    // The family given in the marker file wins; the setting applies when there is no file or its
    // first marker names none.
    if (settings.familyName.empty()) settings.familyName = slam.markerTagFamily;
    const auto found = families().find(settings.familyName);
    if (found == families().end()) {
        util::throwErrorf("Unrecognized tag family name: %s.", printableName(settings.familyName).c_str());
    }
    settings.family = found->second;
    // A sighting counts when its corners reproject within this error; the
    // test squares it, so a negative value would pass as its size, and zero
    // would refuse every sighting.
    if (!(slam.markerMaxCornerError > 0) || !std::isfinite(slam.markerMaxCornerError)) {
        util::throwErrorf("markerMaxCornerError must be a positive number (normalised image units), got %g",
            slam.markerMaxCornerError);
    }
    // Without a file the tag of this id is placed: an id the family does not
    // have is never seen, and the map would never be placed.
    if (settings.markers.empty() && slam.defaultMarkerId != -1) {
        // The number of codes can be read only from a created family, so one is made briefly and
        // destroyed before the check can throw. This does not build the costly decoder, which
        // comes with adding the family to a detector. With 30 codes the accepted ids are 0 to 29.
        apriltag_family_t *family = settings.family.create();
        const std::int64_t codes = static_cast<std::int64_t>(family->ncodes);
        settings.family.destroy(family);
        if (slam.defaultMarkerId < 0 || slam.defaultMarkerId >= codes) {
            util::throwErrorf("defaultMarkerId must be -1 (the first tag seen) or a tag id of %s (0 to %lld), got %d",
                printableName(settings.familyName).c_str(), static_cast<long long>(codes - 1),
                static_cast<int>(slam.defaultMarkerId));
        }
    }
    return settings;
}

// Runs the detector on a frame set's images, gives each known tag a camera-to-marker pose, refines
// that pose in a small scratch map and records the results as landmark observations on the pending
// keyframe. Detector, optimizer, scratch map and result tables are reused from call to call
// without locking, so calls on one instance must not overlap.
class AprilTagImpl : public AprilTag {
public:
    AprilTagImpl(const odometry::Parameters &given, DebugPublisher *publisher)
        : parameters(given), slam(parameters.slam), publisher(publisher) {
        // Set before the optimizer is made from these parameters. The scratch map holds a single
        // keyframe and marker corners, with no motion data to use.
        parameters.slam.slamIgnoreImu = true;
        stereoAllowed = parameters.tracker.useStereo;
        // With detection off, the detector, optimizer and scratch map stay null; detect returns at
        // the same test before touching them.
        if (!slam.markerDetection) return;
        // Settings are resolved, and the optimizer and scratch map made, before the library's raw
        // pointers exist, so an exception up to there leaves nothing to free by hand.
        MarkerSettings settings = resolveMarkerSettings(slam);
        markers = std::move(settings.markers);
        familyName = settings.familyName;
        familyCode = settings.family;
        optimizer = makeMapOptimizer(parameters, 0);
        scratch = Map::create();
        family = familyCode.create();
        detector = apriltag_detector_create();
        ++detectorsBuilt;
        // The library reports a failed decoder allocation only through errno, and a successful
        // call does not reset it. Without this line an older ENOMEM would be taken for a failure
        // here.
        errno = 0;
        apriltag_detector_add_family_bits(detector, family, kMaxCorrectedBits);
        if (errno == ENOMEM) {
            // A constructor that throws does not run its own destructor, so the detector and
            // family have to be released here.
            release();
            util::throwError("April tag: Unable to add family to detector due to insufficient memory to allocate "
                             "the tag-family decoder with the default maximum hamming value of 2. Try choosing an "
                             "alternative tag family.");
        }
        // With one thread the library does its work on the calling thread.
        detector->nthreads = 1;
        detector->refine_edges = true;
        detector->debug = false;
    }

    ~AprilTagImpl() override { release(); }

    void detect(const tracker::FrameSet &frames, Map &map) override {
        if (!slam.markerDetection) return;
        // Both cameras are cleared whatever the mode, because the landmark loop below walks both
        // tables; otherwise camera 1 results of an earlier two-camera frame would be added to this
        // keyframe.
        for (MarkerDetections &d : detected) d.clear();
        mode = selectMode(frames);
        switch (mode) {
        case MarkerDetectionMode::SingleCamera:
            detectIn(frames, map, 0, detected[0]);
            for (auto &entry : detected[0]) refineMonoIfKnown(map, entry.second);
            break;
        case MarkerDetectionMode::TwoCameras:
            detectTwoCameras(frames, map);
            break;
        case MarkerDetectionMode::Depth:
            detectIn(frames, map, 0, detected[0]);
            // Depths must be read before refinement, which copies them into the scratch
            // observations.
            readCornerDepths(frames, map);
            for (auto &entry : detected[0]) refineMonoIfKnown(map, entry.second);
            break;
        }
        if (!slam.useLandmarks) return;
        const KeyFrame *pending = map.pendingKeyFrame();
        // Observations are attached to the keyframe still being built, so with landmarks enabled
        // the caller must have one pending. Without landmarks the method has already returned and
        // needs none.
        KELVARO_ASSERT(pending != nullptr, 151191);
        const auto keyFrameId = static_cast<std::int32_t>(pending->id);
        for (const MarkerDetections &d : detected) updateLandmarks(keyFrameId, map, d);
    }

    MarkerDetectionMode lastMode() const override { return mode; }

    // Refers to internal storage that the next detect call clears. Camera 1 has entries only after
    // a two-camera pass.
    const MarkerDetections &detections(int cameraIndex) const override {
        if (cameraIndex < 0 || cameraIndex > 1) util::throwErrorf("AprilTag: no detections of camera %d", cameraIndex);
        return detected[static_cast<std::size_t>(cameraIndex)];
    }

private:
    void release() {
        // The detector goes first: destroying it frees the decode tables attached to the family,
        // so the family must still exist. Null checks and resets allow calls on a partly built or
        // already released instance.
        if (detector != nullptr) apriltag_detector_destroy(detector);
        if (family != nullptr) familyCode.destroy(family);
        detector = nullptr;
        family = nullptr;
    }

    // Picks the mode from what the frame set carries. If stereo is not allowed the answer is
    // single camera, even when depth is present. With no first image the depth pairs decide, then
    // the number of tracker frames; otherwise the two images decide by which of them has a bitmap.
    MarkerDetectionMode selectMode(const tracker::FrameSet &frames) {
        if (!stereoAllowed) return MarkerDetectionMode::SingleCamera;
        const std::shared_ptr<tracker::Image> &first = frames.images[0];
        const std::shared_ptr<tracker::Image> &second = frames.images[1];
        if (first == nullptr) {
            if (frames.hasFirstDepthPair() || frames.hasSecondDepthPair()) return MarkerDetectionMode::Depth;
            // A mono rig has no second camera to detect in.
            frameCount(frames, trackerFrames);
            return trackerFrames.size() >= 2 ? MarkerDetectionMode::TwoCameras : MarkerDetectionMode::SingleCamera;
        }
        if (second == nullptr) return MarkerDetectionMode::SingleCamera;
        const bool firstUsable = first->hasBitmap();
        const bool secondUsable = second->hasBitmap();
        if (firstUsable && secondUsable) return MarkerDetectionMode::TwoCameras;
        if (secondUsable) return MarkerDetectionMode::SingleCamera;
        // Reached when the second image exists but has no bitmap, whether or not the first has
        // one.
        return MarkerDetectionMode::Depth;
    }

    // Null for a tag whose size is not known. Such a tag is still reported and gives a landmark,
    // but gets no pose and no refinement. The pointer stays valid while other markers are
    // inserted, as std::map does not move its elements.
    const AprilTagMarker *knownMarker(std::int32_t id) const {
        const auto found = markers.find(id);
        return found == markers.end() ? nullptr : &found->second;
    }

    void refineMonoIfKnown(Map &map, MarkerDetection &d) {
        if (const AprilTagMarker *marker = knownMarker(d.id)) refineMono(map, *marker, d);
    }

    // Tags seen by both cameras are refined jointly, the others from the one view they have. If
    // consistency is required, a tag seen once is still refined but marked invalid: it keeps its
    // better pose and simply does not count.
    void detectTwoCameras(const tracker::FrameSet &frames, Map &map) {
        detectIn(frames, map, 0, detected[0]);
        detectIn(frames, map, 1, detected[1]);
        const bool bothRequired = slam.markerStereoConsistency;
        for (auto &entry : detected[0]) {
            const AprilTagMarker *marker = knownMarker(entry.first);
            if (marker == nullptr) continue;
            const auto other = detected[1].find(entry.first);
            if (other != detected[1].end()) {
                refineStereo(map, *marker, entry.second, other->second);
            } else {
                refineMono(map, *marker, entry.second);
                if (bothRequired) entry.second.valid = false;
            }
        }
        for (auto &entry : detected[1]) {
            const AprilTagMarker *marker = knownMarker(entry.first);
            // Tags also found by camera 0 were refined as a pair in the first loop; doing them
            // again here would overwrite the joint result with a one-view one.
            if (marker == nullptr || detected[0].count(entry.first) != 0) continue;
            refineMono(map, *marker, entry.second);
            if (bothRequired) entry.second.valid = false;
        }
    }

    void readCornerDepths(const tracker::FrameSet &frames, Map &map) {
        const std::shared_ptr<tracker::DepthFrame> depth = frameDepth(frames, trackerFrames);
        const Camera::Model *model = map.camera(0).model.get();
        for (auto &entry : detected[0]) {
            MarkerDetection &d = entry.second;
            // True only if all four corners have a positive depth. The loop stops at the first
            // that has not, so cornerDepths may be partly filled and must be read together with
            // this flag.
            d.hasDepth = depth != nullptr && model != nullptr;
            for (int i = 0; i < 4 && d.hasDepth; ++i) {
                Eigen::Vector2f pixel;
                // Corners are stored in the camera model's coordinates, so they are projected back
                // to pixels to look up the depth image.
                if (!model->toPixel(d.corners[static_cast<std::size_t>(i)], pixel)) {
                    d.hasDepth = false;
                    break;
                }
                const float distance = depth->getDistance(pixel.x(), pixel.y());
                d.cornerDepths[static_cast<std::size_t>(i)] = distance;
                d.hasDepth = distance > 0;
            }
        }
    }

    // Read once per camera id and then served from the cache, so a camera's intrinsics are taken
    // as constant for the lifetime of this object.
    const Intrinsics &intrinsicsOf(std::int32_t cameraId, const tracker::Camera &camera) {
        const auto found = intrinsics.find(cameraId);
        if (found != intrinsics.end()) return found->second;
        const tracker::CameraModelParameters p = camera.getParameters();
        return intrinsics[cameraId] = {p.focalLengthX, p.focalLengthY, p.principalPointX, p.principalPointY};
    }

    // Fills `out` with the detections of camera `cameraIndex`.
    void detectIn(const tracker::FrameSet &frames, Map &map, int cameraIndex, MarkerDetections &out) {
        // Cleared before the checks, so each early return below means no detections rather than
        // old ones.
        out.clear();
        const util::Bitmap *bitmap = frameImagePointer(frames, cameraIndex, trackerFrames);
        const std::shared_ptr<const tracker::Camera> trackerCamera = frameCamera(frames, cameraIndex, trackerFrames);
        Camera &camera = map.camera(cameraIndex);
        if (bitmap == nullptr || trackerCamera == nullptr || camera.model == nullptr) return;
        const cv::Mat &pixels = bitmap->asMat();
        // The detector reads 8-bit grey images only.
        if (pixels.type() != CV_8UC1 || pixels.empty()) return;
        const Intrinsics &k = intrinsicsOf(cameraIndex, *trackerCamera);
        // Wraps the bitmap's memory without copying it. The row stride is passed separately
        // because rows may be padded beyond their width, and the const_cast is there because the
        // library's image type holds a non-const pointer.
        image_u8_t image{pixels.cols, pixels.rows, static_cast<std::int32_t>(pixels.step[0]),
            const_cast<std::uint8_t *>(pixels.ptr<std::uint8_t>())};
        // As in the constructor, errno is the only failure signal, so a leftover EAGAIN must be
        // cleared first.
        errno = 0;
        zarray_t *found = apriltag_detector_detect(detector, &image);
        if (errno == EAGAIN) {
            apriltag_detections_destroy(found);
            util::throwErrorf("April tag: Unable to create the %d threads requested.", detector->nthreads);
        }
        // Freed however the loop ends.
        const std::unique_ptr<zarray_t, void (*)(zarray_t *)> owner(found, apriltag_detections_destroy);
        const Eigen::Matrix3d modelToCamera = trackerCamera->getRotation();
        for (int n = 0; n < zarray_size(found); ++n) {
            apriltag_detection_t *det = nullptr;
            zarray_get(found, n, &det);
            // With no marker file this runs at the first tag ever seen, before the lookup below,
            // so that this very tag can already get a pose. Once the table has an entry it is not
            // run again.
            if (markers.empty()) defineDefaultMarker(det->id);
            // The first detection of an id in an image is kept and later ones are dropped, since
            // results are keyed by id.
            if (out.count(det->id) != 0) {
                util::warnf("Detected AprilTag with id=%d multiple times in the same image!", det->id);
                continue;
            }
            MarkerDetection d;
            d.id = det->id;
            d.cameraIndex = cameraIndex;
            bool converted = true;
            // Stops at the first corner the model cannot convert; the whole detection is then
            // skipped, because later steps need all four.
            for (std::size_t i = 0; i < 4 && converted; ++i) {
                converted = camera.model->fromPixel(trackerPixel(det->p[i]), d.corners[i]);
            }
            const Eigen::Vector2f centre = trackerPixel(det->c);
            if (!converted || !camera.model->fromPixel(centre, d.center)) continue;
            if (const AprilTagMarker *marker = knownMarker(det->id)) {
                // The pose estimator works on the library's raw pixels, so the principal point is
                // moved into that convention instead of the corners. With cx 320 and a corner at
                // 321.5, 321.5 - 320.5 gives the same offset of 1 as 321 - 320 does for the
                // cameras.
                apriltag_detection_info_t info{
                    det, marker->size, k.fx, k.fy, k.cx + kLibraryPixelOffset, k.cy + kLibraryPixelOffset};
                apriltag_pose_t pose{nullptr, nullptr};
                estimate_tag_pose(&info, &pose);
                Eigen::Matrix3d R;
                Eigen::Vector3d t;
                for (int r = 0; r < 3; ++r) {
                    // The library stores matrices row by row, hence the index r * 3 + c.
                    for (int c = 0; c < 3; ++c) R(r, c) = pose.R->data[r * 3 + c];
                    t(r) = pose.t->data[r];
                }
                freePose(pose);
                // Tag to the model's frame; the camera frame may be turned from it.
                const util::SE3 tagToModel(t, Eigen::Quaterniond(R));
                // Read from right to left: the transposed rotation takes camera coordinates to the
                // model's frame, and the inverse takes those to the tag. The stored pose thus maps
                // camera to marker, the direction the refinement and reprojects rely on.
                d.pose = tagToModel.inverse() * util::SE3(Eigen::Vector3d::Zero(),
                    Eigen::Quaterniond(modelToCamera.transpose()));
                // A degenerate estimate can hold infinities or NaN. It is replaced by the identity
                // and flagged, and refinement skips detections without a pose.
                d.hasPose = d.pose.matrix().allFinite();
                if (!d.hasPose) d.pose = util::SE3();
            }
            out.emplace(d.id, d);
        }
    }

    // The size was checked when the module was built.
    void defineDefaultMarker(std::int32_t detectedId) {
        AprilTagMarker marker;
        // With the setting at -1 the tag just seen becomes the marker. With it at 7 and tag 3 seen
        // first, marker 7 is defined and tag 3 stays unknown.
        marker.id = slam.defaultMarkerId == -1 ? detectedId : slam.defaultMarkerId;
        marker.size = slam.aprilTagSize;
        markers[marker.id] = marker;
    }

    // The scratch map: the map's cameras, one keyframe at `keyFrameToMarker`
    // and the marker's corners as fixed points.
    void prepareScratch(const Map &map, const util::SE3 &keyFrameToMarker, const AprilTagMarker &marker) {
        // The marker's own frame serves as the world of the scratch map. Everything from the
        // previous tag is cleared first, as the keyframe and point ids are the same each time;
        // corners 0 to 3 become points 1 to 4.
        scratch->clear();
        for (const auto &entry : map.cameras()) Camera::copyTo(entry.second, scratch->addCamera(entry.first));
        KeyFrame &keyFrame = scratch->addKeyFrame(kRefinementKeyFrame);
        keyFrame.id = kRefinementKeyFrame;
        keyFrame.pose = keyFrameToMarker;
        keyFrame.vioPose = keyFrameToMarker;
        for (int i = 0; i < 4; ++i) {
            MapPoint &point = scratch->addMapPoint(i + 1);
            point.id = static_cast<std::uint32_t>(i + 1);
            point.position = markerCorner(marker.size, i);
        }
    }

    // Adds one corner as seen by one camera. In the stereo case the second camera finds the
    // observation the first one made and appends to it, so a point has one observation with two
    // entries.
    void observe(std::int32_t cameraIndex, const MarkerDetection &d, int corner, bool withDepth) {
        KeyFrameObservation &observation = scratch->findObservation(kRefinementKeyFrame, corner + 1) != nullptr
            ? scratch->observation(kRefinementKeyFrame, corner + 1)
            : scratch->addObservation(kRefinementKeyFrame, corner + 1);
        observation.mapPointId = static_cast<std::uint32_t>(corner + 1);
        const auto i = static_cast<std::size_t>(corner);
        // These are the camera model's coordinates from fromPixel, not image pixels.
        observation.pixels.push_back({cameraIndex, d.corners[i].x(), d.corners[i].y()});
        if (withDepth) {
            observation.depth = d.cornerDepths[i];
            observation.depthMeasured = d.hasDepth;
        }
    }

    // True unless the solve failed numerically.
    bool optimizeScratch() {
        MapSlice slice;
        slice.addWholeMap(*scratch, nullptr);
        // The corners' positions are known exactly from the marker size. Left free, they could
        // move along with the keyframe, and neither scale nor position would be pinned down.
        for (int i = 0; i < 4; ++i) slice.setFixed(VariableId::mapPoint(i + 1), true);
        // A solve that merely stopped early is accepted; reprojects then judges whether its pose
        // is good enough.
        return optimizer->optimize(*scratch, slice) != OptimizationStatus::NumericalFailure;
    }

    util::SE3 refinedCameraPose(const Map &map, std::int32_t cameraIndex) const {
        // Camera to keyframe, then keyframe to marker: the same direction as MarkerDetection's
        // pose.
        return scratch->keyFrame(kRefinementKeyFrame, false).pose * map.camera(cameraIndex).pose.inverse();
    }

    void refineMono(const Map &map, const AprilTagMarker &marker, MarkerDetection &d) {
        // Without a starting pose there is nothing to refine. On this path, and after a numerical
        // failure, the pose and valid flag stay as they came.
        if (!d.hasPose) return;
        // Chains keyframe to camera with camera to marker, since the optimizer moves the keyframe
        // and not the camera.
        prepareScratch(map, d.pose * map.camera(d.cameraIndex).pose, marker);
        for (int i = 0; i < 4; ++i) observe(d.cameraIndex, d, i, true);
        if (!optimizeScratch()) return;
        d.pose = refinedCameraPose(map, d.cameraIndex);
        d.valid = reprojects(map, marker, d);
    }

    // Solves one keyframe pose from both views, so the two resulting camera poses agree with the
    // cameras' mounting. If one view lacks a pose, the other is refined alone.
    void refineStereo(const Map &map, const AprilTagMarker &marker, MarkerDetection &d0, MarkerDetection &d1) {
        if (!d0.hasPose || !d1.hasPose) {
            if (d0.hasPose) refineMono(map, marker, d0);
            if (d1.hasPose) refineMono(map, marker, d1);
            if (slam.markerStereoConsistency) d0.valid = d1.valid = false;
            return;
        }
        // Only camera 0's pose seeds the solve; the estimate of camera 1 is not used beyond the
        // check that it exists.
        prepareScratch(map, d0.pose * map.camera(d0.cameraIndex).pose, marker);
        for (int i = 0; i < 4; ++i) {
            observe(d0.cameraIndex, d0, i, false);
            observe(d1.cameraIndex, d1, i, false);
        }
        if (!optimizeScratch()) return;
        d0.pose = refinedCameraPose(map, d0.cameraIndex);
        d1.pose = refinedCameraPose(map, d1.cameraIndex);
        d0.valid = reprojects(map, marker, d0);
        d1.valid = reprojects(map, marker, d1);
        // Under the consistency rule one bad view rejects both.
        if (slam.markerStereoConsistency) d0.valid = d1.valid = d0.valid && d1.valid;
    }

    // Every corner, moved into the camera by the detection's pose, lands
    // within `markerMaxCornerError` of where it was detected.
    bool reprojects(const Map &map, const AprilTagMarker &marker, const MarkerDetection &d) const {
        const Camera::Model *model = map.camera(d.cameraIndex).model.get();
        if (model == nullptr) return false;
        const util::SE3 markerToCamera = d.pose.inverse();
        const float limit = static_cast<float>(slam.markerMaxCornerError);
        for (int i = 0; i < 4; ++i) {
            const Eigen::Vector3d p = markerToCamera.transformPoint(markerCorner(marker.size, i));
            // A corner at or behind the camera plane has no meaningful projection. The negated
            // comparison also rejects NaN, as does the one on the error below.
            if (!(p.z() > 0)) return false;
            Eigen::Vector2d detected;
            if (!model->unproject(d.corners[static_cast<std::size_t>(i)], detected)) return false;
            const Eigen::Vector2f error = (Eigen::Vector2d(p.x() / p.z(), p.y() / p.z()) - detected).cast<float>();
            // Both sides are on the plane at depth 1, so the limit does not depend on resolution.
            // With a limit of 0.01, an error of (0.006, 0.006) gives 0.000072 against 0.0001 and
            // passes; at a focal length of 500 pixels that limit is about 5 pixels.
            if (!(error.squaredNorm() <= limit * limit)) return false;
        }
        return true;
    }

    void updateLandmarks(std::int32_t keyFrameId, Map &map, const MarkerDetections &d) {
        for (const auto &entry : d) {
            const MarkerDetection &detection = entry.second;
            const AprilTagMarker *marker = knownMarker(detection.id);
            // Pose and corners are written only when the landmark is created, so later sightings
            // do not overwrite what the map already holds for it. A tag without a known marker
            // gets the identity pose and no corners.
            if (!map.hasLandmark(detection.id)) {
                Landmark &landmark = map.addLandmark(detection.id);
                landmark.id = static_cast<std::uint32_t>(detection.id);
                landmark.corners.clear();
                landmark.pose = util::SE3();
                if (marker != nullptr) {
                    landmark.pose = marker->tagToWorld;
                    for (int i = 0; i < 4; ++i) {
                        landmark.corners.push_back(marker->tagToWorld.transformPoint(markerCorner(marker->size, i)));
                    }
                }
            }
            // One observation per camera: a tag seen by both adds two to the same landmark.
            // Invalid detections are recorded as well, so readers have to check the valid and
            // hasPose flags.
            LandmarkObservation &observation =
                map.addLandmarkObservation(keyFrameId, detection.id, detection.cameraIndex);
            observation.landmarkId = detection.id;
            observation.cameraIndex = detection.cameraIndex;
            observation.pose = detection.pose;
            observation.hasDepth = detection.hasDepth;
            observation.valid = detection.valid;
            observation.hasPose = detection.hasPose;
            observation.center = detection.center;
            observation.markerSize = marker != nullptr ? marker->size : 0.0f;
            observation.corners.assign(detection.corners.begin(), detection.corners.end());
            // Left empty without full depth, so partly read values do not reach the map.
            observation.cornerDepths.clear();
            if (detection.hasDepth) {
                observation.cornerDepths.assign(detection.cornerDepths.begin(), detection.cornerDepths.end());
            }
        }
    }

    odometry::Parameters parameters; // private copy: visual-only optimisation
    // Refers into the copy above, not into the caller's object. It must stay declared after that
    // member, because members are initialised in declaration order.
    const odometry::ParametersSlam &slam;
    bool stereoAllowed = true;
    std::unique_ptr<MapOptimizer> optimizer;
    DebugPublisher *publisher;
    // Kept because release needs the family's own destroy function.
    Family familyCode{nullptr, nullptr};
    apriltag_family_t *family = nullptr;
    apriltag_detector_t *detector = nullptr;
    std::map<std::int32_t, Intrinsics> intrinsics; // by camera id, from first use
    std::string familyName;
    // Known markers by tag id, from the file; without one it is empty until the first tag is seen.
    std::map<std::int32_t, AprilTagMarker> markers;
    // Camera 0 (also single-camera and depth mode) and camera 1.
    std::array<MarkerDetections, 2> detected;
    MarkerDetectionMode mode = MarkerDetectionMode::SingleCamera;
    TrackerFrames trackerFrames;
    std::unique_ptr<Map> scratch;
};

} // namespace

// The shared pointer carries the family's own destroy function as its deleter. An unknown name
// gives null instead of an exception.
std::shared_ptr<apriltag_family> createAprilTagFamily(const std::string &name) {
    const auto found = families().find(name);
    if (found == families().end()) return nullptr;
    return std::shared_ptr<apriltag_family>(found->second.create(), found->second.destroy);
}

std::unique_ptr<AprilTag> AprilTag::create(const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<AprilTagImpl>(parameters, publisher);
}

std::uint64_t builtAprilTagDetectors() { return detectorsBuilt.load(); }

// Lets a caller reject bad marker settings early, by the same exceptions the constructor would
// throw, without paying for the decoder. Nothing is checked when detection is off.
void checkAprilTagSettings(const odometry::Parameters &parameters) {
    if (parameters.slam.markerDetection) resolveMarkerSettings(parameters.slam);
}

// Corners lie in the marker's plane, centred on its origin, in the order in which the library
// lists a detection's corners; another order would pair image corners with the wrong points. For
// size 0.2, corner 0 is (-0.1, 0.1, 0) and corner 2 is (0.1, -0.1, 0).
Eigen::Vector3d markerCorner(float size, int corner) {
    const float h = size / 2;
    switch (corner) {
    case 0: return Eigen::Vector3d(-h, h, 0);
    case 1: return Eigen::Vector3d(h, h, 0);
    case 2: return Eigen::Vector3d(h, -h, 0);
    case 3: return Eigen::Vector3d(-h, -h, 0);
    default: util::throwErrorf("AprilTag: invalid corner id: %d", corner);
    }
}

} // namespace slam
} // namespace kelvaro
