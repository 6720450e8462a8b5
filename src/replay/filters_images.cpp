// Image reading and intensity filters: attach the recorded camera images to
// the frames records and adjust them.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <set>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "replay/input_filters.hpp"
#include "replay/replay_tally.hpp"
#include "replay/replay_video_setup.hpp"
#include "replay/video_input.hpp"
#include "tracker/image_comparison.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace replay {

namespace {

// A new bitmap around a matrix that nobody else refers to.
std::shared_ptr<util::Bitmap> bitmapOwning(const cv::Mat &mat) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
    bitmap->asMat() = mat;
    return bitmap;
}

} // namespace

util::Bitmap &writableBitmap(std::shared_ptr<util::Bitmap> &bitmap) {
    KELVARO_ASSERT(bitmap != nullptr, 17131);
    const cv::Mat &mat = bitmap->asMat();
    // The pixels may be shared through the bitmap pointer, through another
    // matrix header on the same buffer, or belong to memory owned elsewhere.
    const bool exclusive = bitmap.use_count() == 1 && (mat.empty() || (mat.u != nullptr && mat.u->refcount == 1));
    if (!exclusive) bitmap = std::shared_ptr<util::Bitmap>(bitmap->clone());
    return *bitmap;
}

void scaleBitmapIntensity(std::shared_ptr<util::Bitmap> &bitmap, float scale) {
    if (!bitmap || bitmap->empty()) return;
    // A scale that is no number would fill float images with NaN: black instead.
    if (!std::isfinite(scale)) scale = 0.0f;
    cv::Mat &mat = writableBitmap(bitmap).asMat();
    // convertTo saturates the integer depths; floats are clamped to the finite
    // range by hand.
    mat.convertTo(mat, mat.type(), static_cast<double>(scale));
    if (mat.depth() == CV_32F) {
        cv::min(mat, FLT_MAX, mat);
        cv::max(mat, -FLT_MAX, mat);
    } else if (mat.depth() == CV_64F) {
        cv::min(mat, DBL_MAX, mat);
        cv::max(mat, -DBL_MAX, mat);
    }
}

// ---------------------------------------------------------------- FilterReadImages

FilterReadImages::FilterReadImages(InnerStage inner, std::vector<int> &videoCameraIndices,
    std::unique_ptr<ReplayVideoSetup> videoSetup, const odometry::Parameters &parameters,
    std::shared_ptr<ReplayTally> tally)
    : inner_(std::move(inner)), videoCameraIndices_(videoCameraIndices), videoSetup_(std::move(videoSetup)),
      readVideoFrames_(parameters.tracker.replayReadImages),
      cameraImageRotations_(parameters.tracker.cameraRotation),
      allowMissingFrames_(parameters.odometry.replayRecordedFeatures), tally_(std::move(tally)) {
    KELVARO_ASSERT(inner_ != nullptr, 17132);
    if (!videoSetup_) videoSetup_ = std::make_unique<ReplayVideoSetup>();
}

FilterReadImages::~FilterReadImages() = default;

bool FilterReadImages::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (record.droppedFrame) droppedTimes_.push_back(record.time);
    if (!record.frames.present) return true;

    if (record.frameNumber == 0 && lastFrameNumber_ > 0) {
        for (int k : videoCameraIndices_) videoSetup_->inputs.at(k)->reset();
        numbersWithoutImage_.clear();
        highestSourceFrame_.clear();
        previousFrameNumber_ = -1;
        highestFrameNumber_ = -1;
    }
    if (record.frameNumber >= 0) lastFrameNumber_ = record.frameNumber;

    if (!record.bitmaps.present) {
        record.bitmaps.present = true;
        record.bitmaps.value.clear();
    }
    if (readVideoFrames_ && videoCameraIndices_.empty()) {
        for (std::size_t i = 0; i < record.frames.value.size(); ++i) {
            videoCameraIndices_.push_back(static_cast<int>(i));
        }
        derivedList_ = true;
    }
    if (readVideoFrames_ && !derivedList_) {
        if (numberAheadOfTime(record)) {
            // Not a frame any source can be asked for: the later lines go on
            // from the previous line's number.
            if (tally_) {
                ++tally_->frameLines;
                ++tally_->framesWithoutImages;
            }
            record.frames.clear();
            record.bitmaps.clear();
            return true;
        }
        countLostLinesWithoutImages(record);
        if (record.frameNumber >= 0) previousFrameNumber_ = record.frameNumber;
        // A number that repeats or goes back is no mark to go on from.
        if (record.frameNumber > highestFrameNumber_) {
            const double step = record.time - highestFrameTime_;
            if (highestFrameNumber_ >= 0 && record.frameNumber == highestFrameNumber_ + 1 && step > 0 &&
                (shortestFrameInterval_ == 0 || step < shortestFrameInterval_)) {
                shortestFrameInterval_ = step;
            }
            highestFrameNumber_ = record.frameNumber;
            highestFrameTime_ = record.time;
        }
        droppedTimes_.clear();
        return readImages(record);
    }
    droppedTimes_.clear();
    fillSizes(record);
    return true;
}

