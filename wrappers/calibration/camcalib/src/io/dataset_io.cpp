// The dataset factory and what both datasets share.

#include "camcalib/io/dataset_io.hpp"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "camcalib/utils/assert.hpp"
#include "kelvaro/calibration/jsonl_reader.hpp"
#include "tracker/image_comparison.hpp"
#include "util/file_util.hpp"
#include "dataset_images.hpp"

namespace camcalib {

// Whatever is not recognised as a video file goes to load_jsonl, which itself refuses a missing
// path or one that is not a folder.
std::shared_ptr<VioDataset> loadDataset(const LoadDatasetArgs &args) {
    if (kelvaro::calibration::isVideoFile(args.datasetPath)) return loadVideoDataset(args);
    return load_jsonl(args);
}

std::shared_ptr<ImageU16> datasetImageOf(cv::Mat &frame, cv::Mat &previous, double duplicateThreshold) {
    // The decoders deliver RGB byte order.
    if (frame.channels() == 3) cv::cvtColor(frame, frame, cv::COLOR_RGB2GRAY);
    // The loop below reads one byte per pixel, so any other depth or channel count must stop here.
    CAMCALIB_ASSERT(frame.type() == CV_8UC1);
    if (duplicateThreshold >= 0) {
        if (kelvaro::tracker::matsAlmostEqual(frame, previous, duplicateThreshold)) {
            frame.setTo(0);
        } else {
            // A deep copy is needed: assigning a cv::Mat shares its pixels, and the caller reuses
            // frame for later images.
            previous = frame.clone();
        }
    }
    auto image = std::make_shared<ImageU16>(static_cast<std::size_t>(frame.cols), static_cast<std::size_t>(frame.rows));
    for (int y = 0; y < frame.rows; ++y) {
        const uint8_t *in = frame.ptr<uint8_t>(y);
        uint16_t *out = image->data() + static_cast<std::size_t>(y) * image->w;
        // The largest value, 255, becomes 65280 and still fits in 16 bits.
        for (int x = 0; x < frame.cols; ++x) out[x] = static_cast<uint16_t>(in[x] << 8);
    }
    return image;
}

bool inputFileExists(const std::string &path, const char *what) {
    // Callers can take false to mean missing, because a path of any other unsuitable kind throws.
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
    // -1.5e-9 s gives -1, not -2. NaN fails both comparisons below and so is refused as well;
    // casting it to an integer would be undefined.
    const double ns = std::trunc(seconds * 1e9);
    // 2^63 is exactly representable; every double below it converts safely.
    if (!(ns >= -9223372036854775808.0 && ns < 9223372036854775808.0)) {
        throwCalibrationError("Time %g s is out of range.", seconds);
    }
    return static_cast<int64_t>(ns);
}

} // namespace camcalib
