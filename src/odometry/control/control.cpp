#include "odometry/control/control.hpp"
#include "odometry/control/factor_graph_session.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "odometry/control/front_end.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/sensors/barometer.hpp"
#include "odometry/sensors/magnetometer_state.hpp"
#include "odometry/session/session.hpp"
#include "odometry/sync/debug_api.hpp"
#include "odometry/sync/imu_anomaly_filter.hpp"
#include "odometry/sync/imu_sample_sync.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "odometry/sync/time_jump_filter.hpp"
#include "parameters/parameter_validation.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frame_set.hpp"
#include "util/dropped_inputs.hpp"
#include "util/error.hpp"
#include "util/format_string.hpp"
#include "util/geometry.hpp"
#include "util/lidar_sample.hpp"
#include "util/profiler.hpp"

namespace kelvaro {
namespace odometry {
namespace {

constexpr int STATUS_INITIALIZING = 0;
// Held back until confirmed: reported as initialising.
constexpr int STATUS_HELD = 1;
constexpr int STATUS_TRACKING = 2;
constexpr int STATUS_LOST = 3;

// Values beyond what any IMU measures: a sample with a component beyond
// them is corrupt and dropped before it reaches the filter.
constexpr double MAX_PLAUSIBLE_ACCELERATION = 1000.0;    // m/s^2
constexpr double MAX_PLAUSIBLE_ANGULAR_VELOCITY = 100.0; // rad/s
// A speed reading is a magnitude, and none beyond this comes from a device
// the odometry can follow; such readings throw the filter far off.
constexpr double MAX_PLAUSIBLE_SPEED = 1000.0; // m/s
// Global positions apart by less than a second are judged as a second apart:
// fixes at one time (or out of order) differ by their noise.
constexpr double MIN_POSITION_JUMP_SECONDS = 1.0;
// Refused global positions that agree with each other, followed from then on.
constexpr int JUMPED_FIXES_FOLLOWED = 3;
// Farther from sea level than any device goes (the bound of GNSS altitudes):
// one such reading throws the whole estimate off.
constexpr double MAX_PLAUSIBLE_ALTITUDE = 1e6; // m
// An input time this far ahead of every other input is a timestamp glitch,
// unless this many consecutive inputs of its stream agree on the new times.
constexpr double MAX_TIME_JUMP_SECONDS = 5.0;
constexpr int TIME_JUMP_CONFIRMATIONS = 3;
// Consecutive IMU samples further apart than this leave nothing to
// propagate the estimate with: the back end starts again.
constexpr double IMU_GAP_RESTART_SECONDS = 0.5;

using util::DroppedInputs;

bool withinMagnitude(const Eigen::Vector3d &v, double limit) { return v.cwiseAbs().maxCoeff() <= limit; }

std::string nonFinite(const char *what) { return std::string(what) + " input with non-finite values"; }

std::array<double, 3> toArray(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }
std::array<double, 4> toArray(const Eigen::Vector4d &v) { return {v(0), v(1), v(2), v(3)}; }
std::array<float, 3> toFloatArray(const Eigen::Vector3f &v) { return {v.x(), v.y(), v.z()}; }

class ControlImplementation : public Control {
public:
    ControlImplementation(const Parameters &parameters, OutputCallback callback, BackEndFactory factory,
        api::OutputProcessor *outputProcessor, slam::AsyncSlamOptions::SyncSlamFactory syncSlamFactory = nullptr)
        : parameters(parameters), outputCallback(std::move(callback)), backEndFactory(std::move(factory)) {
        validateBackEndAvailability(parameters);
        validateControlSettings(parameters.odometry);
        validateNoiseDeviations(parameters);
        validateMapLoadSettings(parameters);
        validateTrackerCounts(parameters.tracker);
        const ParametersMain &p = parameters.odometry;
        if (p.useMagnetometer) magnetometer = createMagnetometerState(parameters);
        if (p.gyroAnomalyFilter) gyroFilter = createImuAnomalyFilter(p.gyroAnomalyThreshold, p.gyroAnomalyCount);
        if (p.accAnomalyFilter) accFilter = createImuAnomalyFilter(p.accAnomalyThreshold, p.accAnomalyCount);
        imuSync = createImuSampleSync(parameters);
        SampleSync::Options syncOptions;
        syncOptions.onImuSilence = [this](double seconds) { onImuSilence(seconds); };
        syncOptions.onClockBack = [this] { onClockBack(); };
        outputSeen = !syncOptions.waitForFrames;
        if (p.useAltitude) barometer = createBarometer(parameters);
        if (backEndFactory) {
            backEnd = backEndFactory(nullptr, false);
        } else if (parameters.slam.useFactorGraphBackEnd) {
            backEnd = createAftSession(parameters, outputProcessor);
            backEndFactory = [](std::unique_ptr<BackEnd> previous, bool) {
                return recreateAftSession(std::move(previous));
            };
        } else if (p.useEkfBackEnd) {
            Barometer *b = barometer.get();
            backEnd = createSession(parameters, outputProcessor, b, std::move(syncSlamFactory));
            backEndFactory = [&parameters, b](std::unique_ptr<BackEnd> previous, bool keepInitialization) {
                return recreateSession(std::move(previous), b, keepInitialization);
            };
        }
        validateVpsSupport(p);
        // Built before the synchroniser, whose worker may hand it outputs.
        if (p.useFrontEnd) frontEnd = createFrontEnd(parameters);
        sync = createSampleSync(
            parameters,
            [this](SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &poses,
                const std::vector<SampleSync::Trigger> &triggers) { return onSample(sample, poses, triggers); },
            syncOptions);
    }

