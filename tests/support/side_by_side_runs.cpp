/*
 * Runs several odometry configurations over one synthetic sequence and stores each run's estimates
 * beside the true states. Parameters are prepared first, then one control per run is built with an
 * output callback that appends to that run. The sequence's playback feeds the controls in step,
 * and they are destroyed before the function returns. Controls and runs share an index, and CPU
 * time is charged only for work inside a control.
 */
#include "support/side_by_side_runs.hpp"

#include <ctime>
#include <exception>
#include <sstream>

#include <Eigen/Geometry>

#include "odometry/control/control.hpp"
#include "odometry/sync/output.hpp"

namespace kelvaro {
namespace test {

namespace {

// Reads the calling thread's CPU clock, so work a control did on another thread would go
// uncounted.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

} // namespace

odometry::Parameters sideBySideParameters(const std::string &yaml, const SyntheticSequence &sequence) {
    odometry::Parameters parameters;
    std::string text = yaml;
    if (sequence.settings.cameraCount == 2) text += "\nuseStereo: true\n";
    std::istringstream stream(text);
    parameters.setFromYaml(stream);
    // The IMU's datasheet figures, as the README tells users to give them.
    sequence.configureImu(parameters);
    // Set after the YAML is read, so the text cannot override it; threadSeconds() depends on it.
    parameters.odometry.vioThread = false;
    return parameters;
}

void runSideBySide(SyntheticSequence &sequence, std::vector<std::unique_ptr<SideBySideRun>> &runs, int frameLimit) {
    std::vector<std::unique_ptr<odometry::Control>> controls;
    for (auto &run : runs) {
        // Points at the run itself, not at its slot in `runs`; the run must outlive its control,
        // whose callback appends to it.
        SideBySideRun *self = run.get();
        std::unique_ptr<odometry::Control> control;
        try {
            control = odometry::createControl(
                run->parameters,
                [self, &sequence](const odometry::Output &out) {
                    EstimateAndTruth pose;
                    pose.time = out.time;
                    pose.tracking = out.status == 2;
                    pose.position = out.getPosition();
                    const Eigen::Vector4d q = out.getOrientation();
                    // Eigen's constructor takes w first, so q is ordered w, x, y, z; the transpose
                    // turns its world-to-IMU rotation into IMU to world.
                    pose.imuToWorld =
                        Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized().toRotationMatrix().transpose();
                    const TrajectoryState truth = sequence.truth(out.time);
                    pose.truePosition = truth.position;
                    pose.trueImuToWorld = truth.imuToWorld;
                    self->poses.push_back(pose);
                },
                nullptr);
        } catch (const std::exception &error) {
            run->error = error.what();
        }
        // A failed build pushes a null control, so that controls[i] still belongs to runs[i]; the
        // loops below skip it.
        controls.push_back(std::move(control));
    }
    const auto timed = [&](std::size_t i, const auto &work) {
        const double start = threadSeconds();
        work(*controls[i]);
        runs[i]->cpuSeconds += threadSeconds() - start;
    };
    sequence.play(
        frameLimit,
        [&](const ImuSample &s) {
            for (std::size_t i = 0; i < runs.size(); ++i) {
                if (!controls[i]) continue;
                timed(i, [&](odometry::Control &control) {
                    control.addGyro(s.time, s.gyroscope);
                    control.addAcc(s.time, s.accelerometer);
                    control.drainFrontEndOutputs();
                });
            }
        },
        [&](int k) {
            const std::vector<cv::Mat> images = sequence.render(k);
            for (std::size_t i = 0; i < runs.size(); ++i) {
                if (!controls[i]) continue;
                // Depends on the run's parameters, hence one per run; built outside timed() so
                // that preparing input is not charged to the run.
                auto frameSet = sequence.frameSet(k, images, runs[i]->parameters);
                timed(i, [&](odometry::Control &control) {
                    control.addFrameSet(frameSet);
                    control.drainFrontEndOutputs();
                });
            }
        });
    // Closing a control finishes its work (and may deliver last outputs).
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (!controls[i]) continue;
        const double start = threadSeconds();
        controls[i].reset();
        runs[i]->cpuSeconds += threadSeconds() - start;
    }
}

} // namespace test
} // namespace kelvaro
