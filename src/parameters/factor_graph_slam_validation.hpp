#ifndef KELVARO_PARAMETERS_FACTOR_GRAPH_SLAM_VALIDATION_HPP
#define KELVARO_PARAMETERS_FACTOR_GRAPH_SLAM_VALIDATION_HPP

// The check of the factor-graph odometry's SLAM side, run when a Vio is built
// with `useFactorGraphBackEnd` and `useSlam`, so that a configuration the
// SLAM side cannot run is refused then, naming the key, instead of failing on
// the odometry thread at the first frame.

namespace kelvaro {
namespace odometry {

struct Parameters;

// Throws "Kelvaro error: <message>" naming the key: no message slot for the
// SLAM worker, or a SLAM feature the factor-graph path does not have.
void validateFactorGraphSlamSettings(const Parameters &parameters);

} // namespace odometry
} // namespace kelvaro

#endif
