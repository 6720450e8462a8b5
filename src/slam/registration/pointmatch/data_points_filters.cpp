// Down-sampling and normal estimation of registration clouds.

#include "slam/registration/pointmatch/data_points_filters.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <vector>

#include <Eigen/Eigenvalues>

#include "slam/registration/pointmatch/kdtree.hpp"

namespace kelvaro {
namespace pointmatch {

namespace {

// Thins registration clouds and attaches normals to them, changing each cloud in place. The grid
// filter keeps one original point per occupied cell, while the two normal-estimating filters
// search neighbours in a k-d tree and fit a plane through principalNormal. Filters pass results on
// as named descriptors: orientation needs both "normals" and "observationDirections", so the
// filters that write them must run before it. A zero normal marks a point without a usable plane,
// and the last filter in the code removes such points.
class OctreeGridFilter : public DataPointsFilter {
public:
    explicit OctreeGridFilter(ParameterReader &parameters)
        : maxSizeByNode(parameters.real("maxSizeByNode", 0.01f)) {
        parameters.integer("buildParallel", 1); // one thread either way
        parameters.integer("maxPointByNode", 1);
        parameters.integer("samplingMethod", 0);
        // Written as a negation so that NaN is rejected too.
        if (!(maxSizeByNode > 0)) throw InvalidElement("OctreeGridDataPointsFilter: maxSizeByNode must be positive");
    }

    void inPlaceFilter(DataPoints &cloud) override {
        const int n = cloud.size();
        if (n == 0) return;
        const Eigen::Vector3f low = cloud.positions().rowwise().minCoeff();
        const Eigen::Vector3f high = cloud.positions().rowwise().maxCoeff();
        // The longest side is used for all three axes, so the cells are cubes.
        const double extent = static_cast<double>((high - low).maxCoeff());
        // Halving the root cube d times gives the node width; past 2^20
        // nodes an axis the key would overflow, and a node that small is
        // below float resolution for such a cloud anyway.
        int depth = 0;
        while (depth < 20 && extent / std::ldexp(1.0, depth) > maxSizeByNode) ++depth;
        // For an extent of 10 and a limit of 0.01 the loop stops at depth 10, giving a node width
        // of about 0.0098. If all points coincide the extent is 0, and a width of 1 avoids
        // dividing by zero.
        const double node = extent > 0 ? extent / std::ldexp(1.0, depth) : 1.0;
        const std::int64_t cells = std::int64_t(1) << depth;
        std::unordered_set<std::int64_t> occupied;
        occupied.reserve(static_cast<std::size_t>(n));
        std::vector<int> kept;
        for (int i = 0; i < n; ++i) {
            std::int64_t key = 0;
            for (int a = 0; a < 3; ++a) {
                const double offset = (static_cast<double>(cloud.features(a, i)) - low[a]) / node;
                std::int64_t index = static_cast<std::int64_t>(std::floor(offset));
                if (index < 0) index = 0;
                // The highest point on the longest axis lands exactly on the upper border. With
                // 1024 cells its offset is 1024, which is pulled back to the last cell, 1023.
                if (index >= cells) index = cells - 1;
                // Reads the three indices as digits in base `cells`, so each cell has its own key.
                // With 4 cells an axis, (1, 2, 3) becomes 27. At depth 20 the key stays below 2^60
                // and fits.
                key = key * cells + index;
            }
            // The insertion succeeds only for the first point of a cell, so the input order
            // decides which point stays, and the kept points remain in that order.
            if (occupied.insert(key).second) kept.push_back(i);
        }
        cloud.keepColumns(kept);
    }

private:
    float maxSizeByNode;
};

// Unit normal of the neighbours' smallest principal axis; zero when
// degenerate. With lambdas, the eigenvalues in ascending order.
Eigen::Vector3f principalNormal(const DataPoints &cloud, const std::vector<int> &ids, Eigen::Vector3f *lambdas) {
    // The ids must not be empty, since the sum is divided by their number. Both callers require at
    // least 3 neighbours first.
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (int id : ids) mean += cloud.features.col(id).head<3>().cast<double>();
    mean /= static_cast<double>(ids.size());
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (int id : ids) {
        const Eigen::Vector3d d = cloud.features.col(id).head<3>().cast<double>() - mean;
        // The sum is not divided by the number of points. That changes neither the axes nor the
        // ratios of the eigenvalues, but the threshold below applies to the undivided sum.
        scatter += d * d.transpose();
    }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
    if (solver.info() != Eigen::Success) return Eigen::Vector3f::Zero();
    // Written before the collinearity test, but not when the solver fails. A caller must therefore
    // check for a zero normal before it reads the eigenvalues.
    if (lambdas != nullptr) *lambdas = solver.eigenvalues().cast<float>();
    // Collinear neighbours leave the plane undetermined.
    if (!(solver.eigenvalues()[1] > 1e-12)) return Eigen::Vector3f::Zero();
    // Eigenvalues are ascending, so column 0 is the direction of least spread. Its sign is
    // arbitrary, which is why OrientNormalsFilter is needed afterwards.
    return solver.eigenvectors().col(0).normalized().cast<float>();
}

class SurfaceNormalFilter : public DataPointsFilter {
public:
    explicit SurfaceNormalFilter(ParameterReader &parameters)
        : knn(parameters.integer("knn", 5)),
          maxDist(parameters.real("maxDist", std::numeric_limits<float>::infinity())) {
        // Three points are the fewest that define a plane.
        if (knn < 3) throw InvalidElement("SurfaceNormalDataPointsFilter: knn must be at least 3");
    }

