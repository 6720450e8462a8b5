// Feature filters: ORB features computed on the replayed images, and FREAK
// features read from descriptor files next to the recording.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "replay/freak_files.hpp"
#include "replay/input_filters.hpp"
#include "tracker/descriptors.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace replay {

namespace {

// Both parts are needed because process() pairs frame i with bitmap i. FilterReadImages clears the
// two together when a record's images can't be used, and the filters below then pass such a record
// on unchanged.
bool hasFramesAndBitmaps(const odometry::InputSample &record) {
    return record.frames.present && record.bitmaps.present;
}

// Appends the features whose positions are finite; NaN or infinite positions
// would poison the tracker.
void appendFinite(const std::vector<odometry::FreakDescriptorFeature> &features,
    std::vector<odometry::FreakDescriptorFeature> &out) {
    // Adds to `out` without emptying it, so callers clear the frame's list first. If the second of
    // three features has a NaN position, the first and third are still kept, in order.
    for (const odometry::FreakDescriptorFeature &f : features) {
        if (!std::isfinite(f.x) || !std::isfinite(f.y)) {
            util::warnf("Non-finite point coordinates: [%f, %f].", f.x, f.y);
            continue;
        }
        out.push_back(f);
    }
}

} // namespace

// ---------------------------------------------------------------- FilterOrbDetector

struct FilterOrbDetector::State {
    // `this->parameters` picks the member copy, not the argument of the same name. The member must
    // stay declared before `descriptors`, since members are initialised in declaration order and
    // destroyed in reverse.
    explicit State(const odometry::Parameters &parameters)
        : parameters(parameters), descriptors(slam::createDescriptors(this->parameters)) {}
    // A copy: the descriptor service keeps a reference to the parameters.
    odometry::Parameters parameters;
    std::unique_ptr<slam::Descriptors> descriptors;
    // Null until the first non-empty image, whose size it is created with; then kept for all
    // cameras and records.
    std::unique_ptr<slam::Descriptors::Detector> detector;
    cv::Mat gray;
    slam::DescriptorSource source;
};

FilterOrbDetector::FilterOrbDetector(InnerStage inner, const odometry::Parameters &parameters)
    : inner_(std::move(inner)), state_(std::make_unique<State>(parameters)) {
    // Tests the member, because the argument has already been moved from.
    KELVARO_ASSERT(inner_ != nullptr, 17141);
}

// Defined here because State must be a complete type where its unique_ptr is destroyed.
FilterOrbDetector::~FilterOrbDetector() = default;

