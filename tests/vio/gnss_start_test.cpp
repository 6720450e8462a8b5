// A start from a GNSS fix on a device under way. The fix the start takes is
// the last one held, up to an interval between fixes old; by the start the
// device has left it. The start must be placed where the device is, or the
// track jumps by that distance at the next fix, while TRACKING.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "status_run.hpp"
#include "util/gnss_converter.hpp"

namespace kelvaro {
namespace test {
namespace gnss_start {

using namespace status_run;

const WgsCoordinates GNSS_ORIGIN{60.17, 24.94, 12.0};

struct StartCase {
    const char *name;
    double rate;        // fixes per second
    double imuGapFrom;  // seconds; negative: no gap
    double firstFix = 0.1;
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class GnssStart : public testing::TestWithParam<StartCase> {};

TEST_P(GnssStart, StartsWhereTheDeviceIsNotWhereTheHeldFixWas) {
    const StartCase &c = GetParam();
    const SyntheticSequence &sequence = statusWorld().sequence;
    const util::GnssConverter truthToWgs(GNSS_ORIGIN);
    // Fix k at FIRST_FIX + k / rate, the true position, handed over with the
    // IMU sample at or after it.
    auto fixTime = [&c](int k) { return c.firstFix + k / c.rate; };
    auto fixWgs = [&](double t) { return truthToWgs.enuToWgs(sequence.truth(t).position); };
    Damage damage;
    int next = 0;
    damage.otherInputs = [&](Vio &vio, double t) {
        while (fixTime(next) <= t) {
            Covariance3 covariance{};
            covariance[0][0] = covariance[1][1] = covariance[2][2] = 0.01;
            vio.addGnss(fixTime(next), fixWgs(fixTime(next)), covariance);
            ++next;
        }
    };
    const double gapEnd = c.imuGapFrom + 1.0;
    if (c.imuGapFrom >= 0) {
        damage.imuPresent = [&c, gapEnd](double t) { return t < c.imuGapFrom || t >= gapEnd; };
    }
    const CaseRun run = runCase("outputAlways: true\n", damage);

    // The odometry's local frame has its origin at the first fix, at
    // altitude 0; its heading is its own, so distances are compared.
    const WgsCoordinates first = fixWgs(c.firstFix);
    const util::GnssConverter local(Eigen::Vector2d(first.latitude, first.longitude));
    std::vector<double> starts;
    for (const Seen &o : run.outputs) {
        if (starts.empty() || (c.imuGapFrom >= 0 && starts.size() == 1 && o.time >= gapEnd)) starts.push_back(o.time);
    }
    ASSERT_EQ(starts.size(), c.imuGapFrom >= 0 ? 2u : 1u) << run.err;
    double longest = 0;
    for (const double start : starts) {
        const Seen *o = nullptr;
        for (const Seen &candidate : run.outputs) {
            if (candidate.time == start) o = &candidate;
        }
        ASSERT_NE(o, nullptr);
        int k = 0;
        while (fixTime(k + 1) <= start) ++k;
        const double held = fixTime(k);
        const Eigen::Vector3d fix = local.wgsToEnu(fixWgs(held));
        const double travelled = (sequence.truth(start).position - sequence.truth(held).position).norm();
        const double fromFix = (o->position - fix).norm();
        std::printf("%s: start at %.3f s, last fix at %.3f s: %.3f m from it (travelled %.3f m)\n", c.name, start,
            held, fromFix, travelled);
        longest = std::max(longest, travelled);
        // A fix older than the held samples' age limit is taken as it is.
        const bool stale = start - held > 1.2;
        EXPECT_NEAR(fromFix, stale ? 0.0 : travelled, 0.03) << "start at " << start;
    }
    // The case shows the fault only when the device moved well off a fix.
    EXPECT_GT(longest, 0.08);
}

INSTANTIATE_TEST_SUITE_P(Cases, GnssStart,
    testing::Values(StartCase{"OneHertz", 1.0, -1.0}, StartCase{"OneHertzAfterImuGap", 1.0, 5.0},
        StartCase{"StaleFix", 0.2, -1.0, -1.0}),
    [](const testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

} // namespace gnss_start
} // namespace test
} // namespace kelvaro
