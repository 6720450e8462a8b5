/*
 * Unprojects matched pixels of two images into bearing vectors and searches for the one rotation
 * that aligns most of them. Each random pair of correspondences gives a candidate rotation, the
 * candidate is scored by its inlier count, and the best one is refitted to its inliers before the
 * final statuses are written. The fitting and inlier helpers read the bearings from member vectors
 * by index, so these must be filled for the current call first. Because the buffers are shared
 * between calls, one instance cannot run two estimations at once.
 */
#include "tracker/rot_ransac.hpp"

#include <cmath>
#include <stdexcept>

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"

namespace kelvaro {
namespace tracker {

namespace {

class RotRansacImpl : public RotRansac {
public:
    // The angle limit in degrees is turned into a cosine once, so the inlier test needs no arc
    // cosine. A limit of 60 degrees, for instance, becomes 0.5.
    explicit RotRansacImpl(const odometry::Parameters &parameters)
        : inlierCosine_(std::cos(parameters.tracker.rotationRansacAngle * float(M_PI) / 180.0f)),
          iterations_(parameters.tracker.rotationRansacIterations) {}

    void estimate(const std::vector<Feature::Point> &referencePixels,
        const std::vector<Feature::Point> &currentPixels, const Camera &referenceCamera,
        const Camera &currentCamera, std::vector<TrackStatus> &statuses, std::uint64_t &inlierCount,
        std::mt19937 &rng) override {
        const std::size_t n = referencePixels.size();
        if (currentPixels.size() != n || statuses.size() < n) throw std::out_of_range("invalid vector subscript");
        // Reset before the early return, and needed later too, since the final loop only
        // increments it.
        inlierCount = 0;
        if (n < 2) {
            for (std::size_t k = 0; k < n; ++k) statuses[k] = TrackStatus::RANSAC;
            return;
        }

        // The camera's success flag is not needed: its rays are unit vectors
        // either way, and a bad ray only fails to be an inlier.
        referenceBearings_.clear();
        currentBearings_.clear();
        referenceBearings_.reserve(n);
        currentBearings_.reserve(n);
        Eigen::Vector3d ray;
        for (std::size_t k = 0; k < n; ++k) {
            // Cleared so that the previous pixel's ray cannot carry over if the call leaves the
            // vector unwritten.
            ray.setZero();
            referenceCamera.pixelToRay(Eigen::Vector2d(referencePixels[k].x, referencePixels[k].y), ray);
            referenceBearings_.push_back(ray.cast<float>());
            ray.setZero();
            currentCamera.pixelToRay(Eigen::Vector2d(currentPixels[k].x, currentPixels[k].y), ray);
            currentBearings_.push_back(ray.cast<float>());
        }

        std::size_t best[2] = {0, 1};
        std::uint64_t bestCount = 0;
        const std::uint32_t count32 = static_cast<std::uint32_t>(n);
        for (std::int64_t t = 0; t < iterations_; ++t) {
            const std::size_t s0 = rng() % count32;
            const std::size_t s1 = rng() % count32;
            // A single bearing pair leaves the turn about its own axis undetermined. A repeated
            // draw still uses up its iteration.
            if (s0 == s1) continue;
            sample_[0] = s0;
            sample_[1] = s1;
            const Eigen::Matrix3f R = fit(sample_, 2);
            const std::uint64_t inliers = countInliers(R);
            // The strict comparison keeps the earliest of equally good samples. If no sample
            // scores, best stays {0, 1}, which are valid indices because n is at least 2 here.
            if (inliers > bestCount) {
                bestCount = inliers;
                best[0] = s0;
                best[1] = s1;
            }
            // No later sample can beat a full count, so the remaining draws are skipped.
            if (inliers == n) break;
        }

        // Refit to every inlier of the best sample's rotation.
        sample_[0] = best[0];
        sample_[1] = best[1];
        Eigen::Matrix3f R = fit(sample_, 2);
        inliers_.clear();
        for (std::size_t k = 0; k < n; ++k) {
            if (isInlier(R, k)) inliers_.push_back(k);
        }
        // With fewer than two inliers the sample's own rotation is kept.
        if (inliers_.size() >= 2) R = fit(inliers_.data(), inliers_.size());
        for (std::size_t k = 0; k < n; ++k) {
            // Tested again with the refitted rotation, so the reported count can differ from
            // bestCount.
            if (isInlier(R, k)) {
                statuses[k] = TrackStatus::TRACKED;
                ++inlierCount;
            } else {
                statuses[k] = TrackStatus::RANSAC;
            }
        }
    }

private:
    // Least-squares rotation taking the reference bearings onto the current
    // ones (Kabsch): H = Σ a_k b_kᵀ = U S Vᵀ, R = V Uᵀ, or V diag(1, 1, -1) Uᵀ
    // when that would be a reflection.
    Eigen::Matrix3f fit(const std::size_t *indices, std::size_t count) const {
        Eigen::Matrix3f H = Eigen::Matrix3f::Zero();
        for (std::size_t i = 0; i < count; ++i) {
            H += referenceBearings_[indices[i]] * currentBearings_[indices[i]].transpose();
        }
        const Eigen::JacobiSVD<Eigen::Matrix3f> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3f R = svd.matrixV() * svd.matrixU().transpose();
        if (R.determinant() < 0) {
            R = svd.matrixV() * Eigen::Vector3f(1, 1, -1).asDiagonal() * svd.matrixU().transpose();
        }
        return R;
    }

    bool isInlier(const Eigen::Matrix3f &R, std::size_t k) const {
        // For unit vectors the dot product is the cosine of the angle between them, so a larger
        // value means a closer match. A NaN compares false and counts as an outlier.
        return (R * referenceBearings_[k]).dot(currentBearings_[k]) >= inlierCosine_;
    }

    std::uint64_t countInliers(const Eigen::Matrix3f &R) const {
        std::uint64_t count = 0;
        for (std::size_t k = 0; k < referenceBearings_.size(); ++k) count += isInlier(R, k);
        return count;
    }

    const float inlierCosine_;
    const std::int64_t iterations_;
    std::vector<Eigen::Vector3f> referenceBearings_;
    std::vector<Eigen::Vector3f> currentBearings_;
    std::size_t sample_[2] = {0, 1};
    std::vector<std::size_t> inliers_;
};

} // namespace

std::unique_ptr<RotRansac> RotRansac::build(const odometry::Parameters &parameters) {
    return std::make_unique<RotRansacImpl>(parameters);
}

} // namespace tracker
} // namespace kelvaro
