// A start that waits for an input which never comes (a heading, a velocity,
// a position) gives no output at all: the user must hear why, once.

#include <string>

#include <gtest/gtest.h>

#include "status_run.hpp"

namespace kelvaro {
namespace test {
namespace init_wait {

using namespace status_run;

struct WaitCase {
    const char *name;
    const char *configuration;
    double imuGapFrom; // seconds; negative: no gap
    const char *waitsFor; // nullptr: no wait is reported
};

void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.name; }

class InitializationWait : public testing::TestWithParam<WaitCase> {};

TEST_P(InitializationWait, IsReportedOnceWhenAnInputNeverComes) {
    const WaitCase &c = GetParam();
    Damage damage;
    if (c.imuGapFrom >= 0) {
        const double from = c.imuGapFrom;
        damage.imuPresent = [from](double t) { return t < from || t >= from + 1.0; };
    }
    const CaseRun run = runCase(std::string("outputAlways: true\n") + c.configuration, damage);
    const std::string line = "VIO initialisation has waited";
    const std::size_t first = run.err.find(line);
    if (c.waitsFor == nullptr) {
        EXPECT_EQ(first, std::string::npos) << run.err;
        return;
    }
    ASSERT_NE(first, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(line, first + 1), std::string::npos) << "said more than once:\n" << run.err;
    const std::size_t end = run.err.find('\n', first);
    EXPECT_NE(run.err.substr(first, end - first).find(c.waitsFor), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, InitializationWait,
    testing::Values(WaitCase{"Defaults", "", -1.0, nullptr},
        // Rebuilt after the IMU gap with the last pose given, the start
        // waits for a position, which nothing here gives.
        WaitCase{"AlignmentByMotionAfterALoss", "headingAlignmentByMotion: true\n", 4.0, "position"},
        WaitCase{"AlignmentByMotionWithoutLoss", "headingAlignmentByMotion: true\n", -1.0, nullptr},
        WaitCase{"WaitForVelocityWithoutGnss", "vioInitWaitForVelocity: true\nuseGnss: false\n", -1.0, "velocity"},
        WaitCase{"WaitForVelocityAndPosition", "vioInitWaitForVelocity: true\n", -1.0, "position"}),
    [](const testing::TestParamInfo<WaitCase> &info) { return std::string(info.param.name); });

} // namespace init_wait
} // namespace test
} // namespace kelvaro
