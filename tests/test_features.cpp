#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "features.h"
#include "raster.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Collects what a writer puts into a FILE*.
class FileSink {
public:
    FileSink() : file_(std::tmpfile()) {}
    ~FileSink() { std::fclose(file_); }
    std::FILE* get() { return file_; }
    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string s;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
        return s;
    }

private:
    std::FILE* file_;
};

std::vector<std::string> split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string fixed(double v) {
    char t[F64_TEXT_SIZE];
    format_f64(v, t);
    return t;
}

// ---- Pixel kernel ------------------------------------------------------------

std::vector<double> distribution_of(const std::vector<std::uint8_t>& nb, int t) {
    std::vector<double> d(256, -1.0);
    pixel_code_distribution(nb.data(), 3, d.data(), t);
    return d;
}

std::vector<std::uint8_t> centre_with(std::uint8_t centre, std::uint8_t others) {
    std::vector<std::uint8_t> nb(9, others);
    nb[4] = centre;
    return nb;
}

TEST(PixelCodeDistribution, SingleCodeCases) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> nb;
        int t;
        int code;  // the one code that gets 1.0
    } cases[] = {
        {"all equal, T 0", std::vector<std::uint8_t>(9, 50), 0, 255},
        {"darker neighbours, T 0", centre_with(100, 90), 0, 0},
        {"top-left brighter, T 0", {120, 100, 100, 100, 100, 100, 100, 100, 100}, 0, 255},
        {"top-left darker, T 0", {80, 100, 100, 100, 100, 100, 100, 100, 100}, 0, 254},
        {"bottom-right darker, T 0", {100, 100, 100, 100, 100, 100, 100, 100, 80}, 0, 127},
        {"negative T: d = T is a 1", centre_with(100, 97), -3, 255},
        {"negative T: d below T is a 0", centre_with(100, 96), -3, 0},
        {"d = T is a hard 1", centre_with(100, 105), 5, 255},
        {"d = -T is a hard 0", centre_with(100, 95), 5, 0},
    };
    for (const Case& c : cases) {
        const auto d = distribution_of(c.nb, c.t);
        for (int k = 0; k < 256; ++k) ASSERT_EQ(d[k], k == c.code ? 1.0 : 0.0) << c.name << " code " << k;
    }
}

TEST(PixelCodeDistribution, GradedMemberships) {
    // All equal, T 1: every neighbour is (0.5, 0.5) and every code 2^-8.
    for (double v : distribution_of(std::vector<std::uint8_t>(9, 7), 1)) ASSERT_EQ(v, 0.00390625);

    // Neighbours 10 below the centre, T 20: m0 = 30/40, m1 = 10/40.
    const auto d = distribution_of(centre_with(100, 90), 20);
    EXPECT_EQ(d[0], std::pow(0.75, 8));
    EXPECT_EQ(d[255], std::pow(0.25, 8));
    EXPECT_EQ(d[1], 0.25 * std::pow(0.75, 7));

    // T 5, one neighbour with d = 4 (m1 = 9/10), the rest hard 1s.
    std::vector<std::uint8_t> nb = centre_with(100, 110);
    nb[0] = 104;
    const auto e = distribution_of(nb, 5);
    EXPECT_EQ(e[255], 9.0 / 10.0);
    EXPECT_EQ(e[254], 1.0 / 10.0);
    double sum = 0.0;
    for (double v : e) sum += v;
    EXPECT_EQ(sum, 1.0);
}