// Frames lines lost from the data (numbers missing between two lines) hide
// whether they had images. The recorder announces each image it could not
// store with a line of its frame's time before the frames line; those lines
// of times before this one belong to the lost lines.
void FilterReadImages::countLostLinesWithoutImages(const odometry::InputSample &record) {
    camerasInLines_ = std::max(camerasInLines_, record.frames.value.size());
    if (previousFrameNumber_ < 0 || record.frameNumber <= previousFrameNumber_ + 1) return;
    std::set<double> lostTimes;
    for (double t : droppedTimes_) {
        if (t < record.time) lostTimes.insert(t);
    }
    if (lostTimes.empty()) return;
    const int lost = record.frameNumber - previousFrameNumber_ - 1;
    const int withoutImage = std::min(lost, static_cast<int>(lostTimes.size()));
    if (camerasInLines_ == 1 && videoCameraIndices_.size() == 1 && videoCameraIndices_[0] == 0) {
        // One camera: each of those lines had no image of it, and which of
        // the lost numbers they were does not matter to the later lines.
        for (int i = 1; i <= withoutImage; ++i) markWithoutImage(0, previousFrameNumber_ + i);
    } else if (!warnedLostLinesWithoutImages_) {
        warnedLostLinesWithoutImages_ = true;
        util::warnf("Frames lines #%d to #%d are missing from the data, and the recorder could not store an image of "
                    "%d of them; which camera's is unknown, so later images of a camera may be replayed with the "
                    "lines before their own.",
            previousFrameNumber_ + 1, record.frameNumber - 1, withoutImage);
    }
}

bool FilterReadImages::numberAheadOfTime(const odometry::InputSample &record) {
    if (highestFrameNumber_ < 0 || record.frameNumber < highestFrameNumber_ + 2 || !(shortestFrameInterval_ > 0)) {
        return false;
    }
    // Lines lost from the data take their time with them: a number that
    // comes within half the time of the numbers skipped is no frame's own.
    const double step = record.time - highestFrameTime_;
    const int numbers = record.frameNumber - highestFrameNumber_;
    if (step >= 0.5 * numbers * shortestFrameInterval_) return false;
    if (!warnedNumberAheadOfTime_) {
        warnedNumberAheadOfTime_ = true;
        util::warnf("Frame #%d comes %.3f s after frame #%d, too soon for its number (a damaged frame number?): its "
                    "images are not read; frames without images are not replayed, and are counted at the end.",
            record.frameNumber, step, highestFrameNumber_);
    }
    return true;
}

void FilterReadImages::markWithoutImage(int camera, int number) {
    std::vector<int> &without = numbersWithoutImage_[camera];
    const auto at = std::lower_bound(without.begin(), without.end(), number);
    if (at == without.end() || *at != number) without.insert(at, number);
}

