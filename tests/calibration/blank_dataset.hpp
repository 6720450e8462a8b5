#ifndef KELVARO_TESTS_CALIBRATION_BLANK_DATASET_HPP
#define KELVARO_TESTS_CALIBRATION_BLANK_DATASET_HPP

// A calibration dataset of blank images, without IMU data, that can fail at
// a chosen frame: for the steps that need a dataset but not its pictures.

#include <memory>
#include <stdexcept>
#include <vector>

#include "camcalib/io/dataset_io.hpp"

namespace calibration_test {

// A dataset of blank images that can fail at a chosen frame.
class BlankDataset : public camcalib::VioDataset {
public:
    // `failAt` < 0: never fails. Images are `width` x `height`.
    BlankDataset(int frames, int cameras, int failAt, int width = 64, int height = 48)
        : cameras(std::size_t(cameras)), failAt(failAt), width(width), height(height) {
        for (int i = 0; i < frames; ++i) times.push_back(int64_t(i) * 50000000);
    }
    size_t cameraCount() const override { return cameras; }
    bool supportsImu() const override { return false; }
    const std::vector<int64_t> &cameraTimestamps(int) const override { return times; }
    const std::vector<int64_t> &frameTimestamps() const override { return times; }
    const std::vector<int64_t> &recordedFrameTimestamps() const override { return times; }
    const std::vector<camcalib::AccelData> &accelSamples() const override { return accel; }
    const std::vector<camcalib::GyroData> &gyroSamples() const override { return gyro; }
    const std::vector<int64_t> &poseTimestamps() const override { return times; }
    const std::vector<camcalib::SE3d> &poses() const override { return poseList; }
    int64_t poseClockOffsetNs() const override { return 0; }
    const camcalib::Calibration<double> *baseCalibration() const override { return nullptr; }
    void resolution(int &w, int &h) const override {
        w = width;
        h = height;
    }
    std::vector<camcalib::DatasetImage> imagesAt(int64_t t) override {
        if (t == int64_t(failAt) * 50000000) throw std::runtime_error("decoder gone");
        std::vector<camcalib::DatasetImage> images(cameras);
        for (auto &image : images) image.img = std::make_shared<camcalib::ImageU16>(std::size_t(width), std::size_t(height));
        return images;
    }

private:
    std::size_t cameras;
    int failAt;
    int width;
    int height;
    std::vector<int64_t> times;
    std::vector<camcalib::AccelData> accel;
    std::vector<camcalib::GyroData> gyro;
    std::vector<camcalib::SE3d> poseList;
};

} // namespace calibration_test

#endif
