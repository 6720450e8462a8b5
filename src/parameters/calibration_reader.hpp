#ifndef KELVARO_PARAMETERS_CALIBRATION_READER_HPP
#define KELVARO_PARAMETERS_CALIBRATION_READER_HPP

#include <iosfwd>

namespace kelvaro {

struct CommandLineParameters;

// Reads one calibration.json text: replaces target.cameras, fills the
// calibration head of target.parameters (transforms, biases, lidars) and may
// switch on the tracker's fisheye flag. Errors throw "Kelvaro error: ..."
// and leave the target partly filled; callers discard it then.
void readCalibrationJson(CommandLineParameters &target, std::istream &stream);

} // namespace kelvaro

#endif
