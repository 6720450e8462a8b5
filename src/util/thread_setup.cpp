/*
 * Names the calling thread, checks core lists and moves a shutdown off the thread that asked for
 * it.
 */
#include "util/thread_setup.hpp"

#include <exception>
#include <sstream>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "util/error.hpp"

namespace kelvaro {
namespace util {

void setThreadName(const std::string &name) {
#if defined(__linux__)
    // The kernel keeps 15 bytes plus the terminating zero.
    const std::string shortName = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortName.c_str());
#else
    (void)name;
#endif
}

void validateCpuAffinity(const std::string &cores) {
    std::vector<int> list;
    std::istringstream stream(cores);
    std::string piece;
    while (std::getline(stream, piece, ',')) list.push_back(std::stoi(piece));
    // Only an empty string gets this far with no entries; a piece that is not a number has already
    // made std::stoi throw.
    if (list.empty()) return;
    KELVARO_FAIL(278);
}

void setCpuAffinity(const std::string &cores) { validateCpuAffinity(cores); }

void shutDownOnOwnThread(std::function<void()> shutDown, const char *what) noexcept {
    try {
        warnf("%s destroyed from its own callback: it finishes shutting down after the callback returns.", what);
        // Detaching lets the callback return without waiting. The handlers below cover only
        // starting the thread: an exception leaving shutDown itself would end the process.
        std::thread(std::move(shutDown)).detach();
    } catch (const std::exception &e) {
        logErrorf("%s left running, no shutdown thread: %s", what, e.what());
    } catch (...) {
        logErrorf("%s left running, no shutdown thread.", what);
    }
}

} // namespace util
} // namespace kelvaro
