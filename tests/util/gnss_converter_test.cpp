/*
 * Checks conversions between geodetic coordinates in degrees and metres, earth-centred coordinates
 * and a local east-north-up frame. Reference points with known positions come first, then round
 * trips, so an error shared by both directions cannot hide. The local frame tests build a
 * converter from an origin and go back and forth through it, also comparing the alternative entry
 * points with the main one. Poles and the antimeridian get their own cases, because longitude is
 * undefined at the first and jumps by 360 degrees at the second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "util/gnss_converter.hpp"

namespace {

using kelvaro::WgsCoordinates;
using namespace kelvaro::util;

// 1e-9 degrees of latitude is about 0.1 mm on the ground.
constexpr double kAngleTolerance = 1e-9;
// Altitudes and local coordinates are in metres, so both of these allow a micrometre.
constexpr double kAltitudeTolerance = 1e-6;
constexpr double kEnuTolerance = 1e-6;

// Wraps the difference into -180 to 180 so that equal meridians compare as equal: 180 and -180
// differ by 360, which fmod turns into 0.
double longitudeDifference(double a, double b) {
    double d = std::fmod(a - b, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d < -180.0) d += 360.0;
    return d;
}

void expectSamePoint(const WgsCoordinates &expected, const WgsCoordinates &actual, const char *name) {
    EXPECT_NEAR(expected.latitude, actual.latitude, kAngleTolerance) << name;
    // Longitude is meaningless at a pole.
    if (std::abs(expected.latitude) < 90.0) {
        // The expected latitude decides whether this runs, so a point at 89.9999999 degrees still
        // has its longitude checked.
        EXPECT_NEAR(0.0, longitudeDifference(expected.longitude, actual.longitude), kAngleTolerance) << name;
    }
    EXPECT_NEAR(expected.altitude, actual.altitude, kAltitudeTolerance) << name;
}

TEST(Wgs84, EcefOfReferencePoints) {
    const Eigen::Vector3d equator = wgsToEcef({0, 0, 0});
    // At latitude and longitude 0 the point lies on the x axis at the equatorial radius of the
    // ellipsoid.
    EXPECT_NEAR(6378137.0, equator.x(), 1e-9);
    EXPECT_NEAR(0.0, equator.y(), 1e-9);
    EXPECT_NEAR(0.0, equator.z(), 1e-9);

    const Eigen::Vector3d pole = wgsToEcef({90, 0, 0});
    EXPECT_NEAR(0.0, pole.x(), 1e-6);
    EXPECT_NEAR(0.0, pole.y(), 1e-6);
    // At the pole the distance is the shorter polar radius, which a spherical model would miss.
    EXPECT_NEAR(6356752.31424518, pole.z(), 1e-6);

    const Eigen::Vector3d east = wgsToEcef({0, 90, 100});
    // At longitude 90 the height adds straight to the equatorial radius along y: 6378137 + 100.
    EXPECT_NEAR(6378237.0, east.y(), 1e-6);
    EXPECT_NEAR(0.0, east.x(), 1e-6);
}

TEST(Wgs84, EcefRoundTrips) {
    struct Case {
        const char *name;
        WgsCoordinates wgs;
    };
    const std::vector<Case> cases = {
        {"origin", {0, 0, 0}},
        {"mid latitude", {60.1699, 24.9384, 31.5}},
        {"southern", {-33.8688, 151.2093, 58.0}},
        {"below ellipsoid", {31.5, 35.5, -430.0}},
        {"orbit", {45.0, -120.0, 400000.0}},
        {"antimeridian east", {10.0, 180.0, 0.0}},
        {"antimeridian west", {-10.0, -179.9999999, 500.0}},
        {"steep latitude", {75.0, 10.0, 1000.0}},
        {"near north pole", {89.9999999, 30.0, 12.0}},
        {"north pole", {90.0, 0.0, 100.0}},
        {"south pole", {-90.0, 45.0, -50.0}},
    };
    for (const Case &c : cases) expectSamePoint(c.wgs, ecefToWgs(wgsToEcef(c.wgs)), c.name);
}

TEST(Wgs84, PointsOnThePolarAxis) {
    const double b = 6356752.31424518;
    struct Case {
        const char *name;
        Eigen::Vector3d ecef;
        double latitude, altitude;
    };
    // In the last row the point is 1 m from the axis, so its latitude falls short of 90 by 1 m
    // over the radius of curvature at the pole, about 0.000009 degrees. The surface drops by less
    // than a micrometre over that metre, so the altitude stays 5.
    const std::vector<Case> cases = {
        {"north, above", {0, 0, b + 100.0}, 90.0, 100.0},
        {"north, on", {0, 0, b}, 90.0, 0.0},
        {"south, below", {0, 0, -(b - 20.0)}, -90.0, -20.0},
        {"a metre off the axis", {1.0, 0, b + 5.0}, 90.0 - 1.0 / 6399593.6 * 180.0 / std::acos(-1.0), 5.0},
    };
    for (const Case &c : cases) {
        const WgsCoordinates wgs = ecefToWgs(c.ecef);
        EXPECT_NEAR(c.latitude, wgs.latitude, 1e-7) << c.name;
        EXPECT_NEAR(c.altitude, wgs.altitude, kAltitudeTolerance) << c.name;
    }
}

TEST(Wgs84, UnconvergedInputStillReturns) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Comparisons with NaN are false, so an iteration that waits for its change to become small
    // would not end by itself. The test needs the call to return and the NaN to stay visible in
    // the latitude.
    const WgsCoordinates wgs = ecefToWgs(Eigen::Vector3d(nan, 1.0, 2.0));
    EXPECT_TRUE(std::isnan(wgs.latitude));
}

TEST(GnssConverter, LocalFrame) {
    struct Origin {
        const char *name;
        WgsCoordinates wgs;
    };
    const std::vector<Origin> origins = {
        {"equator", {0, 0, 0}},
        {"helsinki", {60.1699, 24.9384, 20.0}},
        {"antimeridian", {-15.0, 180.0, 5.0}},
        {"north pole", {90.0, 0.0, 0.0}},
    };
    for (const Origin &o : origins) {
        const GnssConverter converter(o.wgs);
        // The origin itself must land on zero in its own frame, and zero must lead back to it.
        EXPECT_NEAR(0.0, converter.wgsToEnu(o.wgs).norm(), kEnuTolerance) << o.name;
        expectSamePoint(o.wgs, converter.enuToWgs(Eigen::Vector3d::Zero()), o.name);

        WgsCoordinates up = o.wgs;
        up.altitude += 1.0;
        expectSamePoint(up, converter.enuToWgs(Eigen::Vector3d(0, 0, 1)), o.name);

        const Eigen::Vector3d enu(120.0, -340.0, 25.0);
        const WgsCoordinates there = converter.enuToWgs(enu);
        EXPECT_NEAR(0.0, (converter.wgsToEnu(there) - enu).norm(), kEnuTolerance) << o.name;
        const WgsCoordinates viaApi = converter.enuToWgsApi(kelvaro::Vector3d{enu.x(), enu.y(), enu.z()});
        // Compared exactly: the variant taking the plain vector type must give the same bits as
        // the Eigen one.
        EXPECT_EQ(there.latitude, viaApi.latitude) << o.name;
        EXPECT_EQ(there.longitude, viaApi.longitude) << o.name;
        EXPECT_EQ(there.altitude, viaApi.altitude) << o.name;

        // The point comes first and the reference second; swapping them would give roughly the
        // opposite vector.
        const kelvaro::Vector3d between = wgsToEnuBetween(there, o.wgs);
        EXPECT_NEAR(enu.x(), between.x, kEnuTolerance) << o.name;
        EXPECT_NEAR(enu.y(), between.y, kEnuTolerance) << o.name;
        EXPECT_NEAR(enu.z(), between.z, kEnuTolerance) << o.name;
    }
}

TEST(GnssConverter, AxesPointEastNorthUp) {
    const WgsCoordinates origin{45.0, 10.0, 0.0};
    const GnssConverter converter(origin);
    const Eigen::Vector3d east = converter.wgsToEnu({45.0, 10.001, 0.0});
    const Eigen::Vector3d north = converter.wgsToEnu({45.001, 10.0, 0.0});
    const Eigen::Vector3d up = converter.wgsToEnu({45.0, 10.0, 10.0});
    // A thousandth of a degree is about 111 m along a meridian, but only about 79 m along the
    // parallel at latitude 45, as that circle is smaller by the cosine of the latitude.
    EXPECT_GT(east.x(), 78.0);
    // A parallel curves away from the straight east axis, by about half a millimetre here, so this
    // tolerance is wider than the one for north, whose meridian lies in the plane x = 0.
    EXPECT_NEAR(0.0, east.y(), 0.01);
    EXPECT_GT(north.y(), 111.0);
    EXPECT_NEAR(0.0, north.x(), 1e-6);
    EXPECT_NEAR(10.0, up.z(), 1e-6);
    EXPECT_NEAR(0.0, up.head<2>().norm(), 1e-6);
}

TEST(GnssConverter, LatLonOriginHasZeroAltitude) {
    const GnssConverter fromLatLon(Eigen::Vector2d(48.8566, 2.3522));
    const GnssConverter fromWgs(WgsCoordinates{48.8566, 2.3522, 0.0});
    const WgsCoordinates point{48.86, 2.35, 35.0};
    // Exact equality holds only if the two constructors build the same frame, with altitude 0
    // filled in.
    EXPECT_EQ(fromWgs.wgsToEnu(point), fromLatLon.wgsToEnu(point));

    // The default converter is all zero: every point maps to the origin.
    EXPECT_EQ(Eigen::Vector3d::Zero(), GnssConverter().wgsToEnu(point));
}

} // namespace
