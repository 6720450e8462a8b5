// Nearest-neighbour matching of a reading against a reference cloud.

#include "slam/registration/pointmatch/kdtree_matcher.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "slam/registration/pointmatch/kdtree.hpp"

namespace kelvaro {
namespace pointmatch {

namespace {
// Pairs each reading point with its closest reference point through a KdTree. init must run before
// findClosests and again for a new reference; the tree holds its own copy of the positions, so the
// reference cloud need not outlive the call. Results start as unmatched and are overwritten only
// where the search finds a point in range.
class KdTreeMatcher : public Matcher {
public:
    explicit KdTreeMatcher(ParameterReader &parameters)
        : maxDist(parameters.real("maxDist", std::numeric_limits<float>::infinity())) {
        parameters.integer("knn", 1);
        // The negated test also refuses NaN.
        if (!(maxDist > 0)) throw InvalidElement("KDTreeMatcher: maxDist must be positive");
    }

    void init(const DataPoints &reference) override { tree.reset(new KdTree(reference.features)); }

    Matches findClosests(const DataPoints &reading) const override {
        if (!tree) throw std::logic_error("Kelvaro error: KDTreeMatcher used before init");
        const int n = reading.size();
        Matches matches;
        matches.ids = Eigen::VectorXi::Constant(n, -1);
        matches.squaredDistances = Eigen::VectorXf::Constant(n, std::numeric_limits<float>::infinity());
        // The tree compares squared distances, so a maxDist of 0.5 becomes 0.25.
        const float maxSquared = std::isinf(maxDist) ? maxDist : maxDist * maxDist;
        std::vector<int> ids;
        std::vector<float> distances;
        for (int i = 0; i < n; ++i) {
            // Both vectors are cleared inside knn, so reusing them carries nothing over between
            // points.
            if (tree->knn(reading.features.col(i).head<3>(), 1, maxSquared, ids, distances) == 1) {
                matches.ids[i] = ids[0];
                matches.squaredDistances[i] = distances[0];
            }
        }
        return matches;
    }

private:
    float maxDist;
    std::unique_ptr<KdTree> tree;
};
} // namespace

std::shared_ptr<Matcher> makeKdTreeMatcher(ParameterReader &parameters) {
    return std::make_shared<KdTreeMatcher>(parameters);
}

} // namespace pointmatch
} // namespace kelvaro
