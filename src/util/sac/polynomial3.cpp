/*
 * Arithmetic on polynomials in three variables, stored as a dense cube of 125 coefficients
 * addressed by the three exponents. The operators and the derivative build their result in a new
 * polynomial that starts at zero, so they write only the slots they compute. The cube also has
 * slots for total degrees above 4, but the product asserts rather than fill one.
 */
#include "util/sac/polynomial3.hpp"

#include <algorithm>
#include <cmath>

#include "util/error.hpp"

namespace kelvaro {
namespace util {
namespace sac {

Polynomial3 Polynomial3::constant(double value) {
    Polynomial3 p;
    p.coefficient(0, 0, 0) = value;
    return p;
}

Polynomial3 Polynomial3::variable(int index) {
    KELVARO_ASSERT(index >= 0 && index < 3, 7310);
    Polynomial3 p;
    // The comparisons serve as exponents 0 or 1: index 1 sets coefficient(0, 1, 0), the monomial
    // x1.
    p.coefficient(index == 0, index == 1, index == 2) = 1.0;
    return p;
}

int Polynomial3::degree() const {
    int result = 0;
    for (int e0 = 0; e0 < SIDE; ++e0) {
        for (int e1 = 0; e1 < SIDE; ++e1) {
            for (int e2 = 0; e2 < SIDE; ++e2) {
                if (coefficients_[slot(e0, e1, e2)] != 0.0) result = std::max(result, e0 + e1 + e2);
            }
        }
    }
    return result;
}

double Polynomial3::maxAbsCoefficient() const {
    double result = 0;
    for (double c : coefficients_) result = std::max(result, std::abs(c));
    return result;
}

Polynomial3 Polynomial3::operator+(const Polynomial3 &other) const {
    Polynomial3 result;
    for (std::size_t i = 0; i < coefficients_.size(); ++i) {
        result.coefficients_[i] = coefficients_[i] + other.coefficients_[i];
    }
    return result;
}

Polynomial3 Polynomial3::operator-(const Polynomial3 &other) const {
    return *this + other * -1.0;
}

Polynomial3 Polynomial3::operator*(double scale) const {
    Polynomial3 result;
    for (std::size_t i = 0; i < coefficients_.size(); ++i) result.coefficients_[i] = coefficients_[i] * scale;
    return result;
}

Polynomial3 Polynomial3::operator*(const Polynomial3 &other) const {
    Polynomial3 result;
    for (int a0 = 0; a0 < SIDE; ++a0) {
        for (int a1 = 0; a1 + a0 < SIDE; ++a1) {
            for (int a2 = 0; a2 + a1 + a0 < SIDE; ++a2) {
                const double ca = coefficients_[slot(a0, a1, a2)];
                if (ca == 0.0) continue;
                for (int b0 = 0; b0 < SIDE; ++b0) {
                    for (int b1 = 0; b1 + b0 < SIDE; ++b1) {
                        for (int b2 = 0; b2 + b1 + b0 < SIDE; ++b2) {
                            const double cb = other.coefficients_[slot(b0, b1, b2)];
                            if (cb == 0.0) continue;
                            // Zero coefficients were skipped above, so only terms that are present
                            // can trip this: x0² times x0² passes, x0³ times x0² does not. An
                            // exponent of 5 would alias another slot, as (0, 0, 5) and (0, 1, 0)
                            // both map to 5.
                            KELVARO_ASSERT(a0 + a1 + a2 + b0 + b1 + b2 <= MAX_DEGREE, 7311);
                            result.coefficients_[slot(a0 + b0, a1 + b1, a2 + b2)] += ca * cb;
                        }
                    }
                }
            }
        }
    }
    return result;
}

Polynomial3 Polynomial3::derivative(int index) const {
    KELVARO_ASSERT(index >= 0 && index < 3, 7312);
    Polynomial3 result;
    for (int e0 = 0; e0 < SIDE; ++e0) {
        for (int e1 = 0; e1 < SIDE; ++e1) {
            for (int e2 = 0; e2 < SIDE; ++e2) {
                const double c = coefficients_[slot(e0, e1, e2)];
                if (c == 0.0) continue;
                const int e[3] = {e0, e1, e2};
                // A term without this variable differentiates to zero; going on would give the
                // exponent -1 and a wrong slot.
                if (e[index] == 0) continue;
                int d[3] = {e0, e1, e2};
                --d[index];
                // For index 0, 3 x0² x1 has e = (2, 1, 0) and adds 3 * 2 = 6 to slot (1, 1, 0),
                // giving 6 x0 x1.
                result.coefficients_[slot(d[0], d[1], d[2])] += c * e[index];
            }
        }
    }
    return result;
}

} // namespace sac
} // namespace util
} // namespace kelvaro
