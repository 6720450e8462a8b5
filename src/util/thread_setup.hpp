#ifndef KELVARO_UTIL_THREAD_SETUP_HPP
#define KELVARO_UTIL_THREAD_SETUP_HPP

// Operations the system's own threads call first thing.

#include <functional>
#include <string>

namespace kelvaro {
namespace util {

// Names the calling operating-system thread for debuggers and profilers; names
// longer than the platform allows (15 bytes on Linux) are cut. Never fails.
void setThreadName(const std::string &name);

// Checks a comma-separated CPU core list the way `setCpuAffinity` reads it and
// throws exactly what `setCpuAffinity` would throw:
// - a piece that is not a number: std::invalid_argument (std::stoi);
// - a number out of int range: std::out_of_range (std::stoi);
// - any non-empty list: "Kelvaro error: x:278", because pinning threads is not
//   supported.
// An empty text is accepted. Every component that will call `setCpuAffinity`
// on a thread it starts calls this first, on its builder's thread, so that a
// bad setting fails the build instead of a worker thread later.
void validateCpuAffinity(const std::string &cores);

// Pins the calling thread to the listed cores. Throws as `validateCpuAffinity`;
// an empty text does nothing.
void setCpuAffinity(const std::string &cores);

// For an owner released on a thread it would have to join (one running its
// callbacks): warns "<what> destroyed from its own callback: it finishes
// shutting down after the callback returns." and runs `shutDown` on a new
// detached thread. When no thread can be started it logs "<what> left
// running, no shutdown thread: <reason>" and drops `shutDown` unrun rather
// than join the calling thread. Never throws.
void shutDownOnOwnThread(std::function<void()> shutDown, const char *what) noexcept;

} // namespace util
} // namespace kelvaro

#endif
