/*
 * Pins the exact texts of the error, warning and formatting helpers. Thrown errors are caught and
 * compared through what(), errorReason is given messages with and without the prefix, and log
 * output is read back from captured standard error.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/error.hpp"
#include "util/format_string.hpp"

namespace {

using kelvaro::util::formatString;

TEST(ErrorConventions, InternalAndUserErrorTexts) {
    try {
        // The second argument ends up in the message after "x:"; the failed condition does not
        // appear there.
        KELVARO_ASSERT(1 == 2, 417);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("Kelvaro error: x:417", e.what());
    }
    try {
        kelvaro::util::throwErrorf("Unknown lidar model `%s`.", "x");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("Kelvaro error: Unknown lidar model `x`.", e.what());
    }
}

TEST(ErrorConventions, ReasonDropsOnlyALeadingPrefix) {
    // The prefix includes its trailing space, so "Kelvaro error:x" stays whole.
    const struct {
        const char *message, *reason;
    } cases[] = {
        {"Kelvaro error: failed to open x", "failed to open x"},
        {"Kelvaro error: ", ""},
        {"failed: Kelvaro error: inner", "failed: Kelvaro error: inner"},
        {"Kelvaro WARN: w", "Kelvaro WARN: w"},
        {"Kelvaro error:x", "Kelvaro error:x"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(c.reason, kelvaro::util::errorReason(c.message)) << c.message;
}

TEST(ErrorConventions, WarningIsOneLine) {
    testing::internal::CaptureStderr();
    kelvaro::util::warn("first");
    // The text already ends in a newline, and no second one may follow.
    kelvaro::util::warnf("n=%d\n", 3);
    kelvaro::util::logError("bad");
    EXPECT_EQ("Kelvaro WARN: first\nKelvaro WARN: n=3\nKelvaro ERROR: bad\n",
        testing::internal::GetCapturedStderr());
}

TEST(FormatString, EmptyLongAndTyped) {
    EXPECT_EQ("", formatString(""));
    // Long enough to show that results are not cut at a small fixed buffer.
    const std::string big(5000, 'a');
    EXPECT_EQ(big + "!", formatString("%s!", big.c_str()));
    EXPECT_EQ("x/freak12 3.50", formatString("%s/freak%zu %.2f", "x", std::size_t(12), 3.5));
}

} // namespace
