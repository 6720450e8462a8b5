// Outlier rejection of matches by distance and by normal angle.

#include "slam/registration/pointmatch/outlier_filters.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvaro {
namespace pointmatch {

namespace {
// Gives each match a weight of 1 or 0, by two independent criteria: its distance rank among all
// matches, or the angle between the paired normals. Both classes start from zero weights and raise
// only the accepted matches, so unmatched points stay at 0. Neither keeps state between calls
// beyond its limit.
class TrimmedDistOutlierFilter : public OutlierFilter {
public:
    explicit TrimmedDistOutlierFilter(ParameterReader &parameters) : ratio(parameters.real("ratio", 0.85f)) {
        if (!(ratio > 0 && ratio <= 1)) throw InvalidElement("TrimmedDistOutlierFilter: ratio must be in (0, 1]");
    }

    Eigen::VectorXf compute(const DataPoints &, const DataPoints &, const Matches &matches) override {
        const Eigen::Index n = matches.ids.size();
        Eigen::VectorXf weights = Eigen::VectorXf::Zero(n);
        std::vector<float> matched;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (matches.ids[i] >= 0) matched.push_back(matches.squaredDistances[i]);
        }
        if (matched.empty()) return weights;
        // The ratio counts matched points only, rounded up: 0.85 of 10 matches keeps 9.
        const std::size_t keep = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(ratio * matched.size())));
        // A partial sort is enough, as only the value at rank keep is needed.
        std::nth_element(matched.begin(), matched.begin() + (keep - 1), matched.end());
        const float limit = matched[keep - 1];
        for (Eigen::Index i = 0; i < n; ++i) {
            // Ties at the limit all pass, so more than keep can survive: squared distances 1, 4,
            // 4, 9 with ratio 0.5 give keep 2, limit 4 and three accepted matches.
            if (matches.ids[i] >= 0 && matches.squaredDistances[i] <= limit) weights[i] = 1;
        }
        return weights;
    }

private:
    float ratio;
};

// Accepts matches whose normals are nearly parallel. The cosine is computed once, so compute needs
// no inverse trigonometry.
class SurfaceNormalOutlierFilter : public OutlierFilter {
public:
    explicit SurfaceNormalOutlierFilter(ParameterReader &parameters)
        : cosLimit(std::cos(parameters.real("maxAngle", 1.57f))) {}

    Eigen::VectorXf compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches) override {
        if (!reading.hasDescriptor("normals") || !reference.hasDescriptor("normals")) {
            throw std::runtime_error("Kelvaro error: SurfaceNormalOutlierFilter: both clouds need normals");
        }
        const auto readingNormals = reading.descriptor("normals");
        const auto referenceNormals = reference.descriptor("normals");
        const Eigen::Index n = matches.ids.size();
        Eigen::VectorXf weights = Eigen::VectorXf::Zero(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            if (matches.ids[i] < 0) continue;
            const Eigen::Vector3f a = readingNormals.col(i);
            const Eigen::Vector3f b = referenceNormals.col(matches.ids[i]);
            const float norms = a.norm() * b.norm();
            // The absolute value ignores the sign of the normals, so opposite ones count as
            // parallel. Scaling the limit by both lengths allows normals that are not unit length,
            // and a zero normal is rejected.
            if (norms > 0 && std::abs(a.dot(b)) >= cosLimit * norms) weights[i] = 1;
        }
        return weights;
    }

private:
    float cosLimit;
};
} // namespace

std::shared_ptr<OutlierFilter> makeTrimmedDistOutlierFilter(ParameterReader &parameters) {
    return std::make_shared<TrimmedDistOutlierFilter>(parameters);
}
std::shared_ptr<OutlierFilter> makeSurfaceNormalOutlierFilter(ParameterReader &parameters) {
    return std::make_shared<SurfaceNormalOutlierFilter>(parameters);
}

} // namespace pointmatch
} // namespace kelvaro
