// The track gate and isotropic update work on the sparse rows of a track's H
// and share the products H P and H P H^T (and the factor of S when their
// noises agree); these tests hold them to the dense textbook formulas and
// check that kept products are never used for another H or a changed
// covariance.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <Eigen/LU>

#include "ekf_test_util.hpp"

namespace ekf_track_update_test {

using namespace ekf_test;

// Mean and covariance agree to this fraction of the covariance scale.
constexpr double MEAN_TOLERANCE = 1e-10;
constexpr double COVARIANCE_TOLERANCE = 1e-10 * SCALE;

struct TrackShape {
    const char *name;
    int observations;
    int rowsPerObservation; // 2 one camera, 4 stereo
    bool timeShiftColumn;
    bool featurePointColumns;
    bool fullWidth; // H as wide as the state, else cut after the last touched column
    bool everyPose = false; // each row touches every observed pose, as with a triangulated point
};

// A layout with time shift and feature points and a trail of 8.
Parameters trackLayout(bool joseph = false) {
    Parameters p = parametersWith({false, false, true}, 8, 2);
    p.odometry.alternativeCovarianceUpdate = joseph;
    return p;
}

struct TrackMeasurement {
    MatrixXd H;
    VectorXd prediction;
    VectorXd measurement;
};

// Rows of each observation touch the 7 columns of one trail pose, plus the
// time-shift column and a feature point's columns when asked.
TrackMeasurement randomTrack(const EKF &ekf, const TrackShape &shape, std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    const auto &index = ekf.stateIndex();
    const int n = ekf.stateDimension();
    const int rows = shape.rowsPerObservation * shape.observations;
    MatrixXd h = MatrixXd::Zero(rows, n);
    int widest = 0;
    for (int o = 0; o < shape.observations; ++o) {
        const int pose = index.cam + 7 * ((2 * o + 1) % ekf.poseTrailSize());
        const int firstRow = shape.everyPose ? 0 : o * shape.rowsPerObservation;
        const int endRow = shape.everyPose ? rows : (o + 1) * shape.rowsPerObservation;
        for (int r = firstRow; r < endRow; ++r) {
            for (int c = 0; c < 7; ++c) h(r, pose + c) = normal(rng);
        }
        for (int r = o * shape.rowsPerObservation; r < (o + 1) * shape.rowsPerObservation; ++r) {
            if (shape.timeShiftColumn) h(r, index.sft) = normal(rng);
            if (shape.featurePointColumns) {
                for (int c = 0; c < 3; ++c) h(r, ekf.featurePointIndex(1) + c) = normal(rng);
            }
        }
        widest = std::max(widest, pose + 7);
    }
    if (shape.featurePointColumns) widest = ekf.featurePointIndex(1) + 3;
    TrackMeasurement t;
    t.H = shape.fullWidth ? h : MatrixXd(h.leftCols(widest));
    t.prediction = VectorXd::Zero(rows);
    t.measurement = VectorXd::Zero(rows);
    for (int r = 0; r < rows; ++r) {
        t.prediction(r) = normal(rng);
        t.measurement(r) = t.prediction(r) + 0.05 * normal(rng);
    }
    return t;
}

// x + K e and P - K H P with K = P Hᵀ (H P Hᵀ + σ² c I)⁻¹, every quaternion
// renormalised afterwards.
void textbookUpdate(const EKF &ekf, const TrackMeasurement &t, double sigma, VectorXd &x, MatrixXd &p) {
    const int n = ekf.stateDimension();
    MatrixXd h = MatrixXd::Zero(t.H.rows(), n);
    h.leftCols(t.H.cols()) = t.H;
    p = ekf.covarianceRef();
    const MatrixXd s = h * p * h.transpose() + sigma * sigma * SCALE * MatrixXd::Identity(h.rows(), h.rows());
    const MatrixXd k = p * h.transpose() * s.inverse();
    x = ekf.meanRef() + k * (t.measurement - t.prediction);
    p -= k * h * p;
    const auto &index = ekf.stateIndex();
    x.segment<4>(index.ori).normalize();
    for (int slot = 0; slot < ekf.poseTrailSize(); ++slot) x.segment<4>(index.cam + 7 * slot + 3).normalize();
}

const std::vector<TrackShape> &trackShapes() {
    static const std::vector<TrackShape> shapes = {
        {"mono, 5 frames", 5, 2, false, false, false},
        {"stereo, 8 frames", 8, 4, false, false, true},
        {"stereo with time shift", 6, 4, true, false, false},
        {"mono with feature point", 4, 2, true, true, false},
        {"single observation", 1, 2, false, false, true},
        {"triangulated stereo", 6, 4, true, false, false, true},
        {"triangulated mono, full width", 7, 2, false, false, true, true},
    };
    return shapes;
}

TEST(EkfTrackUpdate, GateThenUpdateMatchesTheDenseUpdate) {
    unsigned seed = 100;
    for (const bool joseph : {false, true}) {
        for (const TrackShape &shape : trackShapes()) {
            SCOPED_TRACE(std::string(shape.name) + (joseph ? ", Joseph form" : ""));
            auto ekf = randomFilter(++seed, trackLayout(joseph));
            std::mt19937 rng(seed);
            const TrackMeasurement t = randomTrack(*ekf, shape, rng);
            const double sigma = 0.05;
            VectorXd x;
            MatrixXd p;
            textbookUpdate(*ekf, t, sigma, x, p);
            // With and without the gate before: the gate's products are
            // reused in the first case (S factored anew for the update's
            // noise) and built anew in the second.
            for (const bool gated : {true, false}) {
                auto copy = randomFilter(seed, trackLayout(joseph));
                if (gated) EXPECT_EQ(0, copy->mahalanobisTestTrack(t.H, t.prediction, t.measurement, 10.0, -1));
                copy->updateIsotropic(t.H, t.prediction, t.measurement, sigma);
                EXPECT_LT(maxAbs(copy->meanRef() - x), MEAN_TOLERANCE) << gated;
                EXPECT_LT(maxAbs(copy->covarianceRef() - p), COVARIANCE_TOLERANCE) << gated;
            }
        }
    }
}

// The squared distance of the dense formula, put just below and just above
// the 95 % quantile by scaling the residual.
TEST(EkfTrackUpdate, GateDecidesAtTheDenseDistance) {
    unsigned seed = 200;
    for (const TrackShape &shape : trackShapes()) {
        SCOPED_TRACE(shape.name);
        auto ekf = randomFilter(++seed, trackLayout());
        std::mt19937 rng(seed);
        TrackMeasurement t = randomTrack(*ekf, shape, rng);
        const double sigma = 0.1;
        const int rows = static_cast<int>(t.H.rows());
        const MatrixXd r = sigma * sigma * SCALE * MatrixXd::Identity(rows, rows);
        const VectorXd e = t.measurement - t.prediction;
        const MatrixXd hp = t.H * ekf->covarianceRef().topRows(t.H.cols());
        const MatrixXd s = hp.leftCols(t.H.cols()) * t.H.transpose() + r;
        const double d2 = SCALE * e.dot(s.inverse() * e);
        // The dense gate of the same residual agrees with its quantile.
        const double quantile = [&] {
            double lo = 0, hi = 1e4;
            for (int i = 0; i < 200; ++i) {
                const double mid = 0.5 * (lo + hi);
                VectorXd z = VectorXd::Zero(rows);
                z(0) = std::sqrt(mid);
                (ekf->mahalanobisTest(z, MatrixXd::Zero(rows, 1), SCALE * MatrixXd::Identity(rows, rows)) == 0 ? lo
                                                                                                           : hi) = mid;
            }
            return lo;
        }();
        for (const double factor : {0.9999, 1.0001}) {
            const VectorXd measurement = t.prediction + e * std::sqrt(quantile * factor / d2);
            EXPECT_EQ(factor < 1 ? 0 : 3, ekf->mahalanobisTestTrack(t.H, t.prediction, measurement, sigma, -1))
                << factor;
        }
    }
}

// A kept factorisation belongs to one H, one noise and one covariance: a
// different track, a different noise, an update or a new covariance in
// between make the update build its own.
TEST(EkfTrackUpdate, KeptFactorIsNotUsedForAnotherProblem) {
    const TrackShape shape = trackShapes()[1];
    struct Case {
        const char *name;
        std::function<void(EKF &, const TrackMeasurement &, const TrackMeasurement &)> between;
        double updateSigma;
    };
    const std::vector<Case> cases = {
        {"another track gated last", [](EKF &ekf, const TrackMeasurement &, const TrackMeasurement &other) {
             ekf.mahalanobisTestTrack(other.H, other.prediction, other.measurement, 10.0, -1);
         }, 0.05},
        {"gated with another noise", [](EKF &, const TrackMeasurement &, const TrackMeasurement &) {}, 0.07},
        {"another update in between", [](EKF &ekf, const TrackMeasurement &, const TrackMeasurement &other) {
             ekf.updateIsotropic(other.H, other.prediction, other.measurement, 0.05);
         }, 0.05},
        {"position update in between", [](EKF &ekf, const TrackMeasurement &, const TrackMeasurement &) {
             ekf.updatePosition(Vector3d(0.1, 0.2, 0.3), 0.01, 2);
         }, 0.05},
        {"covariance replaced", [](EKF &ekf, const TrackMeasurement &, const TrackMeasurement &) {
             MatrixXd p = ekf.covarianceCopy();
             p.diagonal() *= 2.0;
             ekf.setCovariance(p);
         }, 0.05},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto gated = randomFilter(300, trackLayout());
        auto fresh = randomFilter(300, trackLayout());
        std::mt19937 rng(301);
        const TrackMeasurement t = randomTrack(*gated, shape, rng);
        const TrackMeasurement other = randomTrack(*gated, shape, rng);
        gated->mahalanobisTestTrack(t.H, t.prediction, t.measurement, 0.05, -1);
        c.between(*gated, t, other);
        c.between(*fresh, t, other);
        gated->updateIsotropic(t.H, t.prediction, t.measurement, c.updateSigma);
        fresh->updateIsotropic(t.H, t.prediction, t.measurement, c.updateSigma);
        EXPECT_EQ(fresh->meanRef(), gated->meanRef());
        EXPECT_EQ(fresh->covarianceRef(), gated->covarianceRef());
    }
}

TEST(EkfTrackUpdate, UpdateKeepsTheCovarianceSymmetric) {
    auto ekf = randomFilter(400, trackLayout());
    std::mt19937 rng(401);
    for (const TrackShape &shape : trackShapes()) {
        const TrackMeasurement t = randomTrack(*ekf, shape, rng);
        ekf->updateIsotropic(t.H, t.prediction, t.measurement, 0.05);
    }
    const MatrixXd &p = ekf->covarianceRef();
    EXPECT_EQ(p, p.transpose());
    EXPECT_TRUE(ekf->isPositiveSemiDefinite());
}

TEST(EkfTrackUpdate, UnusableTracksLeaveTheStateAlone) {
    const double nan = std::nan("");
    const char *names[] = {"NaN in H", "NaN measurement", "indefinite covariance"};
    for (const int bad : {0, 1, 2}) {
        SCOPED_TRACE(names[bad]);
        auto ekf = randomFilter(500, trackLayout());
        std::mt19937 rng(501);
        TrackMeasurement t = randomTrack(*ekf, trackShapes()[0], rng);
        if (bad == 0) t.H(1, ekf->stateIndex().cam + 7 + 2) = nan;
        if (bad == 1) t.measurement(3) = nan;
        // S = H P H^T + R has negative eigenvalues: no factor, no update.
        if (bad == 2) ekf->setCovariance(-ekf->covarianceCopy());
        const VectorXd x = ekf->meanRef();
        const MatrixXd p = ekf->covarianceCopy();
        testing::internal::CaptureStderr();
        if (bad != 1) EXPECT_EQ(3, ekf->mahalanobisTestTrack(t.H, t.prediction, t.measurement, 0.05, -1));
        ekf->updateIsotropic(t.H, t.prediction, t.measurement, 0.05);
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, text.find("Kelvaro WARN: Skipping a filter update")) << text;
        EXPECT_EQ(x, ekf->meanRef());
        EXPECT_EQ(p, ekf->covarianceRef());
    }
}


