#ifndef CAMCALIB_CALIBRATION_CORNER_DETECTION_HPP
#define CAMCALIB_CALIBRATION_CORNER_DETECTION_HPP

// Corner detection over a whole dataset: the calling thread reads the
// images in frame order and ten worker threads, each with its own detector,
// find the corners. Progress ("\rCorner detection progress %.0f%%", for
// camera 0 of frames 1, 101, 201, ...) and, when some images gave no corner,
// "Failed detections %zu/%zu.\n" (failures over frames × cameras) go to
// standard output.

#include <functional>

#include "camcalib/calibration/calibration_pattern.hpp"
#include "camcalib/calibration/detected_corners.hpp"
#include "camcalib/io/dataset_io.hpp"

namespace camcalib {

// Both maps are emptied, then hold one entry per image read (an image
// without corners gets an entry with empty lists). Runs on the calling
// thread, which must be the only user of `dataset` meanwhile; returns when
// every worker has ended. A failure of the dataset or of a detector is
// rethrown on the calling thread after the workers have stopped.
// `checkInterrupt`, when set, is called on the calling thread before each
// image and every few milliseconds while it waits for the workers; what it
// throws ends the detection the same way.
void detectDatasetCorners(VioDataset &dataset, const CalibrationPattern &pattern, CornerMap &corners,
    CornerMap &rejected, const std::function<void()> &checkInterrupt = nullptr);

} // namespace camcalib

#endif
