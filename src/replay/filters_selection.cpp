// Selection, repetition and initialisation filters, and the two filters that
// are switched on and off while a replay runs.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "replay/input_filters.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace replay {

namespace {

// Tests the present flag alone, so a record whose frame list is present but empty still counts as
// one with frames.
bool hasFrames(const odometry::InputSample &record) { return record.frames.present; }

// Track ids of later passes are moved by an offset that grows with every pass;
// wrap instead of overflowing a signed integer.
std::int32_t addWrapping(std::int32_t a, std::int32_t b) {
    // Unsigned addition is defined modulo 2^32, so 2147483647 plus 1 comes out as -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

} // namespace

// ---------------------------------------------------------------- FilterRepeatInput

FilterRepeatInput::FilterRepeatInput(InnerStage inner, int repeatCount)
    : inner_(std::move(inner)), repeatCount_(repeatCount) {
    KELVARO_ASSERT(inner_ != nullptr, 17101);
}

// When the inner stage runs dry, it is reset and its first record becomes the next output, with
// times and feature ids shifted so that the passes join into one replay.
bool FilterRepeatInput::process(odometry::InputSample &record) {
    if (!inner_->process(record)) {
        ++passesDone_;
        if (passesDone_ == repeatCount_) return false;
        inner_->reset();
        // A failure straight after the reset means there is nothing to repeat, so the replay ends
        // instead of resetting again.
        if (!inner_->process(record)) return false;
        // largestFeatureId_ already holds shifted ids, so the offsets build up: if it stands at 9,
        // ids 0 to 9 of the next pass become 10 to 19, and the offset after that is 20.
        featureIdOffset_ = addWrapping(largestFeatureId_, 1);
        // record.time is still the raw time here. With a last output at 12.5 and a raw time of 2.0
        // the offset is 10.5001, so the new pass starts at 12.5001, just after the old one.
        timeOffset_ = lastOutputTime_ - record.time + 0.0001;
    }
    record.time += timeOffset_;
    if (record.frames.present) {
        for (odometry::InputFrame &frame : record.frames.value) {
            frame.time += timeOffset_;
            for (odometry::InputFeature &feature : frame.features) {
                feature.id = addWrapping(feature.id, featureIdOffset_);
                largestFeatureId_ = std::max(largestFeatureId_, feature.id);
            }
        }
    }
    lastOutputTime_ = record.time;
    record.triggerTag = -1;
    return true;
}

// ---------------------------------------------------------------- FilterConsecutiveCheck

FilterConsecutiveCheck::FilterConsecutiveCheck(InnerStage inner) : inner_(std::move(inner)) {
    KELVARO_ASSERT(inner_ != nullptr, 17102);
}

bool FilterConsecutiveCheck::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    const int n = record.frameNumber;
    // Negative frame numbers leave lastFrameNumber_ alone, so 4, -1, 5 gives no warning.
    if (n < 0) return true;
    if (firstPending_) {
        firstPending_ = false;
        if (n > 1) util::warnf("First frame number is %d.", n);
    } else {
        // Computed wide so a frame number at the top of the range cannot overflow.
        const std::int64_t expected = static_cast<std::int64_t>(lastFrameNumber_) + 1;
        if (n > expected) {
            util::warnf("Frame metadata indices are not consecutive: %lld -> %d", static_cast<long long>(expected), n);
        } else if (n < expected) {
            util::warnf("missing / duplicate / out-of-order frame %d", n);
        }
    }
    // Stored even after a warning, so the check goes on from the number just seen: 4, 7, 8 warns
    // once, at 7.
    lastFrameNumber_ = n;
    return true;
}

// ---------------------------------------------------------------- FilterFrameSub, FilterImuSub

FilterFrameSub::FilterFrameSub(InnerStage inner, int stride) : inner_(std::move(inner)), stride_(stride) {
    KELVARO_ASSERT(inner_ != nullptr, 17103);
    KELVARO_ASSERT(stride_ >= 1, 17104);
}

bool FilterFrameSub::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    // The frame number decides, not a count of records: stride 3 keeps 0, 3 and 6. Other sensor
    // data in the record passes.
    if (hasFrames(record) && record.frameNumber % stride_ != 0) {
        record.frames.present = false;
        record.frames.value.clear();
        record.bitmaps.present = false;
        record.bitmaps.value.clear();
    }
    return true;
}

FilterImuSub::FilterImuSub(InnerStage inner, int n) : inner_(std::move(inner)), n_(n) {
    KELVARO_ASSERT(inner_ != nullptr, 17105);
    KELVARO_ASSERT(n_ >= 1, 17106);
}

// Each sensor has its own counter, so the two are thinned evenly even when they arrive in separate
// records. With n_ at 4 and a counter at 0, one sample is kept and the next three are dropped.
bool FilterImuSub::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (record.accelerometer.present) {
        if (accelerometerCounter_ % n_ != 0) record.accelerometer.present = false;
        // Only the remainder matters; keep the counter small for endless replays.
        accelerometerCounter_ = (accelerometerCounter_ + 1) % n_;
    }
    if (record.gyroscope.present) {
        if (gyroscopeCounter_ % n_ != 0) record.gyroscope.present = false;
        gyroscopeCounter_ = (gyroscopeCounter_ + 1) % n_;
    }
    return true;
}

