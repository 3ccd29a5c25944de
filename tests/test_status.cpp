// The table of statuses: one message per status, the tool's wording; and
// the site's page of the tool's messages held against it and against the
// tool's other messages.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "status.h"
#include "tool_messages.h"

namespace {

TEST(Status, EveryStatusHasAMessageOfItsOwn) {
    std::set<std::string> seen;
    for (int status = QENT_OK; status >= QENT_BAD_MAPPING; --status) {
        const std::string m = status_message(status);
        EXPECT_NE(m, "Unknown status.") << status;
        EXPECT_EQ(m.back(), '.') << status;
        EXPECT_TRUE(seen.insert(m).second) << status << ": " << m;
    }
    EXPECT_STREQ(status_message(QENT_BAD_MAPPING - 1), "Unknown status.");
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

// The quoted message of every row of the page's table of messages (the
// rows without one, such as the usage banner, left out).
std::vector<std::string> page_messages() {
    std::ifstream page(QENT_DOCS_DIR "/tool/messages.md");
    EXPECT_TRUE(page) << QENT_DOCS_DIR "/tool/messages.md";
    std::vector<std::string> messages;
    std::string line;
    bool in_table = false;
    while (std::getline(page, line)) {
        if (line == "(messages-table)=") in_table = true;
        if (!in_table) continue;
        if (!messages.empty() && line.empty()) break;
        const auto end = line.find('`', 3);
        if (line.rfind("| `", 0) == 0 && end != std::string::npos)
            messages.push_back(line.substr(3, end - 3));
    }
    return messages;
}

// A message as the page writes it: its line ends and the indent of a
// continued line as one space, the leading and trailing line ends dropped.
std::string as_on_page(const std::string& text) {
    std::string one_line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            one_line += text[i];
            continue;
        }
        one_line += ' ';
        while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
    }
    const auto first = one_line.find_first_not_of(' ');
    const auto last = one_line.find_last_not_of(' ');
    return first == std::string::npos ? "" : one_line.substr(first, last - first + 1);
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(Status, TheMessagesPageHoldsTheTablesWords) {
    // The page's names for the variable parts: band 0, N bytes, <results>.
    std::set<std::string> known;
    for (int status = QENT_OK - 1; status >= QENT_BAD_SAMPLING; --status)
        known.insert("ERROR: " + as_on_page(status_message(status)));
    std::set<std::string> tool;
    for (const ToolMessage m : {ToolMessage::cannot_open_band, ToolMessage::cannot_open_mask,
                                ToolMessage::short_band, ToolMessage::short_mask,
                                ToolMessage::created}) {
        const std::string text =
            replaced(replaced(replaced(tool_message_format(m), "%d", "0"), "%lld", "N"), "%s",
                     "<results>");
        tool.insert(as_on_page(text));
    }
    const std::vector<std::string> page = page_messages();
    ASSERT_GE(page.size(), tool.size());
    std::set<std::string> seen;
    for (const std::string& m : page) {
        EXPECT_TRUE(known.count(m) || tool.count(m)) << "not in the tables: " << m;
        EXPECT_TRUE(seen.insert(m).second) << "twice on the page: " << m;
    }
    for (const std::string& m : tool) EXPECT_TRUE(seen.count(m)) << "not on the page: " << m;
}

}  // namespace
