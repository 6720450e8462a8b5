// Wraps nanoflann's static tree over a copy of the positions.

#include "slam/registration/pointmatch/kdtree.hpp"

#include <nanoflann.hpp>

namespace kelvaro {
namespace pointmatch {

namespace {
// Answers nearest-neighbour queries by giving nanoflann access to an owned 3 x N matrix. The
// constructor fills the matrix before building the index over it, and knn then only reads both.
// Returning false from kdtree_get_bbox makes nanoflann compute the bounding box itself.
struct PositionSet {
    Eigen::Matrix3Xf positions;
    std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(positions.cols()); }
    float kdtree_get_pt(std::size_t index, std::size_t dim) const {
        return positions(static_cast<Eigen::Index>(dim), static_cast<Eigen::Index>(index));
    }
    template <class Box> bool kdtree_get_bbox(Box &) const { return false; }
};
using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PositionSet>, PositionSet, 3,
    std::size_t>;
} // namespace

struct KdTree::Impl {
    PositionSet set;
    // Refers to set, so it is declared after it and destroyed first.
    std::unique_ptr<Tree> tree;
};

KdTree::KdTree(const Eigen::MatrixXf &positions) : impl(new Impl) {
    impl->set.positions = positions.topRows(3);
    impl->tree.reset(new Tree(3, impl->set, nanoflann::KDTreeSingleIndexAdaptorParams(10)));
    impl->tree->buildIndex();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
KdTree::~KdTree() = default;

int KdTree::knn(const Eigen::Vector3f &query, int k, float maxSquared, std::vector<int> &ids,
    std::vector<float> &squaredDistances) const {
    ids.clear();
    squaredDistances.clear();
    if (k <= 0 || impl->set.positions.cols() == 0) return 0;
    std::vector<std::size_t> found(static_cast<std::size_t>(k));
    std::vector<float> distances(static_cast<std::size_t>(k));
    const std::size_t count = impl->tree->knnSearch(query.data(), static_cast<std::size_t>(k), found.data(), distances.data());
    for (std::size_t i = 0; i < count; ++i) {
        // Results come sorted by distance, so the first one too far ends the scan: squared
        // distances 1, 3, 9 with maxSquared 4 give two neighbours.
        if (!(distances[i] <= maxSquared)) break;
        ids.push_back(static_cast<int>(found[i]));
        squaredDistances.push_back(distances[i]);
    }
    return static_cast<int>(ids.size());
}

} // namespace pointmatch
} // namespace kelvaro