    ~ControlImplementation() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
        }
        // The worker is joined first, so no step runs on a half-destroyed control.
        sync.reset();
    }

    void connectDebugAPI(DebugAPI &api) override {
        DebugAPI *pointer = &api;
        sync->runInSyncStep(
            [this, pointer] {
                debugApi = pointer;
                drainDebugApi.store(pointer);
                if (backEnd) backEnd->connectDebugAPI(*pointer);
                if (barometer) barometer->setDebugPublisher(pointer->publisher());
            },
            false);
    }

    std::string debugString() override {
        std::lock_guard<std::mutex> lock(mutex);
        return backEnd ? backEnd->debugString() : std::string();
    }

    void resetBackEnd(bool keepInitialization) override {
        std::lock_guard<std::mutex> lock(mutex);
        resetBackEndLocked(keepInitialization);
    }

    void addGyro(double time, const Eigen::Vector3d &angularVelocity) override {
        if (!badGyro.check(std::isfinite(time) && angularVelocity.allFinite())) return;
        if (!implausibleGyro.check(withinMagnitude(angularVelocity, MAX_PLAUSIBLE_ANGULAR_VELOCITY))) return;
        if (!admitTime(gyroTimes, time)) return;
        addImuSample(time, angularVelocity, gyroFilter.get(), true);
    }

    void addAcc(double time, const Eigen::Vector3d &acceleration) override {
        if (!badAcc.check(std::isfinite(time) && acceleration.allFinite())) return;
        if (!implausibleAcc.check(withinMagnitude(acceleration, MAX_PLAUSIBLE_ACCELERATION))) return;
        if (!admitTime(accTimes, time)) return;
        addImuSample(time, acceleration, accFilter.get(), false);
    }

    void addBarometer(double time, double pressure, std::optional<double> temperature) override {
        const bool finite = std::isfinite(time) && std::isfinite(pressure) && (!temperature || std::isfinite(*temperature));
        if (!badBarometer.check(finite)) return;
        sync->addBarometer(time, pressure, temperature);
    }

    void addMagnetometer(double time, const Eigen::Vector3d &field) override {
        if (!badMagnetometer.check(std::isfinite(time) && field.allFinite())) return;
        sync->addMagnetometer(time, field);
    }

    void setWorldMagneticField(const Eigen::Vector3d &field) override {
        if (!badWorldField.check(field.allFinite())) return;
        sync->setWorldMagneticField(field);
    }

    void addVelocity(double time, const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance) override {
        if (!badVelocity.check(std::isfinite(time) && velocity.allFinite() && covariance.allFinite())) return;
        VelocitySample s;
        s.time = time;
        s.velocity = velocity;
        s.covariance = covariance;
        s.generated = false;
        sync->addVelocity(s);
    }

    void addSpeed(double time, double speed, double variance) override {
        if (!badSpeed.check(std::isfinite(time) && std::isfinite(speed) && std::isfinite(variance))) return;
        if (!negativeSpeed.check(speed >= 0)) return;
        if (!implausibleSpeed.check(speed <= MAX_PLAUSIBLE_SPEED)) return;
        sync->addSpeed(SpeedSample{time, speed, variance});
    }

    void addLidar(std::shared_ptr<util::LidarSample> sample) override {
        if (!sample) util::throwError("addLidar: null lidar sample");
        if (!badLidar.check(std::isfinite(sample->time))) return;
        sync->addLidar(std::move(sample));
    }

    void addAltitude(double time, double altitude) override {
        const float value = static_cast<float>(altitude) + parameters.odometry.altitudeOffset;
        if (!badAltitude.check(std::isfinite(time) && std::isfinite(value))) return;
        if (!implausibleAltitude.check(std::abs(altitude) <= MAX_PLAUSIBLE_ALTITUDE)) return;
        sync->addAltitude(time, value);
    }

    void addHeading(double time, float heading) override {
        if (!badHeading.check(std::isfinite(time) && std::isfinite(heading))) return;
        sync->addHeading(time, heading);
    }

    void addVps(double) override { util::throwError("VPS integration is not supported in this build"); }

