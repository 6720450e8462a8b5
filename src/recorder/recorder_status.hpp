#ifndef KELVARO_RECORDER_RECORDER_STATUS_HPP
#define KELVARO_RECORDER_RECORDER_STATUS_HPP

#include "recorder/recorder.hpp"

namespace kelvaro {
namespace recorder {

// False when the recorder could not open or write its data-lines file, so
// every line it is given is lost (callers that exist only to record refuse
// to start).
bool writesDataLines(const Recorder &recorder);

} // namespace recorder
} // namespace kelvaro

#endif