bool FilterReadImages::readImages(odometry::InputSample &record) {
    std::vector<odometry::InputFrame> &frames = record.frames.value;
    std::map<int, std::shared_ptr<util::Bitmap>> &bitmaps = record.bitmaps.value;
    bool usable = record.featureData.present && !record.featureData.value.empty();
    bool imageRead = false;
    bool readFailed = false;

    // Recorded without an image of camera k: its source holds no frame for
    // this line, and the frames of the later numbers are one place earlier.
    const auto withoutImage = [this, &record](int k) { markWithoutImage(k, record.frameNumber); };

    // A camera the line does not name (a mono line in a stereo recording):
    // the recorder wrote no image of it. Lines of depth or of features alone
    // go on without cameras after the last one named; lines of images need
    // every camera's, and every line the cameras before its last one.
    const auto absent = [&](int k) {
        withoutImage(k);
        bitmaps[k] = nullptr;
        const odometry::InputFrame &first = frames.front();
        const bool afterLast = static_cast<std::size_t>(k) >= frames.size();
        if (allowMissingFrames_ ||
            (afterLast && (first.hasDepth || static_cast<ColorFormat>(first.colorFormat) == ColorFormat::NONE))) {
            return;
        }
        readFailed = true;
        if (warnedAbsentCameras_.insert(k).second) {
            util::warnf("Frame #%d names no image of camera #%d: frames without images are not replayed, and are "
                        "counted at the end.",
                record.frameNumber, k);
        }
    };

    for (int k : videoCameraIndices_) {
        if (k < 0) break;
        if (static_cast<std::size_t>(k) >= frames.size()) {
            // A line naming none tells nothing of any camera.
            if (frames.empty()) break;
            absent(k);
            continue;
        }
        odometry::InputFrame &frame = frames[k];
        VideoInput &input = *videoSetup_->inputs.at(k);
        ColorFormat format = ColorFormat::NONE;

        if (frame.absent) {
            absent(k);
            continue;
        }
        if (frame.missingBitmap) {
            withoutImage(k);
            if (allowMissingFrames_) {
                bitmaps[k] = nullptr;
            } else if (input.getColorFormat(format)) {
                frame.colorFormat = static_cast<std::int32_t>(format);
                const VideoFrameSize &size = videoSetup_->frameSizes.at(k);
                bitmaps[k] = util::Bitmap::createForColorFormat(size.outputWidth, size.outputHeight, format);
            }
        } else {
            const std::vector<int> &without = numbersWithoutImage_[k];
            const auto before = std::lower_bound(without.begin(), without.end(), record.frameNumber) - without.begin();
            const long long sourceFrame = static_cast<long long>(record.frameNumber) - before;
            // A frame at or below one asked for already may have been read
            // past: a source that reads forward only cannot give it again.
            const auto highest = highestSourceFrame_.find(k);
            const bool passed = highest != highestSourceFrame_.end() && sourceFrame <= highest->second;
            const int lastAsked = highest != highestSourceFrame_.end() ? highest->second : -1;
            const auto end = endAtOrBelow_.find(k);
            const bool knownPastEnd = end != endAtOrBelow_.end() && sourceFrame >= end->second;
            std::shared_ptr<util::Bitmap> image;
            // Not decoded up front: a damaged frame number, or a line past
            // the frames the replay was limited to.
            const int preloaded = input.preloadLimit();
            const bool pastPreload = preloaded >= 1 && sourceFrame > preloaded;
            if (pastPreload) {
                if (warnedPastPreload_.insert(k).second) {
                    util::warnf("Frame #%d of camera #%d is past the %d frames preloaded from its video (a damaged "
                                "frame number?): frames without images are not replayed, and are counted at the end.",
                        record.frameNumber, k, preloaded + 1);
                }
            } else if (knownPastEnd) {
                image = util::Bitmap::createEmpty();
            } else if (sourceFrame >= 0) {
                image = input.read(static_cast<int>(sourceFrame));
                if (!passed) highestSourceFrame_[k] = static_cast<int>(sourceFrame);
            }
            // The source ended on the way to a frame past the next one (a
            // damaged, huge frame number): a source read forward only has
            // read away the frames between. Start it again up to where it
            // was, so the later lines still find their frames.
            const bool jumpedPastEnd = !pastPreload && !passed && image && image->empty() &&
                                       sourceFrame > static_cast<long long>(lastAsked) + 1;
            if (jumpedPastEnd && !knownPastEnd) {
                endAtOrBelow_[k] = static_cast<int>(sourceFrame);
                input.reset();
                if (lastAsked >= 0) {
                    input.read(lastAsked);
                    highestSourceFrame_[k] = lastAsked;
                } else {
                    highestSourceFrame_.erase(k);
                }
            }
            if (image && !image->empty() && image->getWidth() > 0 && image->getHeight() > 0) {
                imageRead = true;
                if (input.getColorFormat(format)) {
                    frame.colorFormat = static_cast<std::int32_t>(format);
                } else {
                    util::warn("Failed to probe color format.");
                }
                bitmaps[k] = std::move(image);
            } else {
                if (pastPreload) {
                    // Warned above.
                } else if (jumpedPastEnd) {
                    if (warnedPastEnd_.insert(k).second) {
                        util::warnf("Frame #%d of camera #%d is past the end of its video (a damaged frame number?): "
                                    "frames without images are not replayed, and are counted at the end.",
                            record.frameNumber, k);
                    }
                } else if (passed) {
                    if (warnedPassedFrames_.insert(k).second) {
                        util::warnf("Frame #%d of camera #%d repeats or goes back in the frame order, and its source "
                                    "was already read past its image: frames without images are not replayed, and are "
                                    "counted at the end.",
                            record.frameNumber, k);
                    }
                } else if (image) {
                    // The source ended before its frames lines did.
                    if (warnedCameras_.insert(k).second) {
                        util::warnf("Failed to read frame #%d of camera #%d. Likely video file ended before expected.",
                            record.frameNumber, k);
                        if (tally_) tally_->imagesEnd.emplace(k, record.frameNumber);
                    }
                } else if (warnedLostFrames_.insert(k).second) {
                    util::warnf("Frame #%d of camera #%d has no image in its source (lost or unreadable): frames "
                                "without images are not replayed, and are counted at the end.",
                        record.frameNumber, k);
                }
                bitmaps[k] = nullptr;
                readFailed = true;
            }
        }

        const auto size = videoSetup_->frameSizes.find(k);
        if (size != videoSetup_->frameSizes.end() && size->second.scale != 1.0) {
            const double scale = size->second.scale;
            frame.focalLengthX *= scale;
            frame.focalLengthY *= scale;
            frame.principalPointX *= scale;
            frame.principalPointY *= scale;
        }

        if (static_cast<std::size_t>(k) < cameraImageRotations_.size()) {
            const int turns = cameraImageRotations_[k];
            std::shared_ptr<util::Bitmap> &image = bitmaps[k];
            if (turns > 0 && image && !image->empty()) {
                // Into a new buffer: the decoded one may still be referred to.
                cv::Mat rotated;
                tracker::rotateQuarterTurns(image->asMat(), rotated, turns);
                image = bitmapOwning(rotated);
                if (turns % 2 == 1) std::swap(frame.width, frame.height);
            }
        }

        if (!frame.features.empty() || !frame.orbFeatures.empty() || !frame.freakFeatures.empty()) usable = true;
    }

    const bool withoutImages = readFailed && !allowMissingFrames_;
    if (tally_) {
        ++tally_->frameLines;
        if (withoutImages) ++tally_->framesWithoutImages;
    }
    if (imageRead) usable = true;
    if (record.shouldSkip || !usable || withoutImages) {
        record.frames.clear();
        record.bitmaps.clear();
    }
    return true;
}

