// Child processes started through the platform layer: arguments as a vector,
// captured outputs, added environment, a time-out, a missing program.
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tw {
namespace {

// The script prints each positional argument followed by '|'. So hostile + "||" shows that the
// string full of shell metacharacters arrived as one argument and that the trailing empty string
// was kept as an argument of its own. Exit code 7 and stderr are captured separately from stdout.
TEST(RunProcess, ArgumentsReachTheChildUntouchedByAnyShell) {
    const std::string hostile = "a b; echo pwned $(id) `id` > /tmp/x & \"q\" '*'";
    const platform::ProcessResult r =
        platform::run_process({"sh", "-c", "printf '%s|' \"$@\"; printf err >&2; exit 7", "sh", hostile, ""});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.out, hostile + "||");
    EXPECT_EQ(r.err, "err");
    EXPECT_FALSE(r.timed_out);
}

// The third argument adds TW_VALUE to the child's environment and its value comes back literally;
// "${HOME:+home}" prints home only if HOME was inherited from the parent.
TEST(RunProcess, AddedVariablesAreDataAndInheritedOnesStay) {
    const platform::ProcessResult r = platform::run_process(
        {"sh", "-c", "printf '%s/%s' \"$TW_VALUE\" \"${HOME:+home}\""}, 0, {{"TW_VALUE", "$(reboot) & \"x\""}});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.out, "$(reboot) & \"x\"/home");
}

// If only one stream were read at a time, the child could block on the other full pipe and the run
// would stall.
TEST(RunProcess, LargeOutputsOnBothStreamsDoNotStall) {
    // More than a pipe buffer on each stream at once.
    const platform::ProcessResult r = platform::run_process(
        {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2"});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.out.size(), 300000u);
    EXPECT_EQ(r.err.size(), 300000u);
}

TEST(RunProcess, TimeOutAndMissingProgram) {
    // The 200 time-out cuts the 30-second sleep short, so the process counts as started but is
    // reported as timed out with exit code -1.
    const platform::ProcessResult slow = platform::run_process({"sleep", "30"}, 200);
    EXPECT_TRUE(slow.started);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_EQ(slow.exit_code, -1);

    // A program that cannot be found is reported as not started, with its name in the error text;
    // an empty argument vector starts nothing either.
    const platform::ProcessResult missing = platform::run_process({"tarnwick-no-such-program"});
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.error.find("tarnwick-no-such-program"), std::string::npos) << missing.error;
    EXPECT_FALSE(platform::run_process({}).started);
}

}  // namespace
}  // namespace tw
