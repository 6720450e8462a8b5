/*
 * Checks the configuration validators table by table: a case starts from a default-built
 * Parameters, lets its configure function change some settings, then hands the record to a
 * validate function. runCases drives the tables; an empty expected message means the validator
 * must return, a filled one is the text it must throw after a fixed prefix. Tests wrap the
 * validators in lambdas because these take different parts of the record, and small factories
 * build configure functions from a row's values. Rows share no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/factor_graph_slam_validation.hpp"
#include "parameters/parameter_validation.hpp"
#include "parameters/parameters.hpp"

namespace {

using kelvaro::odometry::Parameters;
namespace odometry = kelvaro::odometry;

// One table row. The validator sees the record as const and only after configure has run, so a row
// tests what is refused, not how a value is repaired. A validator that needs more than the record,
// such as a camera count, has to capture it.
struct ValidationCase {
    std::string description;
    std::function<void(Parameters &)> configure;
    std::function<void(const Parameters &)> validate;
    // Empty: the configuration passes.
    std::string message;
};

// Goes on after a failed row, since EXPECT and ADD_FAILURE do not return. An exception other than
// std::runtime_error is not caught here: it leaves the function and the rows after it are skipped.
void runCases(const std::vector<ValidationCase> &cases) {
    for (const ValidationCase &c : cases) {
        // All rows share the same EXPECT lines, so the description in the trace is what tells them
        // apart in a report.
        SCOPED_TRACE(c.description);
        // Built anew for each row, so defaults take part in every case: a changed default can
        // alter the outcome of a row that never mentions it.
        Parameters record;
        c.configure(record);
        if (c.message.empty()) {
            EXPECT_NO_THROW(c.validate(record));
            continue;
        }
        try {
            c.validate(record);
            // Reached only when the validator returned normally; without it a refusal that went
            // missing would pass unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error &e) {
            // The left side is a std::string, so the texts are compared and not the pointers. The
            // whole text must match, punctuation included.
            EXPECT_EQ("Kelvaro error: " + c.message, e.what());
        }
    }
}

// Both back ends must refuse a trajectory written onto the map. A mapSavePath ending in "._"
// stands for two files: out/m._ collides with out/m.bin and with out/m.pcd, while out/m.jsonl is
// free.
TEST(ParameterValidation, MapAndTrajectoryMustNotShareAFile) {
    // The returned closure copies only the two pointers, so the arguments must be string literals
    // or live as long as the table does.
    const auto files = [](const char *map, const char *trajectory, bool factorGraph) {
        return [=](Parameters &p) {
            p.slam.useSlam = true;
            p.slam.useFactorGraphBackEnd = factorGraph;
            p.slam.slamMaxQueuedInputs = 4; // as the presets that use it set
            p.slam.mapSavePath = map;
            p.slam.trajectoryOutputFile = trajectory;
        };
    };
    // Picks the validator from the record itself, so configure must have set the flag first;
    // runCases keeps that order.
    const auto validate = [](const Parameters &p) {
        if (p.slam.useFactorGraphBackEnd) odometry::validateFactorGraphSlamSettings(p);
        else odometry::validateSlamConfiguration(p);
    };
    for (bool factorGraph : {false, true}) {
        SCOPED_TRACE(factorGraph ? "factor graph" : "filter");
        runCases({
            {"same file", files("out/map.bin", "out/map.bin", factorGraph), validate,
                "trajectoryOutputFile names the file the SLAM map is saved to (out/map.bin, from mapSavePath "
                "out/map.bin): the trajectory would overwrite the map"},
            {"binary half of a pair", files("out/m._", "out/m.bin", factorGraph), validate,
                "trajectoryOutputFile names the file the SLAM map is saved to (out/m.bin, from mapSavePath "
                "out/m._): the trajectory would overwrite the map"},
            {"cloud half of a pair", files("out/m._", "out/m.pcd", factorGraph), validate,
                "trajectoryOutputFile names the file the SLAM map is saved to (out/m.pcd, from mapSavePath "
                "out/m._): the trajectory would overwrite the map"},
            {"different files", files("out/m._", "out/m.jsonl", factorGraph), validate, ""},
            {"trajectory only", files("", "out/m.jsonl", factorGraph), validate, ""},
        });
    }
}

// The trail must be strictly longer than delay + wait + 1. With 8 and 4 the sum is 13, so 13 is
// refused and 14 passes; with SLAM off even 1 passes.
TEST(ParameterValidation, SlamTrailMustOutlastTheKeyframeDelay) {
    const auto validate = [](const Parameters &p) { odometry::validateSlamConfiguration(p); };
    const auto trail = [](int length, unsigned delay, unsigned wait, bool slam) {
        return [=](Parameters &p) {
            p.odometry.cameraTrailLength = length;
            p.slam.delayFrames = delay;
            p.slam.waitForResultsFrames = wait;
            p.slam.useSlam = slam;
        };
    };
    // The sum needs a wider type than unsigned: in 32 bits UINT_MAX + 4 + 1 wraps to 4 and a trail
    // of 20 would pass. Likewise -1 turned into unsigned becomes 4294967295 and would beat the sum
    // of 1. The first row changes only useSlam, so the default trail length must fit the default
    // delay and wait.
    runCases({
        {"defaults with SLAM on", [](Parameters &p) { p.slam.useSlam = true; }, validate, ""},
        {"equal sum fails", trail(13, 8, 4, true), validate,
            "Invalid SLAM config: odometry.cameraTrailLength (13) <= slam.delayFrames (8) + "
            "slam.waitForResultsFrames (4) + 1"},
        {"one more passes", trail(14, 8, 4, true), validate, ""},
        {"SLAM off is not checked", trail(1, 8, 4, false), validate, ""},
        {"sum that would wrap around", trail(20, UINT_MAX, 4, true), validate,
            "Invalid SLAM config: odometry.cameraTrailLength (20) <= slam.delayFrames (4294967295) + "
            "slam.waitForResultsFrames (4) + 1"},
        {"negative trail", trail(-1, 0, 0, true), validate,
            "Invalid SLAM config: odometry.cameraTrailLength (-1) <= slam.delayFrames (0) + "
            "slam.waitForResultsFrames (0) + 1"},
    });
}

// The validator gets only the SLAM block, and the rule holds whether or not SLAM is on: useSlam
// stays at its default in these rows.
TEST(ParameterValidation, MapLoadingNeedsAFixedMap) {
    const auto validate = [](const Parameters &p) { odometry::validateMapLoadConfiguration(p.slam); };
    runCases({
        {"no map", [](Parameters &) {}, validate, ""},
        {"map without fixedMap", [](Parameters &p) { p.slam.mapLoadPath = "map.bin"; }, validate,
            "mapLoadPath requires: -fixedMap"},
        {"map with fixedMap",
            [](Parameters &p) {
                p.slam.mapLoadPath = "map.bin";
                p.slam.fixedMap = true;
            },
            validate, ""},
    });
}

// The validator reports one problem, the first in the order AHRS, aerial initialisation, map path.
// useVps on its own is accepted, so that switch alone does not ask for VPS support in the build.
TEST(ParameterValidation, VpsFeaturesFailInTheirOrder) {
    const auto validate = [](const Parameters &p) { odometry::validateVpsSupport(p.odometry); };
    // Expected for a set ahrsConfiguration too, so the text names useAhrs even when only the
    // configuration was given.
    const std::string ahrs = "`useAhrs` requires build with VPS support.";
    const std::string aerial = "`useAerialVioInit` requires build with VPS support.";
    const std::string map = "`vpsMapPath` requires build with VPS support.";
    runCases({
        {"defaults", [](Parameters &) {}, validate, ""},
        {"useVps alone is accepted", [](Parameters &p) { p.odometry.useVps = true; }, validate, ""},
        {"useAhrs", [](Parameters &p) { p.odometry.useAhrs = true; }, validate, ahrs},
        {"ahrsConfiguration", [](Parameters &p) { p.odometry.ahrsConfiguration = "a"; }, validate, ahrs},
        {"useAerialVioInit", [](Parameters &p) { p.odometry.useAerialVioInit = true; }, validate, aerial},
        {"vpsMapPath", [](Parameters &p) { p.odometry.vpsMapPath = "m"; }, validate, map},
        {"AHRS first",
            [](Parameters &p) {
                // All three groups are set, in the reverse of the reporting order, so the result
                // shows the validator's order and not that of the assignments.
                p.odometry.vpsMapPath = "m";
                p.odometry.useAerialVioInit = true;
                p.odometry.ahrsConfiguration = "a";
            },
            validate, ahrs},
        {"aerial before map",
            [](Parameters &p) {
                p.odometry.vpsMapPath = "m";
                p.odometry.useAerialVioInit = true;
            },
            validate, aerial},
    });
}

// Types 3 and 7 are refused for both VPS and SLAM, but the VPS settings count only with
// vpsBackendEnabled, whereas the SLAM ones are refused while useSlam is still at its default. All
// refusals share one text, so only the row's description tells which setting caused it.
TEST(ParameterValidation, PythonBackendDescriptorsFail) {
    const auto validate = [](const Parameters &p) { odometry::validatePythonBackendSupport(p); };
    const std::string backend = "Compiled without Python backend support.";
    // Type and mode are set together, so the one not under test must hold an accepted value: (8,
    // 3) passes, hence (8, 2) fails for its mode and (3, 3) for its type.
    const auto vps = [](bool enabled, int type, int mode) {
        return [=](Parameters &p) {
            p.odometry.vpsBackendEnabled = enabled;
            p.odometry.vpsDescriptorType = type;
            p.odometry.vpsDescriptorMode = mode;
        };
    };
    const auto slam = [](int type, int utilsMode) {
        return [=](Parameters &p) {
            p.slam.slamDescriptorType = type;
            p.slam.descriptorUtilsMode = utilsMode;
        };
    };
    runCases({
        {"defaults", [](Parameters &) {}, validate, ""},
        {"VPS type 3, backend off", vps(false, 3, 3), validate, ""},
        {"VPS mode 2, backend off", vps(false, 8, 2), validate, ""},
        {"VPS type 3, backend on", vps(true, 3, 3), validate, backend},
        {"VPS type 7, backend on", vps(true, 7, 3), validate, backend},
        {"VPS type 2, backend on", vps(true, 2, 3), validate, ""},
        {"VPS type 8, backend on", vps(true, 8, 3), validate, ""},
        {"VPS mode 2, backend on", vps(true, 8, 2), validate, backend},
        {"VPS mode 1, backend on", vps(true, 8, 1), validate, ""},
        {"SLAM type 3", slam(3, 0), validate, backend},
        {"SLAM type 7", slam(7, 0), validate, backend},
        {"SLAM type 2", slam(2, 0), validate, ""},
        {"SLAM type 8", slam(8, 0), validate, ""},
        {"descriptor utilities mode 1", slam(0, 1), validate, backend},
    });
}

// imuForward at its default, the zero vector, counts as not given, and it is asked for only when
// headingFromVelocity is on. The line break is part of the expected text.
TEST(ParameterValidation, HeadingFromVelocityNeedsTheForwardDirection) {
    const auto validate = [](const Parameters &p) { odometry::validateHeadingFromVelocity(p); };
    runCases({
        {"off without forward", [](Parameters &) {}, validate, ""},
        {"on without forward", [](Parameters &p) { p.odometry.headingFromVelocity = true; }, validate,
            "`headingFromVelocity: true` requires `imuForward` in `calibration.json`.\n"
            "See the user manual on how to set it."},
        {"on with forward",
            [](Parameters &p) {
                p.odometry.headingFromVelocity = true;
                p.imuForward << 0.0, 0.0, -1.0;
            },
            validate, ""},
    });
}

// An index must lie in 0 to count - 1: with two cameras {1, 0} passes and 2 does not. Entries
// after the first are checked too, and the list {0} is accepted even with no cameras.
TEST(ParameterValidation, FrameToCameraIndexMustNameACamera) {
    // The closure keeps its own copy of the list, because the parameter need not outlive this
    // call.
    const auto mapping = [](std::vector<int> indices) {
        return [=](Parameters &p) { p.odometry.frameToCameraInd = indices; };
    };
    // The camera count is passed apart from the record, so it is bound here to fit the
    // one-argument validate signature.
    const auto cameras = [](std::size_t count) {
        return [=](const Parameters &p) { odometry::validateFrameToCameraInd(p.odometry, count); };
    };
    runCases({
        {"identity with three cameras", mapping({0}), cameras(3), ""},
        {"identity without cameras", mapping({0}), cameras(0), ""},
        {"swap of two", mapping({1, 0}), cameras(2), ""},
        {"empty list", mapping({}), cameras(2), ""},
        {"index past the end", mapping({2}), cameras(2), "Invalid index 2 in `frameToCameraInd`. Calibration has 2 cameras."},
        {"second entry bad", mapping({0, 5}), cameras(1),
            "Invalid index 5 in `frameToCameraInd`. Calibration has 1 cameras."},
        {"negative index", mapping({0, -1}), cameras(2),
            "Invalid index -1 in `frameToCameraInd`. Calibration has 2 cameras."},
    });
}

// Iteration counts run in full on every frame: one near the int range ran for
// hours. Sizes are named with the value as set, not as it was clamped.
TEST(ParameterValidation, CountsOutsideTheirRangeNameTheKeyAndTheValueSet) {
    const auto tracker = [](const Parameters &p) { odometry::validateTrackerCounts(p.tracker); };
    const auto queues = [](const Parameters &p) { odometry::validateOutputQueueSizes(p.odometry); };
    // Minimum iteration counts may be 0, maximums start at 1, and 100000 itself is allowed while
    // 100001 fails. A failing row changes one key, so the other defaults must be in range or a
    // different key could be named. 4000000000 fits a 32-bit unsigned but not an int, so a text
    // built through int would show another number.
    runCases({
        {"defaults", [](Parameters &) {}, tracker, ""},
        {"default queues", [](Parameters &) {}, queues, ""},
        {"largest RANSAC minimum", [](Parameters &p) { p.tracker.absolutePoseRansacMinIterations = 100000; }, tracker,
            ""},
        {"huge PnP minimum", [](Parameters &p) { p.tracker.absolutePoseRansacMinIterations = 2000000000; }, tracker,
            "absolutePoseRansacMinIterations must be between 0 and 100000 (current value 2000000000)"},
        {"huge PnP maximum", [](Parameters &p) { p.tracker.absolutePoseRansacMaxIterations = 100001; }, tracker,
            "absolutePoseRansacMaxIterations must be between 1 and 100000 (current value 100001)"},
        {"huge five-point minimum", [](Parameters &p) { p.tracker.relativePoseRansacMinIterations = INT_MAX; }, tracker,
            "relativePoseRansacMinIterations must be between 0 and 100000 (current value 2147483647)"},
        {"negative five-point maximum", [](Parameters &p) { p.tracker.relativePoseRansacMaxIterations = -1; },
            tracker, "relativePoseRansacMaxIterations must be between 1 and 100000 (current value -1)"},
        {"huge rotation count", [](Parameters &p) { p.tracker.rotationRansacIterations = 2000000000; }, tracker,
            "rotationRansacIterations must be between 1 and 100000 (current value 2000000000)"},
        {"huge essential-matrix count", [](Parameters &p) { p.tracker.essentialMatrixMaxIterations = 1 << 30; },
            tracker, "essentialMatrixMaxIterations must be between 1 and 100000 (current value 1073741824)"},
        {"huge upright minimum", [](Parameters &p) { p.tracker.stereoUpright2pRansacMinIterations = 2000000000; },
            tracker, "stereoUpright2pRansacMinIterations must be between 0 and 100000 (current value 2000000000)"},
        {"huge upright maximum", [](Parameters &p) { p.tracker.stereoUpright2pRansacMaxIterations = 2000000000; },
            tracker, "stereoUpright2pRansacMaxIterations must be between 1 and 100000 (current value 2000000000)"},
        {"huge corner window", [](Parameters &p) { p.tracker.subPixelWindow = 2000000000; }, tracker,
            "subPixelWindow must be between 1 and 1000 pixels (current value 2000000000)"},
        {"zero corner window", [](Parameters &p) { p.tracker.subPixelWindow = 0; }, tracker,
            "subPixelWindow must be between 1 and 1000 pixels (current value 0)"},
        {"huge IMU pairing buffer", [](Parameters &p) { p.odometry.imuSyncLeaderBufferSize = 2000000000u; },
            [](const Parameters &p) { odometry::validateControlSettings(p.odometry); },
            "imuSyncLeaderBufferSize must be between 0 and 10000 (current value 2000000000)"},
        {"zero gap scale", [](Parameters &p) { p.odometry.trackingStatusFrameGapScale = 0; },
            [](const Parameters &p) { odometry::validateControlSettings(p.odometry); },
            "trackingStatusFrameGapScale must be a positive number of seconds: data gaps are measured against it "
            "(current value 0)"},
        {"negative gap scale", [](Parameters &p) { p.odometry.trackingStatusFrameGapScale = -1; },
            [](const Parameters &p) { odometry::validateControlSettings(p.odometry); },
            "trackingStatusFrameGapScale must be a positive number of seconds: data gaps are measured against it "
            "(current value -1)"},
        {"huge VIO queue", [](Parameters &p) { p.odometry.vioOutputQueueSize = 4000000000u; }, queues,
            "vioOutputQueueSize must be between 1 and 100000 (current value 4000000000)"},
        {"empty mapper queue", [](Parameters &p) { p.odometry.mapperOutputQueueSize = 0; }, queues,
            "mapperOutputQueueSize must be between 1 and 100000 (current value 0)"},
    });
}

// A heading aligned from no travel turned the global frame by an angle of
// nothing: the distance is refused, but only where the alignment uses it.
TEST(ParameterValidation, HeadingAlignmentNeedsADistanceToTravel) {
    const auto alignment = [](bool byMotion, double distance) {
        return [=](Parameters &p) {
            p.odometry.headingAlignmentByMotion = byMotion;
            p.odometry.headingAlignmentDistance = distance;
        };
    };
    const auto control = [](const Parameters &p) { odometry::validateControlSettings(p.odometry); };
    // Left open at the value, so a row adds the number and the bracket; -5.0 is expected as -5,
    // with no trailing zeros.
    const std::string refused = "headingAlignmentDistance must be a positive number of metres with "
                                "headingAlignmentByMotion: the heading is taken from that much travel (current value ";
    // Zero and below are not the only bad values: NaN makes every ordered comparison false, so a
    // test for distance <= 0 would let it through, and infinity is positive and needs a finiteness
    // check of its own.
    runCases({
        {"default distance", alignment(true, 30.0), control, ""},
        {"short distance", alignment(true, 0.5), control, ""},
        {"zero without the alignment", alignment(false, 0.0), control, ""},
        {"zero", alignment(true, 0.0), control, refused + "0)"},
        {"negative", alignment(true, -5.0), control, refused + "-5)"},
        {"not a number", alignment(true, std::nan("")), control, refused + "nan)"},
        {"infinite", alignment(true, HUGE_VAL), control, refused + "inf)"},
    });
}

} // namespace