// A triangulated point's measurement given as H = D + A B: D holds each row's
// own pose and the time shift, A (m x 3) and B (3 x k) the dependence on
// every pose through the point.
TEST(EkfTrackUpdate, FactoredJacobianMatchesTheFormedOne) {
    unsigned seed = 600;
    for (const bool joseph : {false, true}) {
        for (const int frames : {1, 4, 7}) {
            SCOPED_TRACE(std::to_string(frames) + (joseph ? " frames, Joseph form" : " frames"));
            auto ekf = randomFilter(++seed, trackLayout(joseph));
            std::mt19937 rng(seed);
            std::normal_distribution<double> normal;
            const TrackShape own{"", frames, 4, true, false, false};
            TrackMeasurement t = randomTrack(*ekf, own, rng);
            const MatrixXd d = t.H;
            MatrixXd a(d.rows(), 3);
            MatrixXd b = MatrixXd::Zero(3, d.cols());
            for (int r = 0; r < a.rows(); ++r)
                for (int c = 0; c < 3; ++c) a(r, c) = normal(rng);
            for (int c = 0; c < b.cols(); ++c) {
                if (d.col(c).isZero(0)) continue;
                for (int r = 0; r < 3; ++r) b(r, c) = 0.3 * normal(rng);
            }
            t.H = d + a * b;
            const double sigma = 0.05;
            VectorXd x;
            MatrixXd p;
            textbookUpdate(*ekf, t, sigma, x, p);
            // The gate decides as the formed H's gate does.
            for (const double gateSigma : {0.001, 0.01, 0.1, 1.0}) {
                EXPECT_EQ(ekf->mahalanobisTestTrack(t.H, t.prediction, t.measurement, gateSigma, -1),
                    ekf->mahalanobisTestTrack(d, a, b, t.prediction, t.measurement, gateSigma, -1))
                    << gateSigma;
            }
            for (const bool gated : {true, false}) {
                auto copy = randomFilter(seed, trackLayout(joseph));
                if (gated) EXPECT_EQ(0, copy->mahalanobisTestTrack(d, a, b, t.prediction, t.measurement, 10.0, -1));
                copy->updateIsotropic(d, a, b, t.prediction, t.measurement, sigma);
                EXPECT_LT(maxAbs(copy->meanRef() - x), MEAN_TOLERANCE) << gated;
                EXPECT_LT(maxAbs(copy->covarianceRef() - p), COVARIANCE_TOLERANCE) << gated;
            }
            // A factor kept from the factored gate is not taken for the
            // formed H, nor the other way round.
            auto mixed = randomFilter(seed, trackLayout(joseph));
            mixed->mahalanobisTestTrack(d, a, b, t.prediction, t.measurement, 10.0, -1);
            mixed->updateIsotropic(d, t.prediction, t.measurement, sigma);
            auto plain = randomFilter(seed, trackLayout(joseph));
            plain->updateIsotropic(d, t.prediction, t.measurement, sigma);
            EXPECT_EQ(plain->covarianceRef(), mixed->covarianceRef());
        }
    }
}

} // namespace ekf_track_update_test
