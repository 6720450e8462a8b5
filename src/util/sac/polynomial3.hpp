#ifndef KELVARO_UTIL_SAC_POLYNOMIAL3_HPP
#define KELVARO_UTIL_SAC_POLYNOMIAL3_HPP

#include <array>

namespace kelvaro {
namespace util {
namespace sac {

// Polynomial in three variables of total degree at most 4, with dense
// coefficients indexed by the exponents. Enough for the cost functions of the
// pose solvers, which are quartic in three rotation parameters.
class Polynomial3 {
public:
    static constexpr int MAX_DEGREE = 4;

    Polynomial3() { coefficients_.fill(0.0); }
    static Polynomial3 constant(double value);
    // The variable x_index (index 0, 1 or 2).
    static Polynomial3 variable(int index);

    double coefficient(int e0, int e1, int e2) const { return coefficients_[slot(e0, e1, e2)]; }
    double &coefficient(int e0, int e1, int e2) { return coefficients_[slot(e0, e1, e2)]; }
    // Highest total degree with a non-zero coefficient (0 for the zero polynomial).
    int degree() const;
    double maxAbsCoefficient() const;

    Polynomial3 operator+(const Polynomial3 &other) const;
    Polynomial3 operator-(const Polynomial3 &other) const;
    Polynomial3 operator*(double scale) const;
    // A product beyond degree 4 is an internal error.
    Polynomial3 operator*(const Polynomial3 &other) const;
    Polynomial3 derivative(int index) const;

    // Value at (x0, x1, x2) for double or std::complex<double> arguments.
    template <typename T>
    T evaluate(const T &x0, const T &x1, const T &x2) const {
        T p0[MAX_DEGREE + 1], p1[MAX_DEGREE + 1], p2[MAX_DEGREE + 1];
        p0[0] = p1[0] = p2[0] = T(1.0);
        for (int e = 1; e <= MAX_DEGREE; ++e) {
            p0[e] = p0[e - 1] * x0;
            p1[e] = p1[e - 1] * x1;
            p2[e] = p2[e - 1] * x2;
        }
        T sum(0.0);
        for (int e0 = 0; e0 <= MAX_DEGREE; ++e0) {
            for (int e1 = 0; e0 + e1 <= MAX_DEGREE; ++e1) {
                for (int e2 = 0; e0 + e1 + e2 <= MAX_DEGREE; ++e2) {
                    const double c = coefficients_[slot(e0, e1, e2)];
                    if (c != 0.0) sum += c * (p0[e0] * p1[e1] * p2[e2]);
                }
            }
        }
        return sum;
    }

private:
    static constexpr int SIDE = MAX_DEGREE + 1;
    static int slot(int e0, int e1, int e2) { return (e0 * SIDE + e1) * SIDE + e2; }

    std::array<double, SIDE * SIDE * SIDE> coefficients_;
};

} // namespace sac
} // namespace util
} // namespace kelvaro

#endif
