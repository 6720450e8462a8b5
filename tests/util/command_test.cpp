#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "util/command.hpp"
#include "util/file_util.hpp"

namespace {

using kelvaro::util::isCommandAvailable;
using kelvaro::util::runCommand;

std::string errorText(const std::vector<std::string> &arguments) {
    try {
        runCommand(arguments);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no error";
}

TEST(RunCommand, ReturnsStandardOutput) {
    EXPECT_EQ("a  b\n", runCommand({"echo", "a  b"}));
    EXPECT_EQ("", runCommand({"/bin/true"}));
    // More than a pipe buffer holds: the whole output arrives and nothing blocks.
    EXPECT_EQ(std::string(300000, '\0'), runCommand({"head", "-c", "300000", "/dev/zero"}));
}

TEST(RunCommand, ArgumentsAreNotInterpretedByAShell) {
    kelvaro_test::TempDir dir;
    const std::string marker = dir / "marker";
    const std::string hostile = "x; touch " + marker + " $(touch " + marker + ")";
    EXPECT_EQ(hostile + "\n", runCommand({"echo", hostile}));
    EXPECT_FALSE(kelvaro::util::fileReadable(marker));
}

TEST(RunCommand, FailuresAreErrors) {
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"/bin/false"}, "Kelvaro error: command `/bin/false` failed with exit status 1"},
        {{"sh", "-c", "echo partial; exit 3"}, "Kelvaro error: command `sh` failed with exit status 3"},
        {{"sh", "-c", "kill -9 $$"}, "Kelvaro error: command `sh` was terminated by signal 9"},
        {{"kelvaro-no-such-program-7f3a"}, "Kelvaro error: popen() failed"},
        {{"/nonexistent/dir/prog"}, "Kelvaro error: popen() failed"},
        {{}, "Kelvaro error: popen() failed"},
        {{""}, "Kelvaro error: popen() failed"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, errorText(c.arguments)) << (c.arguments.empty() ? "" : c.arguments[0]);
    }
}

TEST(IsCommandAvailable, ExitStatusDecides) {
    struct Case {
        std::string name;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"/bin/true", true},
        {"true", true},
        {"/bin/false", false},
        {"kelvaro-no-such-program-7f3a", false},
        {"", false},
        {"true -version; false", false}, // one program name, not a command line
    };
    for (const Case &c : cases) EXPECT_EQ(c.expected, isCommandAvailable(c.name)) << c.name;
}

TEST(IsCommandAvailable, DiscardsTheProbeOutput) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool available = isCommandAvailable("echo");
    const bool failing = isCommandAvailable("ls"); // "ls -version" complains on stderr
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(available);
    EXPECT_FALSE(failing);
    EXPECT_EQ("", out);
    EXPECT_EQ("", err);
}

} // namespace