// ---------------------------------------------------------------- time and frame limits

FilterRunUntil::FilterRunUntil(InnerStage inner, double seconds) : inner_(std::move(inner)), limit_(seconds) {
    KELVARO_ASSERT(inner_ != nullptr, 17107);
}

// The clock starts at the first record with frames, and records without frames are not tested
// against the limit. With a limit of 10 and a start at 3, frames at 12.9 pass and frames at 13 end
// the replay.
bool FilterRunUntil::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (!hasFrames(record)) return true;
    if (!started_) {
        started_ = true;
        startTime_ = record.time;
    }
    return record.time - startTime_ < limit_;
}

FilterSkipUntil::FilterSkipUntil(InnerStage inner, double seconds) : inner_(std::move(inner)), limit_(seconds) {
    KELVARO_ASSERT(inner_ != nullptr, 17108);
}

bool FilterSkipUntil::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (hasFrames(record)) {
        if (!started_) {
            started_ = true;
            startTime_ = record.time;
        }
        if (record.time - startTime_ >= limit_) skipping_ = false;
    }
    // Skipped records are emptied but still reported with true, because false would tell the
    // caller that the replay is over. The record that reaches the limit passes whole.
    if (skipping_) odometry::clearRecord(record);
    return true;
}

// Negative limits become 0 before the cast, since -1 would turn into a huge unsigned number.
FilterMaxFrames::FilterMaxFrames(InnerStage inner, int maxFrames)
    : inner_(std::move(inner)), limit_(static_cast<std::uint64_t>(std::max(maxFrames, 0))) {
    KELVARO_ASSERT(inner_ != nullptr, 17109);
}

// Counts records with frames, not the frames inside them. With a limit of 2, records without
// frames still pass after the second one, and the third ends the replay.
bool FilterMaxFrames::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (hasFrames(record)) ++framesSeen_;
    return framesSeen_ <= limit_;
}

// ---------------------------------------------------------------- FilterRecordingInitTiming

FilterRecordingInitTiming::FilterRecordingInitTiming(
    InnerStage inner, double seconds, bool useVelocity, bool useOrientation)
    : inner_(std::move(inner)), window_(seconds), useVelocity_(useVelocity), useOrientation_(useOrientation) {
    KELVARO_ASSERT(inner_ != nullptr, 17110);
}

// Empties records until the first recorded pose and for window_ seconds after it, then hands on
// one recorded pose and strips the later ones. With a start at 5 and a window of 2, that is the
// first pose at 7 or later.
bool FilterRecordingInitTiming::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (!started_) {
        if (record.recordedGlobalPose.present) {
            started_ = true;
            startTime_ = record.time;
        } else {
            odometry::clearRecord(record);
            return true;
        }
    }
    if (window_ > record.time - startTime_) {
        odometry::clearRecord(record);
    } else if (done_ || !record.recordedGlobalPose.present) {
        record.recordedGlobalPose.present = false;
    } else {
        if (!useVelocity_) record.recordedGlobalPose.value.velocity.present = false;
        if (!useOrientation_) record.recordedGlobalPose.value.orientation.present = false;
        done_ = true;
    }
    return true;
}

// ---------------------------------------------------------------- on-request filters

InputFilterGnssPauseImpl::InputFilterGnssPauseImpl(InnerStage inner) : inner_(std::move(inner)) {
    KELVARO_ASSERT(inner_ != nullptr, 17111);
}

bool InputFilterGnssPauseImpl::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (!active_) return true;
    record.externalPose.present = false;
    record.externalVelocity.present = false;
    if (record.globalPoseInput.present) {
        const int kind = record.globalPoseInput.value.kind;
        // FilterPauseData handles kinds 0 and 1 under PAUSE_GNSS and PAUSE_EXTERNAL. A pose input
        // of another kind passes even while paused.
        if (kind == 0 || kind == 1) record.globalPoseInput.present = false;
    }
    return true;
}

// Returns the new state, which process reads after its pull from the inner stage.
bool InputFilterGnssPauseImpl::toggle() {
    active_ = !active_;
    return active_;
}

InputFilterSimulatedOcclusionImpl::InputFilterSimulatedOcclusionImpl(InnerStage inner, float scale)
    : inner_(std::move(inner)), scale_(scale) {
    KELVARO_ASSERT(inner_ != nullptr, 17112);
}

bool InputFilterSimulatedOcclusionImpl::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (!active_ || !record.bitmaps.present) return true;
    for (auto &entry : record.bitmaps.value) {
        if (entry.second) scaleBitmapIntensity(entry.second, scale_);
    }
    return true;
}

bool InputFilterSimulatedOcclusionImpl::toggle() {
    active_ = !active_;
    return active_;
}

} // namespace replay
} // namespace kelvaro
