#ifndef KELVARO_SLAM_POINTMATCH_KDTREE_HPP
#define KELVARO_SLAM_POINTMATCH_KDTREE_HPP

// k-nearest-neighbour queries over the positions of a cloud (nanoflann).
// The tree copies the positions; queries may run from several threads.

#include <memory>
#include <vector>

#include <Eigen/Core>

namespace kelvaro {
namespace pointmatch {

class KdTree {
public:
    // positions: 3 x N (extra rows ignored).
    explicit KdTree(const Eigen::MatrixXf &positions);
    ~KdTree();
    // Up to k neighbours, nearest first, with squared distance <= maxSquared.
    // Returns their count.
    int knn(const Eigen::Vector3f &query, int k, float maxSquared, std::vector<int> &ids,
        std::vector<float> &squaredDistances) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace pointmatch
} // namespace kelvaro

#endif