    // Keeps all points. Those with fewer than 3 neighbours in range, or with a degenerate
    // neighbourhood, end up with a zero normal that later steps can recognise.
    void inPlaceFilter(DataPoints &cloud) override {
        const int n = cloud.size();
        Eigen::MatrixXf normals = Eigen::MatrixXf::Zero(3, n);
        if (n > 0) {
            const KdTree tree(cloud.features);
            // The tree is given a squared radius, so a limit of 0.5 is passed as 0.25.
            const float maxSquared = std::isinf(maxDist) ? maxDist : maxDist * maxDist;
            std::vector<int> ids;
            std::vector<float> distances;
            for (int i = 0; i < n; ++i) {
                if (tree.knn(cloud.features.col(i).head<3>(), knn, maxSquared, ids, distances) < 3) continue;
                normals.col(i) = principalNormal(cloud, ids, nullptr);
            }
        }
        cloud.setDescriptor("normals", normals);
    }

private:
    int knn;
    float maxDist;
};

class ObservationDirectionFilter : public DataPointsFilter {
public:
    explicit ObservationDirectionFilter(ParameterReader &parameters)
        : sensor(parameters.real("x", 0), parameters.real("y", 0), parameters.real("z", 0)) {}

    void inPlaceFilter(DataPoints &cloud) override {
        // Sensor minus point, so the vector leads from the point to the sensor. It is not
        // normalised, which is enough for the sign test in OrientNormalsFilter.
        Eigen::MatrixXf directions = (-cloud.positions()).colwise() + sensor;
        cloud.setDescriptor("observationDirections", directions);
    }

private:
    Eigen::Vector3f sensor;
};

class OrientNormalsFilter : public DataPointsFilter {
public:
    explicit OrientNormalsFilter(ParameterReader &parameters) : towardCenter(parameters.integer("towardCenter", 1) != 0) {}

