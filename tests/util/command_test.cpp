/*
 * Runs real child programs and checks what the command helpers return, throw and leave on the
 * test's own streams. The runCommand tests compare captured output on success and the exact
 * exception text on failure, which errorText turns into a plain string. The isCommandAvailable
 * tests look at the boolean answer and at the silence of the probe. The OutputProcess test reads
 * output and error lines in turn, in an order fixed by what its child script writes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "util/command.hpp"
#include "util/file_util.hpp"

namespace {

using kelvaro::util::isCommandAvailable;
using kelvaro::util::runCommand;

// Gives "no error" when nothing is thrown. No expected message has that text, so a command that
// wrongly succeeds fails the comparison. An exception of another type passes through and fails the
// test.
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
    // As a single argument the text comes back unchanged. A shell would end the echo at the
    // semicolon and run touch, creating the marker file.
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
        // The label tests for an empty list first, because one case has no arguments and so no
        // element 0.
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

// A child that writes far more to its standard error than a pipe holds
// before its output never blocks the reader, and every line arrives in order.
TEST(OutputProcess, CapturedErrorLinesAreTakenInWhileOutputIsRead) {
    using kelvaro::util::OutputProcess;
    // The script writes about 209 kB of error lines, then "abc", "last" and "def".
    OutputProcess child({"sh", "-c",
                           "i=0; while [ $i -lt 20000 ]; do echo \"line $i\" >&2; i=$((i+1)); done; printf abc; "
                           "echo last >&2; printf def"},
        OutputProcess::ErrorOutput::capture);
    ASSERT_TRUE(child.isOpen());
    std::uint8_t first[3];
    // The child reaches "abc" after all 20000 lines, so this read must drain standard error as it
    // waits; otherwise both sides would wait forever.
    ASSERT_EQ(child.readFully(first, 3), 3u);
    EXPECT_EQ(std::string(first, first + 3), "abc");
    std::string line;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(child.takeErrorLine(line)) << i;
        ASSERT_EQ(line, "line " + std::to_string(i));
    }
    std::uint8_t second[3];
    ASSERT_EQ(child.readFully(second, 3), 3u);
    // What the child wrote there before the output just read has come in.
    ASSERT_TRUE(child.takeErrorLine(line));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(child.takeErrorLine(line));
    std::uint8_t more = 0;
    // Zero bytes mark the end of output, reached before finish() collects the exit status.
    EXPECT_EQ(child.readFully(&more, 1), 0u);
    EXPECT_EQ(child.finish(), 0);
}

TEST(IsCommandAvailable, DiscardsTheProbeOutput) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool available = isCommandAvailable("echo");
    const bool failing = isCommandAvailable("ls"); // "ls -version" complains on stderr
    // Capturing ends before the expectations run, so their failure messages still reach the real
    // output.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(available);
    EXPECT_FALSE(failing);
    EXPECT_EQ("", out);
    EXPECT_EQ("", err);
}

} // namespace