TEST(PixelCodeDistribution, ProductsRoundInBitOrder) {
    // Memberships with thirds and fifths: every step of the product rounds, so
    // the order of the factors shows in the last bits.
    const std::vector<std::uint8_t> nb = {98, 101, 103, 96, 100, 99, 104, 102, 97};
    const int t = 7;
    const auto d = distribution_of(nb, t);
    const int positions[8] = {0, 1, 2, 3, 5, 6, 7, 8};
    for (int code = 0; code < 256; ++code) {
        double v = 1.0;
        for (int k = 0; k < 8; ++k) {
            const long long dd = nb[positions[k]] - nb[4];
            const double m1 = static_cast<double>(t + dd) / static_cast<double>(2 * t);
            const double m0 = static_cast<double>(t - dd) / static_cast<double>(2 * t);
            v = v * (((code >> k) & 1) ? m1 : m0);
        }
        ASSERT_EQ(d[code], v) << code;
    }
}

TEST(PixelCodeDistribution, LargeParametersStayExact) {
    // 2T overflows 32 bits above 1073741823: the quotients must not.
    double m0, m1;
    pattern_memberships(-5, 2147483647, &m0, &m1);
    EXPECT_EQ(m0, 2147483652.0 / 4294967294.0);
    EXPECT_EQ(m1, 2147483642.0 / 4294967294.0);
    pattern_memberships(0, 1073741824, &m0, &m1);
    EXPECT_EQ(m0, 0.5);
    EXPECT_EQ(m1, 0.5);
    pattern_memberships(-255, -2147483647 - 1, &m0, &m1);  // any d is at least INT_MIN
    EXPECT_EQ(m1, 1.0);
}

TEST(PixelCodeDistribution, OtherNeighbourhoodSizes) {
    // 2 by 2: the centre is position 0, three bits, codes 0 to 7.
    const std::uint8_t two[4] = {10, 10, 5, 10};
    std::vector<double> d(256, -1.0);
    pixel_code_distribution(two, 2, d.data(), 0);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(d[k], k == 5 ? 1.0 : 0.0) << k;
    // Size 1 has no neighbours; size 0 no pixels at all.
    pixel_code_distribution(two, 1, d.data(), 0);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(d[k], k == 0 ? 1.0 : 0.0) << k;
    pixel_code_distribution(nullptr, 0, d.data(), 0);
    EXPECT_EQ(d[0], 1.0);
    // 5 by 5 at T 1: the eight bit positions give 2^-8, and each of the 16
    // positions past them multiplies the last counter state by its m1 = 0.5.
    const std::vector<std::uint8_t> five(25, 9);
    pixel_code_distribution(five.data(), 5, d.data(), 1);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(d[k], std::ldexp(1.0, -24)) << k;
}

// ---- Window histogram --------------------------------------------------------

std::string histogram_line(const std::vector<std::uint8_t>& window, int wx, int wy, int t,
                           int bins = 256, int contrast = 0, int mode = 0) {
    FileSink sink;
    const std::uint8_t* bands[1] = {window.data()};
    window_pattern_histogram(sink.get(), mode, wx, wy, bins, 3, bands, contrast, t);
    return sink.text();
}

TEST(WindowPatternHistogram, ThreeByThreeIsItsPixelsDistribution) {
    const std::vector<std::uint8_t> nb = {98, 101, 103, 96, 100, 99, 104, 102, 97};
    const auto d = distribution_of(nb, 7);
    const auto values = split(histogram_line(nb, 3, 3, 7));
    ASSERT_EQ(values.size(), 256u);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(values[k], fixed(d[k])) << k;
}

TEST(WindowPatternHistogram, WindowsWithoutInteriorGiveZeros) {
    for (auto [wx, wy] : {std::pair{2, 2}, {1, 5}, {7, 2}}) {
        const std::vector<std::uint8_t> w(static_cast<std::size_t>(wx * wy), 9);
        std::string expect;
        for (int k = 0; k < 256; ++k) expect += "0.000000 ";
        EXPECT_EQ(histogram_line(w, wx, wy, 3), expect);
    }
}

TEST(WindowPatternHistogram, UniformWindowAtTZero) {
    const std::vector<std::uint8_t> w(32 * 32, 77);
    const auto values = split(histogram_line(w, 32, 32, 0));
    ASSERT_EQ(values.size(), 256u);
    for (int k = 0; k < 255; ++k) EXPECT_EQ(values[k], "0.000000");
    EXPECT_EQ(values[255], "900.000000");
}

