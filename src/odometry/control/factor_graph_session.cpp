#include "odometry/control/factor_graph_session.hpp"

#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

std::unique_ptr<BackEnd> createAftSession(const Parameters &, api::OutputProcessor *) {
    util::throwError("useFactorGraphBackEnd is not available in this version");
}

std::unique_ptr<BackEnd> recreateAftSession(std::unique_ptr<BackEnd>) {
    util::throwError("useFactorGraphBackEnd is not available in this version");
}

} // namespace odometry
} // namespace kelvaro