    void addPoseSample(const slam::PoseSampleMaybeWgs &sample) override {
        bool finite = std::isfinite(sample.time) && sample.position.allFinite() && sample.orientation.allFinite()
            && sample.positionCovariance.allFinite() && std::isfinite(sample.orientationVariance);
        if (sample.hasWgs) {
            finite = finite && std::isfinite(sample.latitude) && std::isfinite(sample.longitude)
                && std::isfinite(sample.altitude);
        }
        if (!badPose.check(finite)) return;
        // Receivers without a position report latitude 0, longitude 0: taken
        // as a fix it would place the origin, or pull the estimate, thousands
        // of kilometres off.
        if (sample.hasWgs && !noPositionPose.check(sample.latitude != 0.0 || sample.longitude != 0.0)) return;
        if (!admitPoseTime(sample)) return;
        sync->addPoseSample(sample);
    }

    void drainFrontEndOutputs() override {
        if (!frontEnd) return;
        // Gyroscope and accelerometer may come from two threads: one drains
        // at a time, so the callback is not entered twice at once and sees
        // the outputs in order. Recursive for a callback that feeds input.
        std::lock_guard<std::recursive_mutex> lock(drainMutex);
        Output out;
        while (frontEnd->popOutput(out)) {
            if (DebugAPI *api = drainDebugApi.load()) {
                api->publishPose(out.time, toArray(out.pose.position), toArray(out.pose.orientation));
                api->publishMotion(toFloatArray(out.angularVelocity), toFloatArray(out.acceleration));
            }
            outputCallback(out);
        }
    }

    void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
        if (!frameSet) util::throwError("addFrameSet: null frame set");
        if (!badFrame.check(std::isfinite(frameSet->inputTime) && std::isfinite(frameSet->time))) return;
        if (!admitTime(frameTimes, frameSet->inputTime)) return;
        if (frontEnd && parameters.odometry.outputAtFrameTimes) frontEnd->addFrameTime(frameSet->inputTime, frameSet->number);
        sync->addFrame(std::move(frameSet));
    }

    void addTrigger(double time, std::int32_t tag) override {
        if (!badTrigger.check(std::isfinite(time))) return;
        if (frontEnd) {
            frontEnd->addTrigger(time, tag);
        } else {
            sync->addTrigger(time, tag);
        }
    }

private:
    // The timestamps of one input stream, checked against every input's.
    struct StreamTimes {
        explicit StreamTimes(const char *name) : name(name), glitches(name) {}
        const char *name;
        TimeJumpFilter filter{MAX_TIME_JUMP_SECONDS, TIME_JUMP_CONFIRMATIONS};
        DroppedInputs glitches;
    };

    // False for a time glitch, which is dropped here: one time far ahead
    // would make every later input of its stream look out of order, or hold
    // the synchroniser waiting for it.
    bool admitTime(StreamTimes &stream, double time) {
        std::lock_guard<std::mutex> lock(inputTimeMutex);
        switch (stream.filter.check(time, newestInputTime)) {
        case TimeJumpFilter::Verdict::ACCEPT:
            break;
        case TimeJumpFilter::Verdict::REANCHOR:
            util::warnf("%s input times jumped ahead by %.6g s; following the new times", stream.name,
                time - newestInputTime);
            break;
        case TimeJumpFilter::Verdict::GLITCH: {
            std::size_t n = 0;
            if (stream.glitches.drop(n)) {
                util::warnf("Ignoring %s input at %.6f s, %.6g s ahead of the other inputs (timestamp glitch, count %zu)",
                    stream.name, time, time - newestInputTime, n);
            }
            return false;
        }
        }
        if (!(time <= newestInputTime)) newestInputTime = time;
        return true;
    }

    // A global pose stamped far ahead of the IMU and frame inputs (a time in
    // another clock, such as GNSS seconds since an epoch) would wait for them
    // without end and never be used: it is dropped, and said so.
    bool admitPoseTime(const slam::PoseSampleMaybeWgs &sample) {
        double newest = 0;
        {
            std::lock_guard<std::mutex> lock(inputTimeMutex);
            newest = newestInputTime;
        }
        if (!std::isfinite(newest) || sample.time <= newest + MAX_TIME_JUMP_SECONDS) return true;
        DroppedInputs &dropped = sample.kind == 0 ? gnssAhead : externalPoseAhead;
        std::size_t n = 0;
        if (dropped.drop(n)) {
            util::warnf("Ignoring %s input at %.6f s, %.6g s ahead of the IMU and frame inputs: its time must be in "
                        "their clock (count %zu)",
                sample.kind == 0 ? "GNSS" : "external pose", sample.time, sample.time - newest, n);
        }
        return false;
    }