TEST(WindowPatternHistogram, HalfwayValuesPrintAwayFromZero) {
    // Seven neighbours equal to the centre, one far brighter, T 1: 128 codes
    // get 2^-7 = 0.0078125, exactly halfway between two six-decimal numbers.
    std::vector<std::uint8_t> nb = centre_with(100, 100);
    nb[8] = 200;
    const auto values = split(histogram_line(nb, 3, 3, 1));
    int halfway = 0, zero = 0;
    for (int k = 0; k < 256; ++k) {
        const bool bit7 = (k >> 7) & 1;
        EXPECT_EQ(values[k], bit7 ? "0.007813" : "0.000000") << k;
        halfway += bit7;
        zero += !bit7;
    }
    EXPECT_EQ(halfway, 128);
    EXPECT_EQ(zero, 128);
}

TEST(WindowPatternHistogram, SumsColumnByColumn) {
    // A 4 by 5 window found by search: summed row by row instead of column by
    // column, code 211 would print 0.027073 instead of 0.027072.
    const std::vector<std::uint8_t> w = {90,  99,  102, 100, 100, 103, 101, 90,  101, 103,
                                         103, 101, 102, 103, 110, 110, 98,  99,  103, 90};
    const auto values = split(histogram_line(w, 4, 5, 10));
    EXPECT_EQ(values[211], "0.027072");

    // The running sums themselves, in the order that defines them.
    std::vector<double> hist(256, 0.0), d(256);
    std::uint8_t nb[9];
    for (int c = 0; c < 2; ++c)
        for (int r = 0; r < 3; ++r) {
            extract_rect_u8(w.data(), nb, 4, 5, c, r, 3, 3);
            pixel_code_distribution(nb, 3, d.data(), 10);
            for (int k = 0; k < 256; ++k) hist[k] = hist[k] + d[k];
        }
    for (int k = 0; k < 256; ++k) EXPECT_EQ(values[k], fixed(hist[k])) << k;
}

TEST(WindowPatternHistogram, RefusalsAndModes) {
    const std::vector<std::uint8_t> w(9, 1);
    struct Case {
        int wx, wy, mode, contrast, neighbourhood, status;
        const char* message;
    } cases[] = {
        {0, 3, 0, 0, 3, -1, "ERROR: Invalid image dimensions.\n"},
        {3, -1, 0, 0, 3, -1, "ERROR: Invalid image dimensions.\n"},
        {3, 3, 3, 0, 3, -3, "ERROR: Invalid mode.\n"},
        {3, 3, -1, 0, 3, -3, "ERROR: Invalid mode.\n"},
        {3, 3, 0, 2, 3, -4, "ERROR: Invalid contrast flag.\n"},
        {3, 3, 0, 0, 0, -5, "ERROR: Invalid neighbourhood size.\n"},
        {3, 3, 1, 0, 3, 0, ""},
        {3, 3, 2, 0, 3, 0, ""},
    };
    for (const Case& c : cases) {
        FileSink sink;
        const std::uint8_t* bands[1] = {w.data()};
        CaptureStdout();
        const int status = window_pattern_histogram(sink.get(), c.mode, c.wx, c.wy, 256,
                                                    c.neighbourhood, bands, c.contrast, 1);
        EXPECT_EQ(GetCapturedStdout(), c.message);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(sink.text(), "");
    }
}

TEST(WindowPatternHistogram, BinsAndContrastValues) {
    const std::vector<std::uint8_t> w(9, 1);
    EXPECT_EQ(split(histogram_line(w, 3, 3, 0, 4)).size(), 4u);
    EXPECT_EQ(split(histogram_line(w, 3, 3, 0, 1000)).size(), 256u);  // only 256 codes exist
    const auto with_contrast = split(histogram_line(w, 3, 3, 0, 256, 1));
    ASSERT_EQ(with_contrast.size(), 512u);
    EXPECT_EQ(with_contrast[255], "1.000000");
    EXPECT_EQ(with_contrast[511], "0.000000");
}

