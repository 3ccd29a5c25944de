/*
 * Checks the command-line tool from outside: console bytes, exit status and feature file. The
 * first two tests call the number parser and the banner printer directly; the others build an
 * argument list, usually with example_args, hand it to run_tool and compare what comes back. Apart
 * from the write-failure test, results paths lie in a ScratchDir made by the test, so runs do not
 * see each other's files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "run.h"
#include "test_util.h"

namespace {

using qent_test::file_exists;
using qent_test::read_file;
using qent_test::run_tool;
using qent_test::ScratchDir;
using qent_test::write_file;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using qent_test::examples;
const std::string data_dir = QENT_TEST_DATA_DIR;

// Values beyond int wrap modulo 2^32 instead of saturating: 4294967360 is 2^32 + 64 and gives 64.
// A sign counts only directly before a digit, so " - 5" gives 0, and parsing stops at the first
// character that is no digit, so "1e3" gives 1.
TEST(ParseIntAtoi, BehavesAsAtoiWithoutOverflow) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"42", 42},          {"  \t\n+17", 17},   {"-3", -3},          {"12abc", 12},
        {"abc", 0},          {"", 0},             {"+", 0},            {"-", 0},
        {" - 5", 0},         {"0x10", 0},         {"1e3", 1},          {"007", 7},
        {"2147483647", INT_MAX},                  {"-2147483648", INT_MIN},
        {"2147483648", INT_MIN},                  {"4294967296", 0},
        {"4294967360", 64},  {"-4294967297", -1}, {"99999999999999999999", 1661992959},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_int_atoi(c.text), c.value) << '"' << c.text << '"';
}

TEST(Usage, BannerBytes) {
    CaptureStdout();
    print_usage();
    const std::string banner = GetCapturedStdout();
    ASSERT_EQ(banner[0], '\n');
    EXPECT_NE(banner.back(), '\n');
    std::vector<std::string> lines;
    // Starts at 1 to skip the leading newline. On the last line find returns npos and substr cuts
    // the huge count to what is left, so that line is stored before the loop breaks.
    for (std::size_t start = 1;;) {
        const std::size_t end = banner.find('\n', start);
        lines.push_back(banner.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 16u);
    const std::string dashes_111(111, '-');
    EXPECT_EQ(lines[0], "|" + dashes_111 + "|");
    const std::string about = " This program extracts QENT features from an 8-bit greyscale RAW image.";
    EXPECT_EQ(lines[1], "|" + about + std::string(111 - about.size(), ' ') + "|");
    EXPECT_EQ(lines[3], "| ARGUMENTS" + std::string(101, '-') + "|");
    // The 2 stands for the two bars and the 23 for the tab plus the 22 characters of the label, so
    // 82 dashes bring the row to 107 bytes.
    EXPECT_EQ(lines[4], "|\t1.[Image_filename.raw]" + std::string(107 - 2 - 23, '-') + "|");
    EXPECT_EQ(lines[12], "|\t9.[Fuzzification_parameter]" + std::string(107 - 2 - 28, '-') + "|");
    EXPECT_EQ(lines[13], "|\t" + std::string(104, '-') + "|");
    const std::string example = " Example: QENT 1.raw 1_features.txt 1m.raw 64 64 16 32 32 1";
    EXPECT_EQ(lines[14], "|" + example + std::string(111 - example.size(), ' ') + "|");
    // With tab stops every eight columns, the tab after the first bar spans seven, so a 107-byte
    // row looks as wide as a 113-byte one.
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].size(), lines[i][1] == '\t' ? 107u : 113u) << "line " << i + 1;
}

// The nine arguments of a run on the banner's example, with one replaced.
std::vector<std::string> example_args(const std::string& results, int replace = -1,
                                      const std::string& with = "") {
    std::vector<std::string> args = {examples + "/1.raw", results, examples + "/1m.raw", "64", "64",
                                     "16", "32", "32", "1"};
    // Counts from 1 like the banner, so 6 changes args[5], the step. The default -1 changes
    // nothing; a value above 9 would index past the end.
    if (replace >= 1) args[static_cast<std::size_t>(replace - 1)] = with;
    return args;
}

// The band name is printed before the inputs are opened, so refusals start with it too.
std::string prologue(const std::string& band) { return "\n\n " + band + "\n\n"; }

TEST(Run, BannerExampleMatchesTheIndependentReference) {
    ScratchDir dir;
    const std::string out = dir.file("1_features.txt");
    const auto r = run_tool(example_args(out));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, prologue(examples + "/1.raw") + "\nFile " + out + " created successfully.\n");
    EXPECT_EQ(read_file(out), read_file(data_dir + "/1_features_64_16_32_1.txt"));
}

TEST(Run, GradedParameterMatchesTheIndependentReference) {
    // T 3 grades in sixths: nothing is exact, every rounding shows.
    ScratchDir dir;
    const std::string out = dir.file("f.txt");
    // The window sides differ and one leaves a remainder: 64 - 20 = 44 holds exactly four steps of
    // 11, 64 - 24 = 40 only three, giving five positions one way and four the other.
    const auto r = run_tool({examples + "/1.raw", out, examples + "/1m.raw", "64", "64", "11", "20",
                             "24", "3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(out), read_file(data_dir + "/1_features_64_11_20x24_3.txt"));
}

// One row per refusal: the arguments, what the console shows after the band
// name, the exit status as the shell sees it.  None leaves a feature file.
TEST(Run, RefusalsLeaveNoFeatureFile) {
    ScratchDir dir;
    const std::string out = dir.file("out.txt");
    const std::string missing = dir.file("missing.raw");
    // One byte short of the 64 * 64 = 4096 that the example's dimensions call for.
    write_file(dir.file("short.raw"), std::vector<std::uint8_t>(4095, 1));
    struct Case {
        std::vector<std::string> args;
        std::string message;
        int status;
    } cases[] = {
        {example_args(out, 1, missing), "\nError opening band-0 file.", 254},
        {example_args(out, 3, missing), "\nError opening mask file.", 254},
        {example_args(out, 1, dir.file("short.raw")),
         "\nError reading band-0 file: fewer than 4096 bytes could be read.", 254},
        {example_args(out, 3, dir.file("short.raw")),
         "\nError reading mask file: fewer than 4096 bytes could be read.", 254},
        {example_args(out, 3, dir.path()),
         "\nError reading mask file: fewer than 4096 bytes could be read.", 254},
        {example_args(out, 6, "0"), "ERROR: Invalid window step value.\n", 251},
        {example_args(out, 6, "-3"), "ERROR: Invalid window step value.\n", 251},
        {example_args(out, 6, "step"), "ERROR: Invalid window step value.\n", 251},
        {example_args(out, 4, "abc"), "ERROR: Invalid image dimensions.\n", 255},
        {example_args(out, 5, "-64"), "ERROR: Invalid image dimensions.\n", 255},
        {example_args(out, 7, "0"), "ERROR: Invalid scanning window size.\n", 253},
        {example_args(out, 8, "-32"), "ERROR: Invalid scanning window size.\n", 253},
        {example_args(out, 7, "65"), "ERROR: Rectangular size exceeds image dimensions.\n", 253},
        {example_args(out, 8, "4294967360"),  // wraps to 64: fits
         "\nFile " + out + " created successfully.\n", 0},
        {example_args(out, 2, dir.path()), "ERROR: Cannot open results file.\n", 249},
        {example_args(out, 2, dir.file("no/such/dir.txt")), "ERROR: Cannot open results file.\n", 249},
    };
    for (const Case& c : cases) {
        const auto r = run_tool(c.args);
        EXPECT_EQ(r.output, prologue(c.args[0]) + c.message) << c.args[0];
        EXPECT_EQ(r.status, c.status) << c.message;
        if (c.status != 0) {
            EXPECT_FALSE(file_exists(out)) << c.message;
        }
        // The row that succeeds leaves its file behind, which would fail the absence check of the
        // rows after it. Refused rows have nothing to remove, so the result is ignored.
        unlink(out.c_str());
    }
}

TEST(Run, BandMessageComesBeforeABadStep) {
    ScratchDir dir;
    auto args = example_args(dir.file("o.txt"), 1, dir.file("missing.raw"));
    // With two faults at once only the band message may appear, which pins the order of the
    // checks.
    args[5] = "0";
    const auto r = run_tool(args);
    EXPECT_EQ(r.output, prologue(args[0]) + "\nError opening band-0 file.");
    EXPECT_EQ(r.status, 254);
}

TEST(Run, WrongArgumentCountPrintsTheBanner) {
    CaptureStdout();
    print_usage();
    const std::string banner = GetCapturedStdout();
    ScratchDir dir;
    auto args = example_args(dir.file("o.txt"));
    for (std::size_t n : {0u, 8u, 10u}) {
        // Capped at nine because args has no tenth element; for n = 10 the next line adds it.
        std::vector<std::string> a(args.begin(), args.begin() + static_cast<long>(std::min<std::size_t>(n, 9)));
        if (n == 10) a.push_back("extra");
        const auto r = run_tool(a);
        EXPECT_EQ(r.output, banner) << n;
        EXPECT_EQ(r.status, 255);
        EXPECT_FALSE(file_exists(dir.file("o.txt")));
    }
}

TEST(Run, ImageTooLargeToHold) {
    ScratchDir dir;
    auto args = example_args(dir.file("o.txt"));
    // The product, about 4.6 * 10^18, fits in 64 bits but not in memory. In 32 bits it would wrap
    // to 1, and a tiny allocation would succeed.
    args[3] = args[4] = "2147483647";
    const auto r = run_tool(args);
    EXPECT_EQ(r.output, prologue(args[0]) + "ERROR: Not enough memory.\n");
    EXPECT_EQ(r.status, 248);
    EXPECT_FALSE(file_exists(dir.file("o.txt")));
}

TEST(Run, ResultsPathNamingAnInputIsRefused) {
    ScratchDir dir;
    const std::string band = dir.file("band.raw"), mask = dir.file("mask.raw");
    // Works on copies, so a run that failed to refuse would overwrite only scratch files.
    write_file(band, read_file(examples + "/1.raw"));
    write_file(mask, read_file(examples + "/1m.raw"));
    // The links name the inputs by other paths, so comparing path strings alone would not catch
    // them.
    ASSERT_EQ(symlink(band.c_str(), dir.file("link.txt").c_str()), 0);
    ASSERT_EQ(link(mask.c_str(), dir.file("hard.txt").c_str()), 0);
    for (const std::string& results :
         {band, mask, dir.file("link.txt"), dir.file("hard.txt"), dir.path() + "/./band.raw"}) {
        auto args = example_args(results);
        args[0] = band;
        args[2] = mask;
        const auto r = run_tool(args);
        EXPECT_EQ(r.output, prologue(band) + "ERROR: Results file would overwrite an input file.\n");
        EXPECT_EQ(r.status, 249);
    }
    // A refusal that came after opening the results file for writing would print the right message
    // yet leave an input truncated.
    EXPECT_EQ(read_file(band), read_file(examples + "/1.raw"));
    EXPECT_EQ(read_file(mask), read_file(examples + "/1m.raw"));
}

TEST(Run, WriteFailureIsNotReportedAsSuccess) {
    struct stat before;
    ASSERT_EQ(stat("/dev/full", &before), 0);
    // This device opens normally and then fails writes for lack of space, so the run gets past the
    // open check.
    const auto r = run_tool(example_args("/dev/full"));
    EXPECT_EQ(r.output, prologue(examples + "/1.raw") + "ERROR: Cannot write results file.\n");
    EXPECT_EQ(r.status, 249);
    struct stat after;
    ASSERT_EQ(stat("/dev/full", &after), 0);
    // Cleanup that deleted or replaced the results path after the failed write would show here.
    EXPECT_TRUE(S_ISCHR(after.st_mode));
}

TEST(Run, LongBandNamesAndTinyWindows) {
    ScratchDir dir;
    const std::string band = dir.file(std::string(80, 'b') + ".raw");
    write_file(band, read_file(examples + "/1.raw"));
    const std::string out = dir.file("o.txt");
    auto args = example_args(out);
    args[0] = band;
    // A 2 by 2 window holds no complete 3 by 3 neighbourhood, so all 256 sums stay zero.
    args[6] = args[7] = "2";
    const auto r = run_tool(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, prologue(band) + "\nFile " + out + " created successfully.\n");
    const std::string text = read_file(out);
    std::string zeros;
    for (int k = 0; k < 256; ++k) zeros += "0.000000 ";
    // (64 - 2) / 16 is 3 in whole steps, so four positions each way make 16 windows; 257 is the
    // 256 sums plus the value that ends each row.
    EXPECT_EQ(text.substr(0, 8), "16\n257\n0");
    EXPECT_NE(text.find("\n" + zeros + "1 \n"), std::string::npos);
}

}  // namespace
