/*
 * Checks how CPU affinity lists are judged and, on Linux, how thread names are set. The affinity
 * test sends the same strings through validation and through pinning and expects the same result
 * from both, with failure turning that result into text. The name test reads the name back from
 * the operating system.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "util/thread_setup.hpp"

namespace {

using kelvaro::util::setCpuAffinity;
using kelvaro::util::validateCpuAffinity;

// The two logic errors are reported by type, a runtime_error by its message, so the table can tell
// a malformed number from a well-formed list that is refused. Other exception types pass through
// and fail the test.
std::string failure(const std::function<void()> &f) {
    try {
        f();
        return "ok";
    } catch (const std::invalid_argument &) {
        return "invalid_argument";
    } catch (const std::out_of_range &) {
        return "out_of_range";
    } catch (const std::runtime_error &e) {
        return e.what();
    }
}

TEST(CpuAffinity, ValidationAndPinningAgree) {
    struct Case {
        const char *cores;
        const char *expected;
    };
    // Only the empty list is accepted here; a list whose pieces read as numbers ends in the
    // runtime_error.
    const std::vector<Case> cases = {
        {"", "ok"},
        {"0,1", "Kelvaro error: x:278"},
        {"3", "Kelvaro error: x:278"},
        {"1,", "Kelvaro error: x:278"},   // a trailing comma adds no piece
        {" 2", "Kelvaro error: x:278"},   // leading blanks are skipped
        {"2cores", "Kelvaro error: x:278"}, // trailing characters are ignored
        {"a", "invalid_argument"},
        {",1", "invalid_argument"},       // empty first piece
        {"1,,2", "invalid_argument"},
        {"99999999999", "out_of_range"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, failure([&] { validateCpuAffinity(c.cores); })) << '"' << c.cores << '"';
        EXPECT_EQ(c.expected, failure([&] { setCpuAffinity(c.cores); })) << '"' << c.cores << '"';
    }
}

#if defined(__linux__)
std::string nameOfThreadAfter(const std::string &name) {
    std::string result;
    // A fresh thread keeps the test thread's own name unchanged. The join comes before result is
    // read, so no lock is needed.
    std::thread([&] {
        kelvaro::util::setThreadName(name);
        char buffer[64] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        result = buffer;
    }).join();
    return result;
}

TEST(ThreadName, SetsTheOperatingSystemNameCutToFit) {
    EXPECT_EQ("vio", nameOfThreadAfter("vio"));
    EXPECT_EQ("RecJSONL", nameOfThreadAfter("RecJSONL"));
    // Linux keeps 15 characters plus the null, so the 20-character name loses its last five.
    EXPECT_EQ("dense reconstru", nameOfThreadAfter("dense reconstruction"));
    EXPECT_NO_THROW(nameOfThreadAfter(""));
}
#endif

} // namespace
