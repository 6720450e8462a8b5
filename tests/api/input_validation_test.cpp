// Numeric input checks: exact texts, the magnitude bound, covariance
// determinant, symmetry and definiteness, and the unit-quaternion test.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "../error_text.hpp"
#include "api/input_validation.hpp"

namespace kelvaro {
namespace test {
namespace input_validation {

using api::checkCovariance;
using api::checkFinite;
using api::maxInputMagnitude;

// Feeds hand-picked numbers to the finite, covariance and unit-quaternion checks and compares
// results with exact texts, so a change in wording or number formatting fails here. errorText runs
// a callable and returns the message it threw, or a fixed marker when nothing was thrown. The
// tests share no state and can run in any order. This helper fills a matrix row by row and needs
// nine values, since the iterator is not compared with the end of the list.
Eigen::Matrix3d rows(std::initializer_list<double> values) {
    Eigen::Matrix3d m;
    auto it = values.begin();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m(i, j) = *it++;
    }
    return m;
}

TEST(InputValidation, NonFiniteValuesNameTheValueAndTheOperation) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(errorText([&] { checkFinite("addAcc", std::nan(""), maxInputMagnitude); }),
        "Kelvaro error: Got non-finite floating point input `nan` (addAcc).");
    EXPECT_EQ(errorText([&] { checkFinite("addGyro", -inf, maxInputMagnitude); }),
        "Kelvaro error: Got non-finite floating point input `-inf` (addGyro).");
    // A non-finite value never gets the magnitude message, also as float.
    EXPECT_EQ(errorText([&] { checkFinite("addAltitude", static_cast<float>(inf), maxInputMagnitude); }),
        "Kelvaro error: Got non-finite floating point input `inf` (addAltitude).");
    // Vectors stop at the first bad component.
    EXPECT_EQ(errorText([&] { checkFinite("addMagnetometer", Vector3d{1, inf, std::nan("")}, maxInputMagnitude); }),
        "Kelvaro error: Got non-finite floating point input `inf` (addMagnetometer).");
}

TEST(InputValidation, MagnitudeBoundIsInclusive) {
    EXPECT_NO_THROW(checkFinite("addSpeed", 1e20, maxInputMagnitude));
    EXPECT_NO_THROW(checkFinite("addSpeed", -1e20, maxInputMagnitude));
    // The next double above 1e20 lies 16384 higher, so this pins the bound to exactly 1e20. The
    // message still prints 1e+20 because the value is shortened for display.
    const double above = std::nextafter(1e20, 1e21);
    EXPECT_EQ(errorText([&] { checkFinite("addSpeed", above, maxInputMagnitude); }),
        "Kelvaro error: Got unexpectedly large floating point input `1e+20` (addSpeed).");
    // The value is short however large it is, so the message still names the input.
    EXPECT_EQ(errorText([&] { checkFinite("addFrame* timestamp", -1e300, maxInputMagnitude); }),
        "Kelvaro error: Got unexpectedly large floating point input `-1e+300` (addFrame* timestamp).");
    // The float nearest to 1e20 passes in single precision.
    EXPECT_NO_THROW(checkFinite("addAltitude", 1e20f, maxInputMagnitude));
    // As a float, 1e20f is about 2e12 above the double 1e20, so the line before passes only if the
    // bound is rounded to float too. Ten times the bound is far outside that rounding.
    EXPECT_THROW(checkFinite("addAltitude", 1e21f, maxInputMagnitude), std::runtime_error);
    // A bound of 0 switches the magnitude test off.
    EXPECT_NO_THROW(checkFinite("addSpeed", 1e300, 0));
}

TEST(InputValidation, CovarianceChecksRunInOrderWithTheirTexts) {
    struct Case {
        const char *name;
        Eigen::Matrix3d matrix;
        std::string expected; // empty: accepted
    };
    // The zero row is also not positive definite, yet gets the determinant text, so that check
    // comes first. The last two rows have determinants 6 and 3, so only the definiteness check can
    // refuse them. The symmetry rows fit a tolerance of 1e-6 times the largest of 1 and the two
    // signed entries: 2 allows 2e-6 and accepts a difference of 1.5e-6, while -5 leaves it at 1e-6
    // and refuses 2e-6.
    const Case cases[] = {
        {"identity", Eigen::Matrix3d::Identity(), ""},
        {"zero row", rows({1, 0, 0, 0, 0, 0, 0, 0, 1}),
            "Kelvaro error: Got invalid covariance matrix [[1.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 1.0]] "
            "(zero or negative determinant) (addVelocity)."},
        {"asymmetric by 2e-6", rows({1, 2e-6, 0, 0, 1, 0, 0, 0, 1}),
            "Kelvaro error: Got invalid covariance matrix [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]] "
            "(not symmetric: abs(0.000002 - 0.000000) > 0.000001) (addVelocity)."},
        {"relative tolerance", rows({10, 2, 0, 2 + 1.5e-6, 10, 0, 0, 0, 10}), ""},
        {"signed maximum", rows({10, -5, 0, -5 - 2e-6, 10, 0, 0, 0, 1}),
            "Kelvaro error: Got invalid covariance matrix [[10.0, -5.0, 0.0], [-5.0, 10.0, 0.0], [0.0, 0.0, 1.0]] "
            "(not symmetric: abs(-5.000000 - -5.000002) > 0.000001) (addVelocity)."},
        // Positive determinant, symmetric, yet two negative variances.
        {"two negative variances", rows({-1, 0, 0, 0, -2, 0, 0, 0, 3}),
            "Kelvaro error: Got invalid covariance matrix [[-1.0, 0.0, 0.0], [0.0, -2.0, 0.0], [0.0, 0.0, 3.0]] "
            "(not positive definite) (addVelocity)."},
        {"indefinite with positive diagonal", rows({1, 2, 0, 2, 1, 0, 0, 0, -1}),
            "Kelvaro error: Got invalid covariance matrix [[1.0, 2.0, 0.0], [2.0, 1.0, 0.0], [0.0, 0.0, -1.0]] "
            "(not positive definite) (addVelocity)."},
    };
    for (const Case &c : cases) {
        const std::string text = errorText([&] { checkCovariance("addVelocity", c.matrix); });
        // An accepted matrix yields the marker and not an empty string, so the empty expectation
        // is translated before comparing.
        EXPECT_EQ(text, c.expected.empty() ? "<no exception>" : c.expected) << c.name;
    }
}

TEST(InputValidation, UnitQuaternionToleranceAndNorm) {
    double norm = 0;
    EXPECT_TRUE(api::isUnitQuaternion(0, 0, 0, 1 - 5e-4, norm));
    EXPECT_FALSE(api::isUnitQuaternion(0, 0, 0, 1 - 2e-3, norm));
    // The norm is written even when the answer is false, so a caller can report it.
    EXPECT_DOUBLE_EQ(norm, 1 - 2e-3);
    EXPECT_FALSE(api::isUnitQuaternion(0, 0, 0, 0, norm));
    // Comparisons with NaN are false, so a test written as "deviation greater than tolerance"
    // would let this one through.
    EXPECT_FALSE(api::isUnitQuaternion(std::nan(""), 0, 0, 1, norm));
}

} // namespace input_validation
} // namespace test
} // namespace kelvaro
