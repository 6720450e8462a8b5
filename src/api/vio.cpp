/*
 * Defines the defaulted destructors of Vio and Frontend out of line.
 */
#include "kelvaro/vio.hpp"

namespace kelvaro {

Vio::~Vio() = default;

Frontend::~Frontend() = default;

} // namespace kelvaro
