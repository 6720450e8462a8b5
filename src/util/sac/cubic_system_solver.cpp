#include "util/sac/cubic_system_solver.hpp"

#include <cmath>
#include <complex>

#include <Eigen/LU>

#include "util/error.hpp"

namespace kelvaro {
namespace util {
namespace sac {

namespace {

using Complex = std::complex<double>;
using CVector = Eigen::Matrix<Complex, 3, 1>;
using CMatrix = Eigen::Matrix<Complex, 3, 3>;

// Sparse copy of a polynomial for fast repeated evaluation.
struct Term {
    int e[3];
    double c;
};
using SparsePolynomial = std::vector<Term>;

SparsePolynomial sparse(const Polynomial3 &p) {
    SparsePolynomial result;
    for (int e0 = 0; e0 <= Polynomial3::MAX_DEGREE; ++e0) {
        for (int e1 = 0; e0 + e1 <= Polynomial3::MAX_DEGREE; ++e1) {
            for (int e2 = 0; e0 + e1 + e2 <= Polynomial3::MAX_DEGREE; ++e2) {
                const double c = p.coefficient(e0, e1, e2);
                if (c != 0.0) result.push_back({{e0, e1, e2}, c});
            }
        }
    }
    return result;
}

template <typename T>
struct Powers {
    T p[3][4];
    explicit Powers(const Eigen::Matrix<T, 3, 1> &x) {
        for (int k = 0; k < 3; ++k) {
            p[k][0] = T(1.0);
            for (int e = 1; e < 4; ++e) p[k][e] = p[k][e - 1] * x(k);
        }
    }
};

template <typename T>
T evaluate(const SparsePolynomial &poly, const Powers<T> &powers) {
    T sum(0.0);
    for (const Term &term : poly) {
        sum += term.c * (powers.p[0][term.e[0]] * powers.p[1][term.e[1]] * powers.p[2][term.e[2]]);
    }
    return sum;
}

class System {
public:
    explicit System(const std::array<Polynomial3, 3> &equations) {
        for (int k = 0; k < 3; ++k) {
            f_[k] = sparse(equations[k]);
            for (int l = 0; l < 3; ++l) jacobian_[k][l] = sparse(equations[k].derivative(l));
        }
    }

    template <typename T>
    void evaluate(const Eigen::Matrix<T, 3, 1> &x, Eigen::Matrix<T, 3, 1> &value,
        Eigen::Matrix<T, 3, 3> &jacobian) const {
        const Powers<T> powers(x);
        for (int k = 0; k < 3; ++k) {
            value(k) = sac::evaluate(f_[k], powers);
            for (int l = 0; l < 3; ++l) jacobian(k, l) = sac::evaluate(jacobian_[k][l], powers);
        }
    }

private:
    SparsePolynomial f_[3];
    SparsePolynomial jacobian_[3][3];
};

// A generic point on the unit circle; any value off a measure-zero set keeps
// the paths apart for τ < 1.
const Complex GAMMA = std::polar(1.0, 2.0943951 * 0.61803398875 + 0.3);

class Homotopy {
public:
    static constexpr int MAX_STEPS = 2000;

    explicit Homotopy(const System &system) : system_(system) {}

    // H(x, τ) and its derivatives in x and τ.
    void evaluate(const CVector &x, double tau, CVector &h, CMatrix &hx, CVector &ht) const {
        CVector f;
        CMatrix fx;
        system_.evaluate<Complex>(x, f, fx);
        CVector g;
        CMatrix gx = CMatrix::Zero();
        for (int k = 0; k < 3; ++k) {
            g(k) = x(k) * x(k) * x(k) - 1.0;
            gx(k, k) = 3.0 * x(k) * x(k);
        }
        h = (1.0 - tau) * GAMMA * g + tau * f;
        hx = (1.0 - tau) * GAMMA * gx + tau * fx;
        ht = f - GAMMA * g;
    }

    // dx/dτ = -H_x⁻¹ H_τ. False where H_x is singular.
    bool tangent(const CVector &x, double tau, CVector &dx) const {
        CVector h, ht;
        CMatrix hx;
        evaluate(x, tau, h, hx, ht);
        const Eigen::PartialPivLU<CMatrix> lu(hx);
        if (!(std::abs(lu.determinant()) > 1e-300)) return false;
        dx = -lu.solve(ht);
        return dx.allFinite();
    }

