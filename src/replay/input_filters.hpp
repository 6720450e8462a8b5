#ifndef KELVARO_REPLAY_INPUT_FILTERS_HPP
#define KELVARO_REPLAY_INPUT_FILTERS_HPP

// The filters of the replay's input chain. Each takes its inner stage at
// construction and lets it fill the record before changing, thinning out or
// dropping parts of it. The chain is built and driven by one thread only.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "replay/input_filter.hpp"
#include "replay/input_sample.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
struct ParametersTracker;
} // namespace odometry
namespace util {
class Bitmap;
}
namespace replay {

struct ReplayTally;
struct ReplayVideoSetup;

using InnerStage = std::shared_ptr<odometry::InputFilter>;

// Multiplies every pixel of the image by `scale`, saturating to the pixel
// type's range (8-bit, 16-bit, float and the other OpenCV depths). Works in
// place unless someone else holds the image too (a video source's preloaded
// frames, a frozen image): then the pointer is first replaced by a copy, so
// darkening never leaks into later records.
void scaleBitmapIntensity(std::shared_ptr<util::Bitmap> &bitmap, float scale);

// The image itself when this pointer is its only owner, else a copy put in
// its place; for filters that change images in place.
util::Bitmap &writableBitmap(std::shared_ptr<util::Bitmap> &bitmap);

// ---------------------------------------------------------------- time, pause, offsets

// Removes chosen sensor kinds during chosen intervals of data time (counted
// from the first frames record); can also darken or freeze the images.
// Text: "kind,start,end,start,end:kind,...", "end" or -1 leaves an interval open.
class FilterPauseData : public odometry::InputFilter {
public:
    // Throws "Kelvaro error: ..." on a malformed text, std::invalid_argument
    // or std::out_of_range on a number that does not parse.
    FilterPauseData(InnerStage inner, const std::string &text, float occlusionScale);
    ~FilterPauseData() override;
    bool process(odometry::InputSample &record) override;

    struct Interval {
        std::string kindName;
        bool active = false;
        double start = 0;
        double end = -1; // -1: open
    };
    // Parsed intervals by pause kind (for inspection).
    const std::map<int, std::vector<Interval>> &intervals() const { return intervals_; }

private:
    bool isPaused(double t, int kind);

    InnerStage inner_;
    std::map<int, std::vector<Interval>> intervals_;
    bool started_ = false;
    double origin_ = 0;
    double lastCheckTime_ = 0;
    float occlusionScale_;
    std::map<int, std::shared_ptr<util::Bitmap>> frozen_;
};

// Moves the record times of chosen sensor kinds. Text: "kind,seconds:...".
class FilterShiftTime : public odometry::InputFilter {
public:
    FilterShiftTime(InnerStage inner, const std::string &text);
    bool process(odometry::InputSample &record) override;
    // Shift of each shift kind in seconds, by kind number.
    const std::array<double, 15> &shifts() const { return shifts_; }

private:
    InnerStage inner_;
    std::array<double, 15> shifts_{};
};

// Moves, turns and re-orients GNSS-like global pose samples and turns external
// velocities. Text: "gnss-pos,x,y,z:gnss-ori,w,x,y,z:gnss-heading,degrees".
class FilterPoseOffset : public odometry::InputFilter {
public:
    FilterPoseOffset(InnerStage inner, const std::string &text);
    ~FilterPoseOffset() override;
    bool process(odometry::InputSample &record) override;

private:
    struct State;
    InnerStage inner_;
    std::unique_ptr<State> state_;
};

// Adds a constant to every heading sample (degrees).
class FilterHeadingOffset : public odometry::InputFilter {
public:
    FilterHeadingOffset(InnerStage inner, float offsetDegrees);
    bool process(odometry::InputSample &record) override;

private:
    InnerStage inner_;
    float offset_;
};

// Adds a constant to every external velocity. Text "v" or "x,y,z", a value
// ending in "%" being a share of the first velocity's component.
class FilterVelocityOffset : public odometry::InputFilter {
public:
    FilterVelocityOffset(InnerStage inner, const std::string &text);
    bool process(odometry::InputSample &record) override;

private:
    InnerStage inner_;
    std::array<double, 3> offsets_{};
    std::array<double, 3> fractions_{};
    bool fractionsPending_ = false;
};

// ---------------------------------------------------------------- images

// Attaches to every frames record the images of its frame number, fixes the
// frame metadata and drops frame sets that carry nothing usable. A frames
// line gets, of each camera, the source frame its number names: the line
// number less the lines before it recorded without an image of that camera
// (they have no frame in the source). Lines lost, repeated or out of order
// therefore move no other line onto another frame. A frame the source has no
// image for (lost, unreadable, past its end, or already read past by a source
// that reads forward only) leaves its line without images: it is dropped and
// counted, never given another frame's image.
class FilterReadImages : public odometry::InputFilter {
public:
    // `videoCameraIndices` is the replay's list and must outlive the filter
    // (it may be filled here when the recording has no video). `tally`, when
    // given, counts the frames lines and those left without images.
    FilterReadImages(InnerStage inner, std::vector<int> &videoCameraIndices, std::unique_ptr<ReplayVideoSetup> videoSetup,
        const odometry::Parameters &parameters, std::shared_ptr<ReplayTally> tally = nullptr);
    ~FilterReadImages() override;
    bool process(odometry::InputSample &record) override;

private:
    bool readImages(odometry::InputSample &record);
    void countLostLinesWithoutImages(const odometry::InputSample &record);
    // Whether the line's number runs ahead of its time: numbers skipped
    // since the previous line that lost lines cannot account for (a damaged
    // number, whose images would be another frame's).
    bool numberAheadOfTime(const odometry::InputSample &record);
    // Camera `camera` has no frame in its source for frames line `number`.
    void markWithoutImage(int camera, int number);
    void fillSizes(odometry::InputSample &record);

