#ifndef KELVARO_RECONSTRUCTION_RECONSTRUCTION_SETTINGS_HPP
#define KELVARO_RECONSTRUCTION_RECONSTRUCTION_SETTINGS_HPP

// The check of the dense reconstruction's settings, run when a
// reconstruction is created: values the geometry cannot work with are
// refused with std::runtime_error "Kelvaro error: <key> ..." naming the key
// and its value.

namespace kelvaro {
namespace odometry {
struct ParametersSlam;
}
namespace reconstruction {

void validateReconstructionSettings(const odometry::ParametersSlam &parameters);

} // namespace reconstruction
} // namespace kelvaro

#endif