bool FilterOrbDetector::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (!hasFramesAndBitmaps(record)) return true;
    State &s = *state_;
    std::vector<odometry::InputFrame> &frames = record.frames.value;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // at() throws when the map has no entry for this camera, so a missing image has to be
        // present as a null or empty bitmap.
        const std::shared_ptr<util::Bitmap> &bitmap = record.bitmaps.value.at(static_cast<int>(i));
        frames[i].orbFeatures.clear();
        // A frame whose image is missing (allowed missing frames) has no features.
        if (!bitmap || bitmap->empty()) continue;
        // Each branch writes grey pixels to the scratch matrix, so the record's own bitmap keeps
        // its colours for later stages.
        const cv::Mat &image = bitmap->asMat();
        if (image.channels() == 3) {
            cv::cvtColor(image, s.gray, cv::COLOR_BGR2GRAY);
        } else if (image.channels() == 4) {
            cv::cvtColor(image, s.gray, cv::COLOR_BGRA2GRAY);
        } else {
            image.copyTo(s.gray);
        }
        // The feature limit is capped at 2^24 before the cast to int: a setting of 4000000000, too
        // large for a 32-bit int, becomes 16777216 instead of a negative number.
        if (!s.detector) {
            s.detector = s.descriptors->createDetector(s.gray.cols, s.gray.rows,
                static_cast<int>(std::min<unsigned>(s.parameters.slam.slamMaxFeatures, 1u << 24)), 0.0f, s.parameters);
        }
        slam::DescriptorSet &set = s.source.selectPerCamera(0);
        s.detector->detect(s.gray, set, nullptr);
        for (std::size_t j = 0; j < set.size(); ++j) {
            const slam::DescriptorKeyPoint &keyPoint = set.entryAt(j);
            // One feature is made per view, not per key point: a key point with two views gives
            // two features at the same position, each with its own octave, angle and descriptor.
            for (const slam::DescriptorView view : set.view(j)) {
                tracker::OrbDescriptorFeature feature;
                feature.x = keyPoint.x;
                feature.y = keyPoint.y;
                // Bounded on both sides: a 64-byte view is cut to its first 32 bytes, and a
                // 16-byte view is read no further than its end.
                std::memcpy(feature.descriptor.data(), view.data, std::min<std::size_t>(view.width, 32));
                feature.octave = view.info->octave;
                feature.angle = view.info->angle;
                frames[i].orbFeatures.push_back(feature);
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------- FilterFreakParser

FilterFreakParser::FilterFreakParser(InnerStage inner, const std::string &recordingFolder)
    : inner_(std::move(inner)), folder_(recordingFolder) {
    KELVARO_ASSERT(inner_ != nullptr, 17142);
    FreakLayout layout = FreakLayout::FULL;
    // When the folder tells its layout, each frame names its descriptor file itself. Otherwise
    // layoutCode_ keeps its initial value and files are found by number.
    if (freakLayoutOfFolder(folder_, layout)) {
        layoutCode_ = static_cast<int>(layout);
        descriptorPathNaming_ = true;
    }
}

bool FilterFreakParser::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (!hasFramesAndBitmaps(record)) return true;
    const FreakLayout layout = static_cast<FreakLayout>(layoutCode_);
    std::vector<odometry::FreakDescriptorFeature> features;
    std::vector<odometry::InputFrame> &frames = record.frames.value;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        odometry::InputFrame &frame = frames[i];
        // Cleared before the early exits below, so a frame whose file is unnamed, refused or
        // unreadable ends up with no features rather than old ones.
        frame.freakFeatures.clear();
        std::string path;
        if (descriptorPathNaming_) {
            if (frame.descriptorPath.empty()) continue;
            // Refuses (with a warning) paths that leave the recording folder.
            path = freakDescriptorPath(folder_, frame.descriptorPath);
            if (path.empty()) continue;
        } else {
            // All cameras of a record share one number, each in its own folder.
            path = freakFileName(freakFolder(folder_, i), counter_);
        }
        if (!readFreakFile(path, layout, features)) continue;
        appendFinite(features, frame.freakFeatures);
    }
    // Counts records, not files read: a record with an unreadable file still uses up its number,
    // so later ones stay aligned. Records that returned early above use up none.
    ++counter_;
    return true;
}

// ---------------------------------------------------------------- FilterFreakDetector

FilterFreakDetector::FilterFreakDetector(
    InnerStage inner, const std::string &recordingFolder, const odometry::ParametersTracker &)
    : inner_(std::move(inner)), folder_(recordingFolder) {
    KELVARO_ASSERT(inner_ != nullptr, 17143);
}

bool FilterFreakDetector::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (!hasFramesAndBitmaps(record)) return true;
    std::vector<odometry::FreakDescriptorFeature> features;
    std::vector<odometry::InputFrame> &frames = record.frames.value;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Tests for a map entry, not for an image: a camera with a null bitmap still needs its
        // file, while one without an entry is skipped and keeps the features it came with.
        if (record.bitmaps.value.count(static_cast<int>(i)) == 0) continue;
        odometry::InputFrame &frame = frames[i];
        frame.freakFeatures.clear();
        const std::string path = freakFileName(freakBinFolder(folder_, i), counter_);
        // Features come only from files here, so an unreadable one is an error, whereas
        // FilterFreakParser just leaves that frame without features.
        if (!readFreakFile(path, FreakLayout::PRECOMPUTED, features)) {
            util::throwError("Built without FREAK detector support.");
        }
        appendFinite(features, frame.freakFeatures);
    }
    // Advances once per record after all its cameras, as in FilterFreakParser, so the file numbers
    // must count only records that have both frames and bitmaps.
    ++counter_;
    return true;
}

} // namespace replay
} // namespace kelvaro