// ---- Window scan and mask class ----------------------------------------------

TEST(MostFrequentValue, TiesAndEdges) {
    struct Case {
        std::vector<double> samples;
        int expect;
    } cases[] = {
        {{3, 7, 7, 3}, 3},          // a tie goes to the smaller value
        {{7, 3, 7, 3, 9}, 3},
        {{0, 0, 0}, 0},
        {{}, 0},
        {{255, 255, 1}, 255},
        {{2.9, 2.1, 3.0}, 2},       // truncation toward zero
        {{-0.5, 4, 4, -0.9}, 0},    // -0.5 and -0.9 truncate to 0: two each, 0 wins
        {{300, 300, 5, -7, NAN}, 5},  // outside the table: not counted
    };
    for (const Case& c : cases)
        EXPECT_EQ(most_frequent_value(c.samples.data(), static_cast<int>(c.samples.size())), c.expect);
}

// Runs the scan on an image whose band pixel (x, y) is x + y * x-size and whose
// mask names every window by its position, and returns the lines.
std::vector<std::string> scan_lines(int x, int y, int wx, int wy, int step, int mask_switch = 1,
                                    int mode = 0, std::vector<std::uint8_t>* mask_in = nullptr) {
    std::vector<std::uint8_t> band(static_cast<std::size_t>(x) * y), mask(band.size(), 0);
    for (std::size_t i = 0; i < band.size(); ++i) band[i] = static_cast<std::uint8_t>(i * 7);
    if (mask_in) mask = *mask_in;
    const std::uint8_t* bands[1] = {band.data()};
    FileSink sink;
    EXPECT_EQ(scan_windows(sink.get(), mode, x, y, wx, wy, step, 256, 3, bands, mask.data(),
                           mask_switch, 0, 0, 1),
              0);
    return lines_of(sink.text());
}