    InnerStage inner_;
    std::vector<int> &videoCameraIndices_;
    std::vector<std::pair<int, int>> sizes_;
    std::unique_ptr<ReplayVideoSetup> videoSetup_;
    bool derivedList_ = false;
    bool readVideoFrames_;
    std::vector<int> cameraImageRotations_;
    bool allowMissingFrames_;
    int lastFrameNumber_ = 0;
    // Per camera, the frame numbers (sorted, each once) of the lines recorded
    // without its image.
    std::map<int, std::vector<int>> numbersWithoutImage_;
    // Per camera, the highest source frame asked for.
    std::map<int, int> highestSourceFrame_;
    std::set<int> warnedCameras_;
    std::set<int> warnedLostFrames_;
    std::set<int> warnedPassedFrames_;
    std::set<int> warnedPastPreload_;
    std::set<int> warnedPastEnd_;
    std::set<int> warnedAbsentCameras_;
    // Per camera, a source frame its source was found to end at or before.
    std::map<int, int> endAtOrBelow_;
    bool warnedLostLinesWithoutImages_ = false;
    // The number of the last frames line, -1 before the first.
    int previousFrameNumber_ = -1;
    // The highest number of a frames line (-1 before the first) and its time.
    int highestFrameNumber_ = -1;
    double highestFrameTime_ = 0;
    // Shortest time between two lines of consecutive numbers; 0 before.
    double shortestFrameInterval_ = 0;
    bool warnedNumberAheadOfTime_ = false;
    // Most cameras a frames line has named.
    std::size_t camerasInLines_ = 0;
    // Times of the dropped-image lines since the last frames line.
    std::vector<double> droppedTimes_;
    std::shared_ptr<ReplayTally> tally_;
};

// Evens out image brightness over time (reference mode) or between the two
// cameras of a stereo pair (stereo mode). Leaves the images 8-bit gray.
class FilterMatchIntensities : public odometry::InputFilter {
public:
    enum class Mode { REFERENCE, STEREO };
    FilterMatchIntensities(InnerStage inner, Mode mode, double blend = 1.0);
    ~FilterMatchIntensities() override;
    bool process(odometry::InputSample &record) override;

private:
    struct State;
    InnerStage inner_;
    Mode mode_;
    double blend_;
    std::unique_ptr<State> state_;
};

// Keeps the images of only every n-th frame set.
class FilterKeyframeBitmaps : public odometry::InputFilter {
public:
    FilterKeyframeBitmaps(InnerStage inner, int n);
    bool process(odometry::InputSample &record) override;

private:
    InnerStage inner_;
    int n_;
    int counter_ = 0;
};

// ---------------------------------------------------------------- features

// Computes ORB key points and descriptors on the replayed images.
class FilterOrbDetector : public odometry::InputFilter {
public:
    FilterOrbDetector(InnerStage inner, const odometry::Parameters &parameters);
    ~FilterOrbDetector() override;
    bool process(odometry::InputSample &record) override;

private:
    struct State;
    InnerStage inner_;
    std::unique_ptr<State> state_;
};

// Reads the FREAK descriptor files recorded next to the data lines.
class FilterFreakParser : public odometry::InputFilter {
public:
    // Reads "info.json" of the folder when there is one.
    FilterFreakParser(InnerStage inner, const std::string &recordingFolder);
    bool process(odometry::InputSample &record) override;