void FilterReadImages::fillSizes(odometry::InputSample &record) {
    if (videoCameraIndices_.empty()) return;
    std::vector<odometry::InputFrame> &frames = record.frames.value;
    if (sizes_.empty()) {
        for (int k : videoCameraIndices_) {
            const odometry::InputFrame &frame = frames.at(static_cast<std::size_t>(k));
            int width = frame.width;
            int height = frame.height;
            if (width < 1 || height < 1) {
                if (k >= static_cast<int>(videoSetup_->inputs.size())) {
                    util::throwErrorf("Could not determine video resolution for camera #%d. Is the video file missing?", k);
                }
                videoSetup_->inputs.at(k)->getResolution(width, height);
            }
            sizes_.emplace_back(width, height);
        }
    }
    for (std::size_t i = 0; i < videoCameraIndices_.size() && i < sizes_.size(); ++i) {
        odometry::InputFrame &frame = frames.at(static_cast<std::size_t>(videoCameraIndices_[i]));
        frame.width = sizes_[i].first;
        frame.height = sizes_[i].second;
        if (derivedList_) frame.imageless = true;
    }
}

// ---------------------------------------------------------------- FilterMatchIntensities

struct FilterMatchIntensities::State {
    cv::Mat reference;
};

namespace {

// The image as 8-bit grey: converted into a new buffer from three or four
// channels; an image that already is grey is made writable when asked.
cv::Mat &grayInPlace(std::shared_ptr<util::Bitmap> &bitmap, bool writable) {
    const cv::Mat &mat = bitmap->asMat();
    if (mat.type() == CV_8UC1) return writable ? writableBitmap(bitmap).asMat() : bitmap->asMat();
    if (mat.depth() != CV_8U || (mat.channels() != 3 && mat.channels() != 4)) {
        util::throwErrorf("Intensity matching needs 8-bit grey or colour images, got %d channel(s) of depth %d.",
            mat.channels(), mat.depth());
    }
    cv::Mat gray;
    cv::cvtColor(mat, gray, mat.channels() == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
    bitmap = bitmapOwning(gray);
    return bitmap->asMat();
}

bool hasImage(const std::shared_ptr<util::Bitmap> &bitmap) { return bitmap && !bitmap->empty(); }

void markGray(odometry::InputSample &record, std::size_t index) {
    if (index < record.frames.value.size()) {
        record.frames.value[index].colorFormat = static_cast<std::int32_t>(ColorFormat::GRAY);
    }
}

} // namespace

FilterMatchIntensities::FilterMatchIntensities(InnerStage inner, Mode mode, double blend)
    : inner_(std::move(inner)), mode_(mode), blend_(blend), state_(std::make_unique<State>()) {
    KELVARO_ASSERT(inner_ != nullptr, 17133);
}

FilterMatchIntensities::~FilterMatchIntensities() = default;

bool FilterMatchIntensities::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (!record.bitmaps.present || !record.frames.present) return true;
    std::map<int, std::shared_ptr<util::Bitmap>> &bitmaps = record.bitmaps.value;
    if (mode_ == Mode::REFERENCE) {
        std::shared_ptr<util::Bitmap> &bitmap = bitmaps.at(0);
        // A missing image has nothing to match.
        if (!hasImage(bitmap)) return true;
        cv::Mat &image = grayInPlace(bitmap, true);
        cv::Mat &reference = state_->reference;
        if (reference.empty()) reference = image.clone();
        tracker::matchImageIntensity(reference, image, blend_);
        markGray(record, 0);
        image.copyTo(reference);
    } else {
        if (bitmaps.size() != 2) return true;
        std::shared_ptr<util::Bitmap> &first = bitmaps.at(0);
        std::shared_ptr<util::Bitmap> &second = bitmaps.at(1);
        if (!hasImage(first) || !hasImage(second)) return true;
        const cv::Mat &left = grayInPlace(first, false);
        cv::Mat &right = grayInPlace(second, true);
        tracker::matchImageIntensity(left, right, 1.0);
        markGray(record, 0);
        markGray(record, 1);
    }
    return true;
}

// ---------------------------------------------------------------- FilterKeyframeBitmaps

FilterKeyframeBitmaps::FilterKeyframeBitmaps(InnerStage inner, int n) : inner_(std::move(inner)), n_(n) {
    KELVARO_ASSERT(inner_ != nullptr, 17134);
    KELVARO_ASSERT(n_ >= 1, 17135);
}

bool FilterKeyframeBitmaps::process(odometry::InputSample &record) {
    if (!inner_->process(record)) return false;
    if (!record.bitmaps.present || !record.frames.present) return true;
    if (counter_ % n_ != 0) {
        for (auto &entry : record.bitmaps.value) entry.second = nullptr;
        for (odometry::InputFrame &frame : record.frames.value) {
            frame.colorFormat = static_cast<std::int32_t>(ColorFormat::NONE);
            frame.missingBitmap = true;
        }
    }
    counter_ = (counter_ + 1) % n_;
    return true;
}

} // namespace replay
} // namespace kelvaro