    void inPlaceFilter(DataPoints &cloud) override {
        if (!cloud.hasDescriptor("normals") || !cloud.hasDescriptor("observationDirections")) {
            throw std::runtime_error(
                "Kelvaro error: OrientNormalsDataPointsFilter: normals and observationDirections are required");
        }
        Eigen::MatrixXf normals = cloud.descriptor("normals");
        const Eigen::MatrixXf directions = cloud.descriptor("observationDirections");
        for (Eigen::Index i = 0; i < normals.cols(); ++i) {
            const bool facing = normals.col(i).dot(directions.col(i)) >= 0;
            // With towardCenter set, normal (0, 0, 1) and direction (0, 0, -5) have dot product
            // -5, so the normal flips to (0, 0, -1). A perpendicular or zero normal counts as
            // facing.
            if (facing != towardCenter) normals.col(i) = -normals.col(i);
        }
        cloud.setDescriptor("normals", normals);
    }

private:
    bool towardCenter;
};

// Estimates normals like SurfaceNormalFilter but without a distance limit, and it also drops the
// points whose neighbourhood does not look like a surface.
class SpectralDecompositionFilter : public DataPointsFilter {
public:
    explicit SpectralDecompositionFilter(ParameterReader &parameters) : knn(parameters.integer("knn", 10)) {
        parameters.integer("keepLabels", 1);
        parameters.integer("keepLambdas", 1);
        parameters.integer("keepTensors", 1);
        if (knn < 3) throw InvalidElement("SpectralDecompositionDataPointsFilter: knn must be at least 3");
    }

    void inPlaceFilter(DataPoints &cloud) override {
        const int n = cloud.size();
        Eigen::MatrixXf normals = Eigen::MatrixXf::Zero(3, n);
        std::vector<int> kept;
        if (n > 0) {
            const KdTree tree(cloud.features);
            std::vector<int> ids;
            std::vector<float> distances;
            for (int i = 0; i < n; ++i) {
                if (tree.knn(cloud.features.col(i).head<3>(), knn, std::numeric_limits<float>::infinity(), ids,
                        distances) < 3) {
                    continue;
                }
                Eigen::Vector3f lambdas;
                // A point stays only if its smallest eigenvalue is below half the middle one: 0.1
                // against 0.4 passes, 0.3 against 0.4 does not. The zero test comes first because
                // the eigenvalues may not have been set.
                const Eigen::Vector3f normal = principalNormal(cloud, ids, &lambdas);
                // Only surface-like neighbourhoods (a clear smallest axis) carry a normal.
                if (normal.isZero() || !(lambdas[0] < 0.5f * lambdas[1])) continue;
                normals.col(i) = normal;
                kept.push_back(i);
            }
        }
        // Must come before keepColumns: the normals still have one column per input point, and
        // setDescriptor throws if the counts differ.
        cloud.setDescriptor("normals", normals);
        cloud.keepColumns(kept);
    }

private:
    int knn;
};

} // namespace

// The reader is used only during construction, so an invalid value throws here and not when a
// cloud is filtered.
std::shared_ptr<DataPointsFilter> makeOctreeGridFilter(ParameterReader &parameters) {
    return std::make_shared<OctreeGridFilter>(parameters);
}
std::shared_ptr<DataPointsFilter> makeSurfaceNormalFilter(ParameterReader &parameters) {
    return std::make_shared<SurfaceNormalFilter>(parameters);
}
std::shared_ptr<DataPointsFilter> makeObservationDirectionFilter(ParameterReader &parameters) {
    return std::make_shared<ObservationDirectionFilter>(parameters);
}
std::shared_ptr<DataPointsFilter> makeOrientNormalsFilter(ParameterReader &parameters) {
    return std::make_shared<OrientNormalsFilter>(parameters);
}
std::shared_ptr<DataPointsFilter> makeSpectralDecompositionFilter(ParameterReader &parameters) {
    return std::make_shared<SpectralDecompositionFilter>(parameters);
}

// Needs a normals descriptor, even an all-zero one, and throws without it. A zero normal that
// orientation turned into -0 still equals 0 and is removed.
void RemovePointsWithoutNormalsDataPointsFilter::inPlaceFilter(DataPoints &cloud) {
    if (!cloud.hasDescriptor("normals")) {
        throw std::runtime_error(
            "Kelvaro error: RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
    }
    const Eigen::MatrixXf normals = cloud.descriptor("normals");
    std::vector<int> kept;
    for (Eigen::Index i = 0; i < normals.cols(); ++i) {
        // `!(c == 0)` keeps NaN components, which are not zero.
        if (!(normals(0, i) == 0) || !(normals(1, i) == 0) || !(normals(2, i) == 0)) kept.push_back(static_cast<int>(i));
    }
    cloud.keepColumns(kept);
}

} // namespace pointmatch
} // namespace kelvaro