    int layoutCode() const { return layoutCode_; }
    bool descriptorPathNaming() const { return descriptorPathNaming_; }

private:
    InnerStage inner_;
    std::string folder_;
    int layoutCode_ = 0;
    bool descriptorPathNaming_ = false;
    std::size_t counter_ = 0;
};

// Reads precomputed FREAK binaries ("freak-bin<k+1>/<n>.bin").
class FilterFreakDetector : public odometry::InputFilter {
public:
    FilterFreakDetector(InnerStage inner, const std::string &recordingFolder, const odometry::ParametersTracker &tracker);
    bool process(odometry::InputSample &record) override;

private:
    InnerStage inner_;
    std::string folder_;
    std::size_t counter_ = 0;
};

// ---------------------------------------------------------------- selection, repetition, initialisation

// Plays the input `repeatCount` times as one continuous input (0 or below:
// without end), moving times and feature ids of later passes forward.
class FilterRepeatInput : public odometry::InputFilter {
public:
    FilterRepeatInput(InnerStage inner, int repeatCount);
    bool process(odometry::InputSample &record) override;

private:
    InnerStage inner_;
    int repeatCount_;
    int passesDone_ = 0;
    double lastOutputTime_ = 0;
    double timeOffset_ = 0;
    std::int32_t largestFeatureId_ = 0;
    std::int32_t featureIdOffset_ = 0;
};

// Warns about gaps and reordering in the frame numbering.
class FilterConsecutiveCheck : public odometry::InputFilter {
public:
    explicit FilterConsecutiveCheck(InnerStage inner);
    bool process(odometry::InputSample &record) override;

private:
    InnerStage inner_;
    bool firstPending_ = true;
    int lastFrameNumber_ = 0;
};

// Keeps frame sets numbered 0, N, 2N, ...
class FilterFrameSub : public odometry::InputFilter {
public:
    FilterFrameSub(InnerStage inner, int stride);
    bool process(odometry::InputSample &record) override;

private:
    InnerStage inner_;
    int stride_;
};

// Keeps the 1st, (N+1)-th, ... accelerometer and gyroscope sample, each kind
// counted on its own.
class FilterImuSub : public odometry::InputFilter {
public:
    FilterImuSub(InnerStage inner, int n);
    bool process(odometry::InputSample &record) override;

private:
    InnerStage inner_;
    int n_;
    int accelerometerCounter_ = 0;
    int gyroscopeCounter_ = 0;
};

// Ends the input at the first frames record `seconds` or more after the first.
class FilterRunUntil : public odometry::InputFilter {
public:
    FilterRunUntil(InnerStage inner, double seconds);
    bool process(odometry::InputSample &record) override;

private:
    InnerStage inner_;
    double limit_;
    bool started_ = false; // a data time of 0 is a valid start
    double startTime_ = 0;
};

// Clears every record until a frames record `seconds` after the first one.
class FilterSkipUntil : public odometry::InputFilter {
public:
    FilterSkipUntil(InnerStage inner, double seconds);
    bool process(odometry::InputSample &record) override;

private:
    InnerStage inner_;
    double limit_;
    bool started_ = false;
    double startTime_ = 0;
    bool skipping_ = true;
};

// Lets `maxFrames` frames records through and ends the input at the next one.
class FilterMaxFrames : public odometry::InputFilter {
public:
    FilterMaxFrames(InnerStage inner, int maxFrames);
    bool process(odometry::InputSample &record) override;

private:
    InnerStage inner_;
    std::uint64_t limit_;
    std::uint64_t framesSeen_ = 0;
};

// Holds all data back until a recorded global pose arrives and for `seconds`
// after it; then lets exactly one recorded pose through with what follows.
class FilterRecordingInitTiming : public odometry::InputFilter {
public:
    FilterRecordingInitTiming(InnerStage inner, double seconds, bool useVelocity, bool useOrientation);
    bool process(odometry::InputSample &record) override;

private:
    InnerStage inner_;
    double window_;
    bool useVelocity_;
    bool useOrientation_;
    bool started_ = false;
    double startTime_ = 0;
    bool done_ = false;
};

// While active, removes GNSS and external pose sources (ground truth stays).
class InputFilterGnssPauseImpl : public odometry::InputFilterGnssPause {
public:
    explicit InputFilterGnssPauseImpl(InnerStage inner);
    bool process(odometry::InputSample &record) override;
    bool toggle() override;

private:
    InnerStage inner_;
    bool active_ = false;
};

// While active, darkens every image by the occlusion scale.
class InputFilterSimulatedOcclusionImpl : public odometry::InputFilterSimulatedOcclusion {
public:
    InputFilterSimulatedOcclusionImpl(InnerStage inner, float scale);
    bool process(odometry::InputSample &record) override;
    bool toggle() override;

private:
    InnerStage inner_;
    float scale_;
    bool active_ = false;
};

} // namespace replay
} // namespace kelvaro

#endif
