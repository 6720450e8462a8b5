#ifndef CAMCALIB_IO_DATASET_IO_HPP
#define CAMCALIB_IO_DATASET_IO_HPP

// The calibration's input: camera images, IMU samples and reference poses of
// one dataset, behind one interface. A dataset is a recording folder
// (data.jsonl with one video per camera) or a single video file (one camera
// at 10 Hz, no IMU). All times are signed 64-bit nanoseconds from the
// dataset's first recorded time; images are 16-bit grey (8-bit value v read
// as v × 256).
//
// Datasets are made by `loadDataset` and used from one thread at a time.
// Every failure follows the calibration convention ("Kelvaro ERROR: " line,
// then std::runtime_error "Kelvaro <message>").

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "camcalib/calibration/calibration.hpp"
#include "camcalib/calibration/imu_samples.hpp"
#include "camcalib/image/managed_image.hpp"
#include "camcalib/utils/lie_group.hpp"

namespace camcalib {

struct LoadDatasetArgs {
    std::string datasetPath;              // recording folder, or a video file
    bool preload = false;                 // decode every image while loading and keep it
    double frameTimeShiftSeconds = 0;     // added to every frame time of a recording folder
    // Mean absolute pixel difference below which an image repeats the
    // previous image of its camera and is blanked; negative: no test.
    double duplicateImageThreshold = -1.0;
    std::string baseCalibrationPath;      // calibration.json read as base calibration; empty: none
    std::string poseName;                 // non-empty: "pose" records of this "name" only
    std::string videoFilter;              // ffmpeg filter graph applied while decoding; empty: none
    std::function<void()> checkInterrupt; // called now and then while data.jsonl is read; may throw
};

// One gyroscope sample with the accelerometer interpolated to its time.
template <typename Scalar>
struct ImuData {
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    int64_t t_ns = 0;
    Vec3 accel = Vec3::Zero();
    Vec3 gyro = Vec3::Zero();
};

using ImageU16 = ManagedImage<uint16_t>;

// The image of one camera in one image set.
struct DatasetImage {
    std::shared_ptr<ImageU16> img; // null when the set has no image of this camera
    int64_t exposure_ns = 0;       // not measured by either dataset: 0
    int32_t frameIndex = -1;       // recording folder: sequence number of the image set; video: -1
};

class VioDataset {
public:
    virtual ~VioDataset() = default;

    virtual size_t cameraCount() const = 0;
    virtual bool supportsImu() const = 0;
    // The frame times of one camera; an unknown index throws std::out_of_range.
    virtual const std::vector<int64_t> &cameraTimestamps(int camera) const = 0;
    // Image-set times, strictly increasing.
    virtual const std::vector<int64_t> &frameTimestamps() const = 0;
    // Parallel to frameTimestamps: the recorded time × 1e9, unshifted.
    virtual const std::vector<int64_t> &recordedFrameTimestamps() const = 0;
    // Accelerometer samples, each at a gyroscope sample's time.
    virtual const std::vector<AccelData> &accelSamples() const = 0;
    virtual const std::vector<GyroData> &gyroSamples() const = 0;
    virtual const std::vector<int64_t> &poseTimestamps() const = 0;
    virtual const std::vector<SE3d> &poses() const = 0;
    virtual int64_t poseClockOffsetNs() const = 0;
    // One entry per camera for the image set at `t` (a frame time), or an
    // empty vector when the set cannot be read (end of the videos). Times
    // must be asked in increasing order unless preloaded: the videos are
    // read forward only ("Unexpected timestamp after skipping frames.").
    virtual std::vector<DatasetImage> imagesAt(int64_t t) = 0;
    // The image size, one for all cameras.
    virtual void resolution(int &width, int &height) const = 0;
    // The base calibration read with the dataset, or null.
    virtual const Calibration<double> *baseCalibration() const = 0;
};

// A VideoVioDataset when `datasetPath` is a video file (isVideoFile), else
// the recording folder through load_jsonl. A bare video's k-th image set is
// its frame k (none where the video lacks that frame).
std::shared_ptr<VioDataset> loadDataset(const LoadDatasetArgs &args);

// Loads a recording folder. A sample or frame record whose time runs far
// ahead of everything read before it (1 s for IMU samples, 5 s for frames)
// is a damaged stamp unless the next records confirm the jump: it is dropped
// with a warning (a frame's images are still read past in its video). Each
// record's image is the frame of its own index in the camera's video: a
// frame the video lacks (lost or spoiled where the file is damaged) leaves
// the record without that camera's image, never with another frame's, and
// the frames so lacked are named in one warning once the last frame time is
// read. When a video ends before its frame records, imagesAt says so once on
// standard error, naming the video and the image sets used, and returns
// empty sets.
std::shared_ptr<VioDataset> load_jsonl(const LoadDatasetArgs &args);

// True when `path` names a regular file, false when nothing is there.
// Anything else (a folder, a FIFO, a device) fails with "<what> `<path>` is
// a FIFO, not a regular file." without being opened: opening a FIFO, or
// handing it to ffprobe, waits forever for a writer.
bool inputFileExists(const std::string &path, const char *what);

} // namespace camcalib

#endif
