#ifndef CAMCALIB_SRC_IO_DATASET_IMAGES_HPP
#define CAMCALIB_SRC_IO_DATASET_IMAGES_HPP

// What both datasets do with a decoded frame, and their time conversion.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "camcalib/io/dataset_io.hpp"

namespace camcalib {

// The 16-bit image of one decoded frame (three channels in RGB order, or
// grey): made grey, compared with the previous image of its camera when
// `duplicateThreshold` >= 0 (a repeat is blanked to 0 and does not become
// the previous image), then every value v stored as v × 256.
std::shared_ptr<ImageU16> datasetImageOf(cv::Mat &frame, cv::Mat &previous, double duplicateThreshold);

// The frames one camera's video lacked (lost or spoiled where the file is
// damaged): their image sets go on without that camera's image.
struct MissingVideoFrames {
    std::size_t count = 0;
    int first = -1; // index in the video of the first one

    void add(int index) {
        if (count++ == 0) first = index;
    }
};

// One warning on standard error naming what each camera's video (`videos`,
// in camera order, parallel to `missing`) lacked; nothing when none lacked
// any.
void warnMissingVideoFrames(const std::vector<std::string> &videos, const std::vector<MissingVideoFrames> &missing);

// One warning naming a video whose frame size could not be probed (before
// the dataset's error, which names no file): cut short (an MP4 whose
// recorder was killed lacks its index), damaged, not a video, or a video
// filter that gives no frames.
void warnUnreadableVideo(const std::string &path, const std::string &videoFilter);

// The single-video dataset (dataset_io_video).
std::shared_ptr<VioDataset> loadVideoDataset(const LoadDatasetArgs &args);

// trunc(seconds × 1e9) toward zero. A value outside the signed 64-bit range
// (possible only in a damaged file) fails under the calibration convention.
int64_t secondsToNanoseconds(double seconds);

} // namespace camcalib

#endif