    void addImuSample(double time, const Eigen::Vector3d &value, ImuAnomalyFilter *filter, bool gyroscope) {
        bool any = false;
        auto toPairing = [&](double t, const Eigen::Vector3d &v) {
            if (gyroscope) {
                imuSync->addLeader(t, v);
            } else {
                imuSync->addFollower(t, v);
            }
            any = true;
        };
        if (!filter) {
            toPairing(time, value);
        } else {
            filter->push(time, value);
            double t;
            Eigen::Vector3d v;
            while (filter->pop(t, v)) toPairing(t, v);
        }
        if (!any) return;
        // Gyroscope and accelerometer may come from two threads: pairs reach
        // the synchroniser in the order the pairing hands them out.
        std::lock_guard<std::mutex> lock(imuHandOffMutex);
        ImuPair pair;
        while (imuSync->popPair(pair)) {
            sync->addImu(pair);
            if (frontEnd) {
                frontEnd->addImuSample(pair);
                if (parameters.odometry.outputAtImuTimes) frontEnd->addTrigger(pair.time, -1);
            }
        }
    }

    bool onSample(SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &poses,
        const std::vector<SampleSync::Trigger> &triggers) {
        bool seen = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped) return false;
            process(sample, poses, triggers);
            seen = outputSeen;
            delivering.swap(readyOutputs);
        }
        deliverReadyOutputs();
        return seen;
    }

    // Outside the lock, so that the callback may call back into the control
    // (debugString, resetBackEnd). Samples are processed one at a time, so
    // the outputs still leave in order.
    void deliverReadyOutputs() {
        try {
            for (const Output &out : delivering) outputCallback(out);
        } catch (...) {
            delivering.clear();
            throw;
        }
        delivering.clear();
    }

    // The IMU stopped while frames go on: nothing can be processed, so the
    // status turns LOST now, and the back end starts again from its last
    // good pose once IMU data returns.
    void onImuSilence(double) { loseUntilDataReturns(true); }

    // The inputs' clock went back: nothing can be processed until it passes
    // the processed data again; as for a silence of the IMU.
    void onClockBack() { loseUntilDataReturns(false); }

    void loseUntilDataReturns(bool silence) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped) return;
            reportLost();
            if (!backEndFresh) resetBackEndLocked(true);
            // Samples from before the silence may still be queued; fed to the
            // new back end, they would leave it to be started a second time
            // when the data returns.
            if (silence && anySampleProcessed) {
                skipQueuedBeforeSilence = true;
                silenceReportedAt = lastSampleTime;
            }
            delivering.swap(readyOutputs);
        }
        deliverReadyOutputs();
    }

    // LOST_TRACKING as a lost status is delivered: once, on the last output,
    // when the status was TRACKING.
    void reportLost() {
        const int previous = lastStatus;
        lastStatus = STATUS_LOST;
        if (debugApi) debugApi->publishStatus(lastStatus);
        if (previous != STATUS_TRACKING || !lastOutputValid) return;
        if (frontEnd) {
            frontEnd->resetVioOutput();
        } else if (parameters.odometry.outputAtFrameTimes) {
            Output lost = lastOutput;
            lost.status = STATUS_LOST;
            readyOutputs.push_back(lost);
        }
    }

    void process(SyncedSample &sample, const std::vector<slam::PoseSampleMaybeWgs> &poseSamples,
        const std::vector<SampleSync::Trigger> &triggers) {
        const ParametersMain &p = parameters.odometry;
        Output out;
        if (skipQueuedBeforeSilence) {
            if (sample.time < silenceReportedAt + IMU_GAP_RESTART_SECONDS && backEndFresh) {
                if (sample.time > lastSampleTime) lastSampleTime = sample.time;
                if (frontEnd && sample.frameSet) frontEnd->skipFrameTime(sample.frameSet->inputTime);
                return;
            }
            skipQueuedBeforeSilence = false;
        }
        if (anySampleProcessed && sample.time - lastSampleTime > IMU_GAP_RESTART_SECONDS) {
            util::warnf("No IMU data for %.1f s: the odometry starts again from its last good pose",
                sample.time - lastSampleTime);
            reportLost();
            // The new back end's status clock starts with the data again.
            lastSampleTime = sample.time;
            if (backEndFresh) {
                statusClockStarted = true;
                statusReferenceTime = lastSampleTime;
            } else {
                resetBackEndLocked(true);
            }
        }
        if (debugApi && sample.frameSet) debugApi->publishSample(sample, poseSamples, triggers);
        if (sample.frameSet) {
            for (const char *name : {"VIO functions", "VIO total", "SLAM"}) {
                if (auto profiler = util::globalProfiler(name)) profiler->nextFrame();
            }
        }

        filterGlobalPoses(poseSamples);
        if (auto *ekfBackEnd = dynamic_cast<EkfBackEnd *>(backEnd.get())) {
            if (ekfBackEnd->isExternalPoseActive()) filteredGlobalPoses.clear();
        }

        if (barometer) {
            if ((!p.useTakeOffInit || barometer->isCalibrated()) && !p.gnssHorizontalOnly && gnssConverter) {
                for (const slam::PoseSample &pose : filteredGlobalPoses) {
                    const WgsCoordinates wgs = gnssConverter->enuToWgs(pose.position);
                    barometer->calibrate(wgs.altitude, pose.time, pose.positionCovariance(2, 2));
                }
            }
            barometer->process(sample);
        }

        if (magnetometer && sample.hasMagnetometer) {
            sample.magnetometerResult = magnetometer->prepare(sample.magnetometer);
            sample.hasMagnetometerResult = true;
        }

        // A sample from the past (a clock glitch the back end drops) must not
        // make the next one look like the end of a gap.
        if (!anySampleProcessed || sample.time > lastSampleTime) lastSampleTime = sample.time;
        anySampleProcessed = true;

        bool hasOutput = false;
        if (backEnd) {
            backEndFresh = false;
            const BackEnd::ProcessResult r =
                backEnd->process(sample, filteredGlobalPoses, nullptr, gnssConverter, nullptr, out);
            hasOutput = r != BackEnd::NO_OUTPUT;
            if (hasOutput) outputSeen = true;
            if (out.globalPosesDisagree) {
                // As for a followed jump: moved there by an update, the
                // estimate would be thrown about; it starts again there.
                reportLost();
                resetBackEndLocked(false);
                hasOutput = false;
            }
            if (p.estimateTimeShift) {
                double shift = p.imuToCameraTimeShift;
                if (auto *ekfBackEnd = dynamic_cast<EkfBackEnd *>(backEnd.get())) shift += ekfBackEnd->timeShift();
                sync->setTimeShift(shift);
                if (frontEnd) frontEnd->setTimeShift(shift);
            }
        }

        if (debugApi && sample.frameSet) debugApi->frameProcessed();

        if (hasOutput && sample.frameSet) {
            deliverFrameOutput(sample, out);
        } else if (frontEnd && sample.frameSet) {
            frontEnd->skipFrameTime(sample.frameSet->inputTime);
        }

        if (backEnd) {
            for (const SampleSync::Trigger &trigger : triggers) {
                Output t;
                backEnd->writeOutput(trigger.time, t, true);
                // A time the back end could not place (outside its pose trail) is
                // dropped there; delivering it would claim that time with another pose.
                if (!backEnd->lastOutputValid()) continue;
                t.time = trigger.time;
                t.tag = static_cast<std::uint32_t>(trigger.tag);
                if (debugApi) debugApi->publishPose(t.time, toArray(t.pose.position), toArray(t.pose.orientation));
                if (gnssConverter) {
                    t.gnssConverter = *gnssConverter;
                    t.hasGnssConverter = true;
                }
                readyOutputs.push_back(std::move(t));
            }
        }
    }

    void deliverFrameOutput(const SyncedSample &sample, Output &out) {
        const ParametersMain &p = parameters.odometry;
        out.time = sample.frameSet->inputTime;
        // An output made at a frame carries the tag the frame came with.
        if (sample.frameSet->number >= 0) out.tag = static_cast<std::uint32_t>(sample.frameSet->number);
        const int reported = out.status;
        const int previous = lastStatus;
        // A zero status never replaces a non-zero one.
        if (lastStatus == STATUS_INITIALIZING || reported != STATUS_INITIALIZING) lastStatus = reported;
        const int effective = lastStatus;
        if (!statusClockStarted) {
            statusClockStarted = true;
            statusReferenceTime = sample.time;
        }
        const bool timedOut = sample.time > statusReferenceTime + p.resetDelaySeconds;
        if (effective == STATUS_INITIALIZING && timedOut && p.resetOnSlowInitialization) {
            resetBackEndLocked(false);
        } else if ((p.resetOnFailure && reported == STATUS_LOST)
            || (effective != STATUS_INITIALIZING && reported == STATUS_INITIALIZING && timedOut)) {
            resetBackEndLocked(true);
        }
        out.status = lastStatus;

        const ApiTrackingStatus a = toApiTrackingStatus(lastStatus);
        const ApiTrackingStatus n = toApiTrackingStatus(reported);
        const bool deliver = p.outputAlways || a == ApiTrackingStatus::TRACKING
            || (n == ApiTrackingStatus::INIT && p.outputWhileInitializing)
            || (n == ApiTrackingStatus::LOST_TRACKING && p.outputWhileLost);
        // An output held back in between (1: not claimed, not delivered)
        // leaves the loss an edge from the TRACKING the caller saw last.
        const bool lostEdge = (previous == STATUS_TRACKING || (previous == STATUS_HELD && heldAfterTracking))
            && reported == STATUS_LOST;
        if (reported == STATUS_HELD) {
            heldAfterTracking = heldAfterTracking || previous == STATUS_TRACKING;
        } else if (reported != STATUS_INITIALIZING) {
            heldAfterTracking = false;
        }
        if (debugApi) debugApi->publishStatus(lastStatus);

        if (frontEnd) {
            if (deliver) {
                frontEnd->addVioOutput(out);
                lastOutput = out;
                lastOutputValid = true;
            } else if (lostEdge) {
                frontEnd->resetVioOutput();
            } else {
                frontEnd->skipFrameTime(out.time);
            }
            return;
        }

        if (!p.outputAtFrameTimes) {
            if (deliver) {
                lastOutput = out;
                lastOutputValid = true;
            }
            return;
        }
        if (deliver) {
            readyOutputs.push_back(out);
            lastOutput = out;
            lastOutputValid = true;
        } else if (lostEdge) {
            if (!lastOutputValid) {
                lastOutput = out;
                lastOutputValid = true;
            }
            lastOutput.status = STATUS_LOST;
            readyOutputs.push_back(lastOutput);
        }
    }

    void filterGlobalPoses(const std::vector<slam::PoseSampleMaybeWgs> &input) {
        filteredGlobalPoses.clear();
        const ParametersMain &p = parameters.odometry;
        for (const slam::PoseSampleMaybeWgs &sample : input) {
            const bool external = sample.kind == 1;
            const double limit = external ? p.maxExternalPoseUncertainty : p.maxGnssUncertainty;
            if (limit > 0) {
                const double h = util::horizontalUncertainty(sample.positionCovariance);
                if (h > limit || h < 0) {
                    ++globalPoseDropCount;
                    if (globalPoseDropCount >= globalPoseDropWarnAt) {
                        util::warnf("Dropping `%s` global pose inputs (count %zu). Consider increasing `%s` (current "
                                    "value %.1f).",
                            external ? "EXTERNAL" : "GNSS", static_cast<std::size_t>(globalPoseDropCount),
                            external ? "maxExternalPoseUncertainty" : "maxGnssUncertainty", limit);
                        globalPoseDropWarnAt *= 10;
                    }
                    continue;
                }
            }
            if (sample.kind == 0) noteLeverArm();
            slam::PoseSample pose = convert(sample);
            if (!admitGlobalPosition(pose)) continue;
            filteredGlobalPoses.push_back(pose);
        }
    }

    // A global position further from the previous one of its kind than any
    // device travels in the time between them (a corrupted digit, another
    // receiver's fix) is ignored: given with a fix's confidence, a jump of
    // hundreds of kilometres drove the camera time shift off by seconds and
    // every later frame was dropped. Fixes that keep agreeing with each other
    // in the new place are followed after a few: the device is there (the
    // previous fixes were the wrong ones, or it was carried).
    bool admitGlobalPosition(slam::PoseSample &pose) {
        GlobalPositionTrack &track = positionTracks[pose.kind == 0 ? 0 : 1];
        const auto plausible = [&pose](double time, const Eigen::Vector3d &position) {
            const double seconds = std::max(std::abs(pose.time - time), MIN_POSITION_JUMP_SECONDS);
            return (pose.position - position).norm() <= MAX_PLAUSIBLE_SPEED * seconds;
        };
        if (!track.any || plausible(track.time, track.position)) {
            // A second fix where the first was confirms the origin made from it.
            if (track.any && originKind == pose.kind) originConfirmed = true;
            track = GlobalPositionTrack{true, pose.time, pose.position, 0, 0, Eigen::Vector3d::Zero()};
            return true;
        }
        track.elsewhere = track.elsewhere > 0 && plausible(track.elsewhereTime, track.elsewherePosition)
            ? track.elsewhere + 1 : 1;
        track.elsewhereTime = pose.time;
        track.elsewherePosition = pose.position;
        if (track.elsewhere >= JUMPED_FIXES_FOLLOWED) {
            // Moved there by an update, the estimate would be thrown about
            // as by the jump itself: the odometry starts again there.
            util::warnf("Following %s input to %.0f m from its previous position: %d in a row agree there; the "
                        "odometry starts again",
                pose.kind == 0 ? "GNSS" : "external pose", (pose.position - track.position).norm(),
                track.elsewhere);
            track = GlobalPositionTrack{true, pose.time, pose.position, 0, 0, Eigen::Vector3d::Zero()};
            if (!originConfirmed && originKind == pose.kind) moveOrigin(pose);
            reportLost();
            resetBackEndLocked(false);
            return true;
        }
        std::size_t n = 0;
        if ((pose.kind == 0 ? gnssJumps : externalPoseJumps).drop(n)) {
            util::warnf("Ignoring %s input at %.6f s, %.0f m from the previous one at %.6f s: beyond %g m/s "
                        "(count %zu)",
                pose.kind == 0 ? "GNSS" : "external pose", pose.time, (pose.position - track.position).norm(),
                track.time, MAX_PLAUSIBLE_SPEED, n);
        }
        return false;
    }

    // Nothing in the odometry places the antenna away from the IMU: a fix is
    // taken as the IMU's position. A calibration that gives the antenna's
    // place would otherwise be silently ignored, and the estimate carry the
    // lever arm as an error that turns with the device.
    void noteLeverArm() {
        const Eigen::Vector3d &leverArm = parameters.imuToGnss;
        if (leverArmNoted || leverArm.isZero()) return;
        leverArmNoted = true;
        util::warnf("imuToGnss (%.3f, %.3f, %.3f) m is not applied in this version: GNSS fixes are taken as the "
                    "IMU's position, which puts the estimate up to %.3f m off",
            leverArm.x(), leverArm.y(), leverArm.z(), leverArm.norm());
    }

    // The origin came from a fix that no later one confirmed, and the fixes
    // now agree elsewhere: it was a bad fix (a receiver's cold start, a stale
    // position from far away). Kept, it would put every later output in the
    // east-north-up frame of that place, kilometres off, tilted against the
    // device's up. The odometry starts again anyway, so the origin moves to
    // where the fixes agree; positions already held move with it.
    void moveOrigin(slam::PoseSample &pose) {
        const util::GnssConverter previous = *gnssConverter;
        const WgsCoordinates wgs = previous.enuToWgs(pose.position);
        gnssConverter = util::GnssConverter(Eigen::Vector2d(wgs.latitude, wgs.longitude));
        const auto moved = [&](Eigen::Vector3d &p) { p = gnssConverter->wgsToEnu(previous.enuToWgs(p)); };
        for (GlobalPositionTrack &t : positionTracks) {
            moved(t.position);
            moved(t.elsewherePosition);
        }
        pose.position = gnssConverter->wgsToEnu(wgs);
        originConfirmed = true;
        util::warnf("The global origin moves to latitude %.7f, longitude %.7f: the %s input it was made from is not "
                    "confirmed by the later ones",
            wgs.latitude, wgs.longitude, pose.kind == 0 ? "GNSS" : "external pose");
        if (debugApi) debugApi->publishGlobalOrigin(wgs.latitude, wgs.longitude);
    }

    slam::PoseSample convert(const slam::PoseSampleMaybeWgs &sample) {
        slam::PoseSample out;
        if (sample.hasWgs) {
            if (!gnssConverter) {
                gnssConverter = util::GnssConverter(Eigen::Vector2d(sample.latitude, sample.longitude));
                originKind = sample.kind;
                originConfirmed = false;
                if (debugApi) debugApi->publishGlobalOrigin(sample.latitude, sample.longitude);
            }
            WgsCoordinates wgs;
            wgs.latitude = sample.latitude;
            wgs.longitude = sample.longitude;
            wgs.altitude = sample.altitude;
            out.position = gnssConverter->wgsToEnu(wgs);
        } else {
            out.position = sample.position;
        }
        out.orientation = sample.orientation;
        out.positionCovariance = sample.positionCovariance;
        out.orientationVariance = sample.orientationVariance;
        out.kind = sample.kind;
        out.time = sample.time;
        const Eigen::Matrix4d &imuToOutput = parameters.imuToOutput;
        if (imuToOutput != Eigen::Matrix4d::Identity() && !slam::poseSampleHasNoOrientation(out)) {
            // Global poses carry the output frame's pose; re-express it for the IMU.
            Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
            t.topLeftCorner<3, 3>() = quaternionToRotationMatrix(out.orientation);
            t.block<3, 1>(0, 3) = out.position;
            const Eigen::Matrix4d imuPose = t * imuToOutput;
            out.position = imuPose.block<3, 1>(0, 3);
            out.orientation = rotationMatrixToQuaternion(imuPose.topLeftCorner<3, 3>());
            const Eigen::Matrix3d r = imuToOutput.topLeftCorner<3, 3>();
            out.positionCovariance = r.transpose() * out.positionCovariance * r;
        }
        return out;
    }

    void resetBackEndLocked(bool keepInitialization) {
        if (!anySampleProcessed) return;
        statusClockStarted = true;
        statusReferenceTime = lastSampleTime;
        if (backEnd && backEndFactory) {
            backEnd = backEndFactory(std::move(backEnd), keepInitialization);
            if (backEnd && debugApi) backEnd->connectDebugAPI(*debugApi);
            backEndFresh = true;
        }
    }

    const Parameters &parameters;
    std::mutex mutex;
    bool stopped = false;
    std::optional<util::GnssConverter> gnssConverter;
    // The kind of input the origin was made from, and whether a later input
    // of that kind agreed with it.
    int originKind = -1;
    bool originConfirmed = false;
    bool leverArmNoted = false;
    std::unique_ptr<MagnetometerState> magnetometer;
    int lastStatus = 0;
    // The outputs held since the last TRACKING one followed it directly.
    bool heldAfterTracking = false;
    bool statusClockStarted = false;
    double statusReferenceTime = 0;
    bool anySampleProcessed = false;
    double lastSampleTime = 0;
    // The back end was rebuilt and has processed nothing since.
    bool backEndFresh = false;
    // The back end was rebuilt for a silence of the IMU: samples queued from
    // before it (older than the newest processed one then, plus the gap that
    // restarts) are not fed to it.
    bool skipQueuedBeforeSilence = false;
    double silenceReportedAt = 0;
    bool outputSeen = false;
    OutputCallback outputCallback;
    // Outputs of the step under way, handed to the callback once the lock is
    // released; both vectors belong to the processing thread.
    std::vector<Output> readyOutputs;
    std::vector<Output> delivering;
    Output lastOutput;
    bool lastOutputValid = false;
    std::unique_ptr<ImuAnomalyFilter> gyroFilter;
    std::unique_ptr<ImuAnomalyFilter> accFilter;
    std::unique_ptr<ImuSampleSync> imuSync;
    std::mutex imuHandOffMutex;
    BackEndFactory backEndFactory;
    std::unique_ptr<BackEnd> backEnd;
    std::unique_ptr<Barometer> barometer;
    std::unique_ptr<FrontEnd> frontEnd;
    std::recursive_mutex drainMutex;
    std::uint64_t globalPoseDropCount = 0;
    std::uint64_t globalPoseDropWarnAt = 1;
    DebugAPI *debugApi = nullptr;
    // The same, for draining the front end on the callers' threads.
    std::atomic<DebugAPI *> drainDebugApi{nullptr};
    std::vector<slam::PoseSample> filteredGlobalPoses;
    DroppedInputs badGyro{nonFinite("gyroscope")}, badAcc{nonFinite("accelerometer")},
        badBarometer{nonFinite("barometer")}, badMagnetometer{nonFinite("magnetometer")},
        badWorldField{nonFinite("world magnetic field")}, badVelocity{nonFinite("velocity")},
        badSpeed{nonFinite("speed")}, badLidar{nonFinite("lidar")}, badAltitude{nonFinite("altitude")},
        badHeading{nonFinite("heading")}, badPose{nonFinite("pose")}, badFrame{nonFinite("frame")},
        badTrigger{nonFinite("trigger")};
    DroppedInputs implausibleGyro{util::formatString(
        "gyroscope input beyond %g rad/s", MAX_PLAUSIBLE_ANGULAR_VELOCITY)};
    DroppedInputs implausibleAcc{util::formatString(
        "accelerometer input beyond %g m/s^2", MAX_PLAUSIBLE_ACCELERATION)};
    DroppedInputs negativeSpeed{"negative speed input"};
    DroppedInputs implausibleSpeed{util::formatString("speed input beyond %g m/s", MAX_PLAUSIBLE_SPEED)};
    DroppedInputs implausibleAltitude{
        util::formatString("altitude input beyond %g m of sea level", MAX_PLAUSIBLE_ALTITUDE)};
    DroppedInputs gnssAhead{"GNSS"}, externalPoseAhead{"external pose"};
    struct GlobalPositionTrack {
        bool any = false;
        double time = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // Positions refused in a row that agree with each other.
        int elsewhere = 0;
        double elsewhereTime = 0;
        Eigen::Vector3d elsewherePosition = Eigen::Vector3d::Zero();
    };
    GlobalPositionTrack positionTracks[2]; // GNSS, external poses
    DroppedInputs gnssJumps{"GNSS"}, externalPoseJumps{"external pose"};
    DroppedInputs noPositionPose{"global pose input at latitude 0, longitude 0, a receiver's report of no position"};
    std::mutex inputTimeMutex;
    // The newest time of any admitted gyroscope, accelerometer or frame input.
    double newestInputTime = -std::numeric_limits<double>::infinity();
    StreamTimes gyroTimes{"gyroscope"}, accTimes{"accelerometer"}, frameTimes{"frame"};
    // Last: destroyed first, which joins the worker before anything it uses.
    std::unique_ptr<SampleSync> sync;
};

} // namespace

std::unique_ptr<Control> createControl(const Parameters &parameters, OutputCallback outputCallback,
    api::OutputProcessor *outputProcessor, slam::AsyncSlamOptions::SyncSlamFactory syncSlamFactory) {
    return std::make_unique<ControlImplementation>(
        parameters, std::move(outputCallback), nullptr, outputProcessor, std::move(syncSlamFactory));
}

std::unique_ptr<Control> createControlWithBackEnd(
    const Parameters &parameters, OutputCallback outputCallback, BackEndFactory factory) {
    if (!factory) util::throwError("createControlWithBackEnd: empty back-end factory");
    return std::make_unique<ControlImplementation>(parameters, std::move(outputCallback), std::move(factory), nullptr);
}

} // namespace odometry
} // namespace kelvaro
