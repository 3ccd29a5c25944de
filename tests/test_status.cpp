// The table of statuses: one message per status, the tool's wording.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "status.h"

namespace {

TEST(Status, EveryStatusHasAMessageOfItsOwn) {
    std::set<std::string> seen;
    // Counts down because the codes run downwards from QENT_OK; the range ends at
    // QENT_BAD_SAMPLING, so a status added below it needs this bound moved.
    for (int status = QENT_OK; status >= QENT_BAD_SAMPLING; --status) {
        const std::string m = status_message(status);
        EXPECT_NE(m, "Unknown status.") << status;
        EXPECT_EQ(m.back(), '.') << status;
        // insert gives false in second for a text already in the set, which catches two statuses
        // sharing one message.
        EXPECT_TRUE(seen.insert(m).second) << status << ": " << m;
    }
    EXPECT_STREQ(status_message(QENT_BAD_SAMPLING - 1), "Unknown status.");
    EXPECT_STREQ(status_message(1), "Unknown status.");
}

// Both errors go to stdout, and a message's second line is indented seven spaces, the width of
// "ERROR: ".
TEST(Status, PrintedAsTheToolPrintsItsErrors) {
    testing::internal::CaptureStdout();
    print_status_error(QENT_WINDOW_TOO_LARGE);
    print_status_error(QENT_BAD_LEVELS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: Rectangular size exceeds image dimensions.\n"
              "ERROR: This level of Wavelet Transform cannot be applied\n"
              "       on subimages of that size.\n");
}

}  // namespace
