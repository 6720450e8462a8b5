#ifndef KELVARO_SLAM_POINTMATCH_DATA_POINTS_FILTERS_HPP
#define KELVARO_SLAM_POINTMATCH_DATA_POINTS_FILTERS_HPP

// The cloud filters of the registration layer:
// - OctreeGridDataPointsFilter {maxSizeByNode 0.01, buildParallel 1}: splits
//   the bounding cube until a node is at most maxSizeByNode wide and keeps
//   the first point of every occupied node;
// - SurfaceNormalDataPointsFilter {knn 5, maxDist inf}: "normals" from the
//   smallest principal axis of the k nearest points within maxDist; zero
//   where fewer than three neighbours are found;
// - ObservationDirectionDataPointsFilter {x, y, z 0}: "observationDirections",
//   the vector from each point to the sensor;
// - OrientNormalsDataPointsFilter {towardCenter 1}: flips each normal to
//   face its observation direction;
// - SpectralDecompositionDataPointsFilter {knn 10, keepLabels, keepLambdas,
//   keepTensors}: normals from the local structure tensor, dropping points
//   where the tensor has no clear smallest axis;
// - RemovePointsWithoutNormalsDataPointsFilter.

#include <memory>

#include "slam/registration/pointmatch/modules.hpp"

namespace kelvaro {
namespace pointmatch {

std::shared_ptr<DataPointsFilter> makeOctreeGridFilter(ParameterReader &parameters);
std::shared_ptr<DataPointsFilter> makeSurfaceNormalFilter(ParameterReader &parameters);
std::shared_ptr<DataPointsFilter> makeObservationDirectionFilter(ParameterReader &parameters);
std::shared_ptr<DataPointsFilter> makeOrientNormalsFilter(ParameterReader &parameters);
std::shared_ptr<DataPointsFilter> makeSpectralDecompositionFilter(ParameterReader &parameters);

// Keeps, in order, the points whose normal has a component other than 0 (a
// NaN counts as other). Without a "normals" descriptor: "Kelvaro error:
// RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors."
struct RemovePointsWithoutNormalsDataPointsFilter : DataPointsFilter {
    void inPlaceFilter(DataPoints &cloud) override;
};

} // namespace pointmatch
} // namespace kelvaro

#endif
