// The dataset factory and what both datasets share.

#include "camcalib/io/dataset_io.hpp"

#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "camcalib/utils/assert.hpp"
#include "kelvaro/calibration/jsonl_reader.hpp"
#include "tracker/image_comparison.hpp"
#include "util/file_util.hpp"
#include "util/format_string.hpp"
#include "dataset_images.hpp"

namespace camcalib {

std::shared_ptr<VioDataset> loadDataset(const LoadDatasetArgs &args) {
    if (kelvaro::calibration::isVideoFile(args.datasetPath)) return loadVideoDataset(args);
    return load_jsonl(args);
}

std::shared_ptr<ImageU16> datasetImageOf(cv::Mat &frame, cv::Mat &previous, double duplicateThreshold) {
    // The decoders deliver RGB byte order.
    if (frame.channels() == 3) cv::cvtColor(frame, frame, cv::COLOR_RGB2GRAY);
    CAMCALIB_ASSERT(frame.type() == CV_8UC1);
    if (duplicateThreshold >= 0) {
        if (kelvaro::tracker::matsAlmostEqual(frame, previous, duplicateThreshold)) {
            frame.setTo(0);
        } else {
            previous = frame.clone();
        }
    }
    auto image = std::make_shared<ImageU16>(static_cast<std::size_t>(frame.cols), static_cast<std::size_t>(frame.rows));
    for (int y = 0; y < frame.rows; ++y) {
        const uint8_t *in = frame.ptr<uint8_t>(y);
        uint16_t *out = image->data() + static_cast<std::size_t>(y) * image->w;
        for (int x = 0; x < frame.cols; ++x) out[x] = static_cast<uint16_t>(in[x] << 8);
    }
    return image;
}

void warnMissingVideoFrames(const std::vector<std::string> &videos, const std::vector<MissingVideoFrames> &missing) {
    std::string parts;
    for (std::size_t c = 0; c < videos.size() && c < missing.size(); ++c) {
        if (missing[c].count == 0) continue;
        parts += kelvaro::util::formatString("%s%zu of camera #%zu in `%s` (the first is its frame %d)",
            parts.empty() ? "" : ", ", missing[c].count, c, videos[c].c_str(), missing[c].first);
    }
    if (parts.empty()) return;
    std::fprintf(stderr, "Kelvaro WARN: Video frames lost or damaged (their image sets are used without them): %s.\n",
        parts.c_str());
}

void warnUnreadableVideo(const std::string &path, const std::string &videoFilter) {
    const std::string filter =
        videoFilter.empty() ? std::string() : kelvaro::util::formatString(", or video filter `%s` gives no frames", videoFilter.c_str());
    std::fprintf(stderr,
        "Kelvaro WARN: Video `%s` gives no frame size: it is cut short, damaged or not a video%s.\n", path.c_str(),
        filter.c_str());
}

bool inputFileExists(const std::string &path, const char *what) {
    switch (kelvaro::util::pathKind(path)) {
    case kelvaro::util::PathKind::missing: return false;
    case kelvaro::util::PathKind::regularFile: return true;
    case kelvaro::util::PathKind::directory:
    case kelvaro::util::PathKind::other: break;
    }
    throwCalibrationMessage(std::string(what) + " `" + path + "` is a " + kelvaro::util::specialFileKindName(path)
        + ", not a regular file.");
}

int64_t secondsToNanoseconds(double seconds) {
    const double ns = std::trunc(seconds * 1e9);
    // 2^63 is exactly representable; every double below it converts safely.
    if (!(ns >= -9223372036854775808.0 && ns < 9223372036854775808.0)) {
        throwCalibrationError("Time %g s is out of range.", seconds);
    }
    return static_cast<int64_t>(ns);
}

} // namespace camcalib
