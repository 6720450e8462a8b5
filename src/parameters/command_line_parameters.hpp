#ifndef KELVARO_PARAMETERS_COMMAND_LINE_PARAMETERS_HPP
#define KELVARO_PARAMETERS_COMMAND_LINE_PARAMETERS_HPP

#include <exception>
#include <string>
#include <vector>

#include <Eigen/StdVector>

#include "parameters/camera_calibration.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {

class ParameterParser;

// Options of the command-line tool; defaults in command_line_options.inc.
struct CommandLineOptions {
#define KELVARO_OPTION(type, name, ...) type name = __VA_ARGS__;
#define KELVARO_ENUM_OPTION(name, defaultValue, ...) int name = defaultValue;
#include "parameters/command_line_options.inc"
#undef KELVARO_OPTION
#undef KELVARO_ENUM_OPTION
};

// Everything one run needs besides its input data.
struct CommandLineParameters {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    odometry::Parameters parameters;
    CommandLineOptions options;
    // Filled by readCalibrationJson.
    std::vector<api::CameraCalibration, Eigen::aligned_allocator<api::CameraCalibration>> cameras;

    // Defaults, then the options of "../data/cmd.json" (relative to the
    // working directory) when that file exists, then the arguments (see
    // parseCommandLineArguments). May throw HelpRequested.
    explicit CommandLineParameters(
        int argc = 0, const char *const *argv = nullptr, bool applyParameters = true);
};

// Thrown after the help listing was printed to standard output: the run
// should stop there, successfully. Deliberately not a std::runtime_error.
class HelpRequested : public std::exception {
public:
    const char *what() const noexcept override;
};

// Applies arguments 1..argc-1 ('-key=value' or '-key'): configuration keys to
// `target.parameters` (only checked, not stored, when applyParameters is
// false) and options to `target.options`. "-h" or "-help" prints the help
// listing and throws HelpRequested; otherwise any key that neither setter
// read fails with "invalid parameter(s): ...".
void parseCommandLineArguments(
    CommandLineParameters &target, int argc, const char *const *argv, bool applyParameters);

// Stores every option (by name or short name) present in the parser.
void applyCommandLineOptions(CommandLineOptions &options, ParameterParser &parser);

// The help listing of the command-line options.
std::string commandLineHelpText();

} // namespace kelvaro

#endif