TEST(ScanWindows, GridOrderAndCounts) {
    // Each window's class is the mask value written at its top-left corner
    // (and over most of the window), so the classes spell out the grid order.
    struct Case {
        int x, y, wx, wy, step;
        std::vector<std::pair<int, int>> offsets;
    } cases[] = {
        {64, 64, 32, 32, 16,
         {{0, 0}, {16, 0}, {32, 0}, {0, 16}, {16, 16}, {32, 16}, {0, 32}, {16, 32}, {32, 32}}},
        {100, 60, 32, 32, 16,
         {{0, 0}, {16, 0}, {32, 0}, {48, 0}, {64, 0}, {0, 16}, {16, 16}, {32, 16}, {48, 16}, {64, 16}}},
        {40, 30, 40, 30, 5, {{0, 0}}},
        {40, 40, 32, 32, 50, {{0, 0}}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> band(static_cast<std::size_t>(c.x) * c.y);
        for (std::size_t i = 0; i < band.size(); ++i) band[i] = static_cast<std::uint8_t>((i * 37) ^ (i >> 5));
        const std::uint8_t* bands[1] = {band.data()};
        FileSink sink;
        std::vector<std::uint8_t> mask(band.size(), 0);
        ASSERT_EQ(scan_windows(sink.get(), 0, c.x, c.y, c.wx, c.wy, c.step, 256, 3, bands,
                               mask.data(), 1, 0, 0, 2),
                  0);
        const auto lines = lines_of(sink.text());
        ASSERT_EQ(lines.size(), c.offsets.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The line must be the histogram of the window at that offset.
            std::vector<std::uint8_t> window(static_cast<std::size_t>(c.wx) * c.wy);
            extract_rect_u8(band.data(), window.data(), c.x, c.y, c.offsets[i].first,
                            c.offsets[i].second, c.wx, c.wy);
            FileSink one;
            const std::uint8_t* wins[1] = {window.data()};
            window_pattern_histogram(one.get(), 0, c.wx, c.wy, 256, 3, wins, 0, 2);
            EXPECT_EQ(lines[i], one.text() + "0 ") << "window " << i;
        }
    }
}

TEST(ScanWindows, MaskClassPerWindow) {
    // 8 by 4 image, 4 by 4 windows at step 4: left window holds as many 3s as
    // 7s, the right one is all zero.
    std::vector<std::uint8_t> mask(32, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) mask[y * 8 + x] = (x < 2) ? 7 : 3;
    const auto lines = scan_lines(8, 4, 4, 4, 4, 1, 0, &mask);
    ASSERT_EQ(lines.size(), 2u);
    auto first = split(lines[0]);
    ASSERT_EQ(first.size(), 257u);
    EXPECT_EQ(first[256], "3");
    EXPECT_EQ(split(lines[1])[256], "0");
    EXPECT_EQ(lines[0].back(), ' ');
}

TEST(ScanWindows, SwitchesAndModes) {
    for (const auto& line : scan_lines(10, 10, 4, 4, 3, 0)) EXPECT_EQ(split(line).size(), 256u);
    for (const auto& line : scan_lines(10, 10, 4, 4, 3, 1, 1)) EXPECT_EQ(line, "0 ");
    for (const auto& line : scan_lines(10, 10, 4, 4, 3, 0, 2)) EXPECT_EQ(line, "");
}

TEST(ScanWindows, Refusals) {
    std::vector<std::uint8_t> band(16, 0), mask(16, 0);
    const std::uint8_t* bands[1] = {band.data()};
    struct Case {
        int x, y, wx, wy, mode, mask_switch, step, status;
        const char* message;
    } cases[] = {
        {0, 4, 2, 2, 0, 1, 1, -1, "ERROR: Invalid image dimensions.\n"},
        {4, -4, 2, 2, 0, 1, 1, -1, "ERROR: Invalid image dimensions.\n"},
        {4, 4, 5, 2, 0, 1, 1, -3, "ERROR: Rectangular size exceeds image dimensions.\n"},
        {4, 4, 2, 5, 0, 1, 1, -3, "ERROR: Rectangular size exceeds image dimensions.\n"},
        {4, 4, 2, 2, 3, 1, 1, -4, "ERROR: Invalid mode.\n"},
        {4, 4, 2, 2, 0, 2, 1, -2, "ERROR: Invalid flag value.\n"},
        {4, 4, 2, 2, 0, 1, 0, -5, "ERROR: Invalid window step value.\n"},
    };
    for (const Case& c : cases) {
        FileSink sink;
        CaptureStdout();
        const int status = scan_windows(sink.get(), c.mode, c.x, c.y, c.wx, c.wy, c.step, 256, 3,
                                        bands, mask.data(), c.mask_switch, 0, 0, 1);
        EXPECT_EQ(GetCapturedStdout(), c.message);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(sink.text(), "");
    }
}

TEST(ScanWindows, EmptyWindowsAreReportedPerWindow) {
    // A window width of 0 passes the scan's own tests: each of the 3 windows
    // is refused by the histogram step and keeps its mask class alone.
    std::vector<std::uint8_t> band(12, 5), mask(12, 4);
    const std::uint8_t* bands[1] = {band.data()};
    FileSink sink;
    CaptureStdout();
    EXPECT_EQ(scan_windows(sink.get(), 0, 4, 3, 0, 3, 2, 256, 3, bands, mask.data(), 1, 0, 0, 1), 0);
    std::string out = GetCapturedStdout(), expect;
    for (int i = 0; i < 3; ++i) expect += "ERROR: Invalid image dimensions.\n";
    EXPECT_EQ(out, expect);
    EXPECT_EQ(sink.text(), "0 \n0 \n0 \n");
}

// ---- Feature file head -------------------------------------------------------

TEST(WriteFeatureHeader, Counts) {
    struct Case {
        int x, y, wx, wy, bins, step, mask, levels, contrast;
        const char* text;
    } cases[] = {
        {64, 64, 32, 32, 256, 16, 1, 0, 0, "9\n257\n"},
        {100, 60, 32, 32, 256, 16, 1, 0, 0, "10\n257\n"},
        {64, 48, 64, 48, 256, 16, 1, 0, 0, "1\n257\n"},
        {40, 40, 32, 32, 256, 50, 1, 0, 0, "1\n257\n"},
        {64, 64, 32, 32, 256, 16, 0, 0, 0, "9\n256\n"},
        {64, 64, 32, 32, 256, 16, 1, 0, 1, "9\n513\n"},
        {64, 64, 32, 32, 256, 16, 1, 1, 0, "9\n1025\n"},
        {65536, 65536, 1, 1, 256, 1, 1, 0, 0, "4294967296\n257\n"},  // no int overflow
    };
    for (const Case& c : cases) {
        FileSink sink;
        EXPECT_EQ(write_feature_header(sink.get(), 0, c.x, c.y, c.wx, c.wy, c.bins, c.step, c.mask,
                                       c.levels, c.contrast),
                  0);
        EXPECT_EQ(sink.text(), c.text);
    }
}

TEST(WriteFeatureHeader, RefusalsInOrder) {
    struct Case {
        int x, y, wx, wy, bins, step, mask, contrast, status;
        const char* message;
    } cases[] = {
        {0, 64, 99, 99, 1, 0, 5, 5, -1, "ERROR: Invalid image dimensions.\n"},
        {64, 64, 65, 32, 1, 0, 5, 5, -3, "ERROR: Rectangular size exceeds image dimensions.\n"},
        {64, 64, 32, 32, 1, 0, 5, 0, -2, "ERROR: Invalid flag value.\n"},
        {64, 64, 32, 32, 1, 0, 1, 2, -2, "ERROR: Invalid flag value.\n"},
        {64, 64, 32, 32, 1, 0, 1, 0, -4, "ERROR: Invalid bins number.\n"},
        {64, 64, 32, 32, 256, 0, 1, 0, -5, "ERROR: Invalid window step value.\n"},
    };
    for (const Case& c : cases) {
        FileSink sink;
        CaptureStdout();
        const int status = write_feature_header(sink.get(), 0, c.x, c.y, c.wx, c.wy, c.bins, c.step,
                                                c.mask, 0, c.contrast);
        EXPECT_EQ(GetCapturedStdout(), c.message);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(sink.text(), "");
    }
}

TEST(WriteFeatureLabels, Lines) {
    {
        FileSink sink;
        EXPECT_EQ(write_feature_labels(sink.get(), 0, 256, 0, 0), 0);
        const std::string text = sink.text();
        const auto labels = split(text);
        ASSERT_EQ(labels.size(), 256u);
        EXPECT_EQ(labels[0], "LBP0-0");
        EXPECT_EQ(labels[255], "LBP255-255");
        EXPECT_EQ(text.substr(text.size() - 2), " \n");
    }
    {
        FileSink sink;
        EXPECT_EQ(write_feature_labels(sink.get(), 0, 3, 0, 1), 0);
        EXPECT_EQ(sink.text(),
                  "LBP0-84 LBP85-169 LBP170-254 Contrast0-84 Contrast85-169 Contrast170-254 \n");
    }
    {
        FileSink sink;
        EXPECT_EQ(write_feature_labels(sink.get(), 0, 256, 2, 0), 0);
        EXPECT_EQ(sink.text(), "\n");
    }
    {
        FileSink sink;
        CaptureStdout();
        EXPECT_EQ(write_feature_labels(sink.get(), 0, 1, 0, 0), -1);
        EXPECT_EQ(GetCapturedStdout(), "ERROR: Invalid bins number.\n");
        EXPECT_EQ(sink.text(), "");
    }
}

}  // namespace