    // Newton corrector on H(·, τ). False when it does not settle quickly or
    // the first correction is large (the prediction may have left its path).
    bool correct(CVector &x, double tau) const {
        for (int iteration = 0; iteration < 3; ++iteration) {
            CVector h, ht;
            CMatrix hx;
            evaluate(x, tau, h, hx, ht);
            const Eigen::PartialPivLU<CMatrix> lu(hx);
            if (!(std::abs(lu.determinant()) > 1e-300)) return false;
            const CVector delta = -lu.solve(h);
            if (!delta.allFinite()) return false;
            x += delta;
            const double scale = 1.0 + x.norm();
            if (iteration == 0 && delta.norm() > 1e-3 * scale) return false;
            if (delta.norm() < 1e-11 * scale) return true;
        }
        return false;
    }

    // Follows one path from τ = 0 to τ = 1. False when it diverges or the
    // step size collapses.
    bool track(CVector &x) const {
        double tau = 0;
        double step = 0.02;
        int successes = 0;
        // A well-behaved path needs some tens of steps; crawling near a
        // singular point (degenerate input) is given up.
        for (int attempt = 0; tau < 1.0; ++attempt) {
            if (attempt == MAX_STEPS) return false;
            step = std::min(step, 1.0 - tau);
            // Classical Runge-Kutta predictor of the path ODE.
            CVector k1, k2, k3, k4;
            bool ok = tangent(x, tau, k1) && tangent(x + 0.5 * step * k1, tau + 0.5 * step, k2)
                && tangent(x + 0.5 * step * k2, tau + 0.5 * step, k3)
                && tangent(x + step * k3, tau + step, k4);
            CVector next = x;
            if (ok) {
                next = x + step / 6.0 * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
                ok = next.allFinite() && correct(next, tau + step);
            }
            if (ok) {
                x = next;
                tau = tau + step >= 1.0 ? 1.0 : tau + step;
                if (++successes >= 3) {
                    step = std::min(2.0 * step, 0.1);
                    successes = 0;
                }
                if (x.norm() > 1e8) return false;
            } else {
                step *= 0.5;
                successes = 0;
                if (step < 1e-9) return false;
            }
        }
        return true;
    }

private:
    const System &system_;
};

// Newton's method on f in real arithmetic.
bool polish(const System &system, Eigen::Vector3d &x) {
    for (int iteration = 0; iteration < 20; ++iteration) {
        Eigen::Vector3d f;
        Eigen::Matrix3d fx;
        system.evaluate<double>(x, f, fx);
        const Eigen::PartialPivLU<Eigen::Matrix3d> lu(fx);
        if (!(std::abs(lu.determinant()) > 0)) return false;
        const Eigen::Vector3d delta = -lu.solve(f);
        if (!delta.allFinite()) return false;
        x += delta;
        if (delta.norm() < 1e-14 * (1.0 + x.norm())) return true;
    }
    // No further progress is possible at this precision; keep it when the
    // residual is small.
    Eigen::Vector3d f;
    Eigen::Matrix3d fx;
    system.evaluate<double>(x, f, fx);
    return f.norm() < 1e-9;
}

} // namespace

void solveCubicSystem(const std::array<Polynomial3, 3> &equations, Vector3dList &solutions) {
    solutions.clear();
    // Scale each equation to unit largest coefficient so that γ g and f are
    // balanced.
    std::array<Polynomial3, 3> scaled;
    for (int k = 0; k < 3; ++k) {
        KELVARO_ASSERT(equations[k].degree() <= 3, 7313);
        const double scale = equations[k].maxAbsCoefficient();
        if (!(scale > 0) || !std::isfinite(scale)) return;
        scaled[k] = equations[k] * (1.0 / scale);
    }
    const System system(scaled);
    const Homotopy homotopy(system);
    const Complex roots[3] = {Complex(1.0, 0.0), std::polar(1.0, 2.0 * M_PI / 3.0),
        std::polar(1.0, -2.0 * M_PI / 3.0)};
    for (int start = 0; start < 27; ++start) {
        CVector x(roots[start % 3], roots[(start / 3) % 3], roots[start / 9]);
        if (!homotopy.track(x)) continue;
        const double scale = 1.0 + x.norm();
        if (x.imag().norm() > 1e-6 * scale) continue;
        Eigen::Vector3d real = x.real();
        if (!polish(system, real)) continue;
        bool duplicate = false;
        for (const Eigen::Vector3d &s : solutions) {
            if ((s - real).norm() < 1e-7 * (1.0 + s.norm())) duplicate = true;
        }
        if (!duplicate) solutions.push_back(real);
    }
}

} // namespace sac
} // namespace util
} // namespace kelvaro

