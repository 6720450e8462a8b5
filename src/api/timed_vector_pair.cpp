/*
 * Builds the timed pair with the rotation conjugated: wxyz (w, x, y, z) goes in as (w, -x, -y,
 * -z).
 */
#include "api/timed_vector_pair.hpp"

namespace kelvaro {
namespace api {

TimedVectorPair makeTimedVectorPair(double time, const Eigen::Vector3d &vector, const Eigen::Vector4d &wxyz) {
    TimedVectorPair pair;
    pair.time = time;
    pair.vector = vector;
    pair.quaternion = Eigen::Quaterniond(wxyz[0], -wxyz[1], -wxyz[2], -wxyz[3]);
    return pair;
}

} // namespace api
} // namespace kelvaro
