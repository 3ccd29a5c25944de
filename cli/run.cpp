#include "run.h"

#include "features.h"
#include "raster.h"
#include "progress.h"
#include "results_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

int parse_int_atoi(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    std::uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    if (negative) value = 0u - value;
    return static_cast<int>(value);  // two's complement: the value modulo 2^32
}

void print_usage() {
    struct Line {
        const char* content;
        char fill;
    };
    static const Line lines[] = {
        {"", '-'},
        {" This program extracts QENT features from an 8-bit greyscale RAW image.", ' '},
        {" Usage:", ' '},
        {" ARGUMENTS", '-'},
        {"\t1.[Image_filename.raw]", '-'},
        {"\t2.[Output_filename.txt]", '-'},
        {"\t3.[Mask_filename.raw]", '-'},
        {"\t4.[Image_x-size]", '-'},
        {"\t5.[Image_y-size]", '-'},
        {"\t6.[Scanning_window_step-size]", '-'},
        {"\t7.[Scanning_window_x-size]", '-'},
        {"\t8.[Scanning_window_y-size]", '-'},
        {"\t9.[Fuzzification_parameter]", '-'},
        {"\t", '-'},
        {" Example: QENT 1.raw 1_features.txt 1m.raw 64 64 16 32 32 1", ' '},
        {"\t", '-'},
    };
    for (const Line& line : lines) {
        // Lines that start with a tab are 107 characters, the others 113,
        // both bars and the tab counted as one character each.
        const std::size_t length = line.content[0] == '\t' ? 107 : 113;
        std::string text = "\n|";
        text += line.content;
        text.append(length - 2 - std::strlen(line.content), line.fill);
        text += '|';
        std::fputs(text.c_str(), stdout);
    }
}

namespace {

// Loads one input raster; prints the tool's message and returns false when
// the file cannot be opened or holds fewer bytes than the raster needs.
// `band` is the band's index, or -1 for the mask.
bool load_raster(const char* path, std::uint8_t* raster, int x_size, int y_size, int band) {
    std::int64_t got = 0;
    const long long want = static_cast<long long>(x_size) * y_size;
    if (read_raw_counted(path, raster, x_size, y_size, &got) != 0) {
        if (band >= 0)
            std::printf("\nError opening band-%d file.", band);
        else
            std::printf("\nError opening mask file.");
        return false;
    }
    if (got < want) {
        if (band >= 0)
            std::printf("\nError reading band-%d file: fewer than %lld bytes could be read.", band, want);
        else
            std::printf("\nError reading mask file: fewer than %lld bytes could be read.", want);
        return false;
    }
    return true;
}

// True when `results` names an existing file that is also one of `inputs`
// (same device and inode, whatever the spelling or links).
bool overwrites_input(const char* results, const std::vector<const char*>& inputs) {
    struct stat out;
    if (stat(results, &out) != 0) return false;
    for (const char* input : inputs) {
        struct stat in;
        if (stat(input, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) return true;
    }
    return false;
}

int run(int argc, char** argv) {
    if (argc != 10) {
        print_usage();
        return -1;
    }

    RunSettings s{};
    s.mode = 0;
    s.x_size = parse_int_atoi(argv[4]);
    s.y_size = parse_int_atoi(argv[5]);
    s.bins = 256;
    s.neighbourhood = 3;
    s.band_count = 1;

    // The whole argument is the band's name: a shortened name would open
    // another file.
    std::vector<std::string> band_names(static_cast<std::size_t>(s.band_count));
    for (std::string& name : band_names) name += argv[1];
    std::printf("\n\n %s\n\n", band_names[0].c_str());

    if (s.x_size < 1 || s.y_size < 1) {
        std::printf("ERROR: Invalid image dimensions.\n");
        return -1;
    }
    const auto raster_bytes = static_cast<std::size_t>(s.x_size) * static_cast<std::size_t>(s.y_size);
    std::vector<std::unique_ptr<std::uint8_t[]>> bands;
    for (int b = 0; b < s.band_count; ++b) {
        bands.emplace_back(new (std::nothrow) std::uint8_t[raster_bytes]);
        if (!bands.back()) {
            std::printf("ERROR: Not enough memory.\n");
            return -8;
        }
    }
    std::unique_ptr<std::uint8_t[]> mask(new (std::nothrow) std::uint8_t[raster_bytes]);
    if (!mask) {
        std::printf("ERROR: Not enough memory.\n");
        return -8;
    }

    for (int b = 0; b < s.band_count; ++b)
        if (!load_raster(band_names[b].c_str(), bands[b].get(), s.x_size, s.y_size, b)) return -2;
    if (!load_raster(argv[3], mask.get(), s.x_size, s.y_size, -1)) return -2;

    s.step = parse_int_atoi(argv[6]);
    if (s.step < 1) {
        std::printf("ERROR: Invalid window step value.\n");
        return -5;
    }

    s.mask_switch = 1;
    s.label_switch = 0;
    s.fuzzification = parse_int_atoi(argv[9]);
    s.contrast_switch = 0;
    s.window_x = parse_int_atoi(argv[7]);
    s.window_y = parse_int_atoi(argv[8]);

    if (s.contrast_switch != 0 && s.contrast_switch != 1) {
        std::printf("ERROR: Invalid flag value.\n");
        return -5;
    }
    if (s.label_switch != 0 && s.label_switch != 1) {
        std::printf("ERROR: Invalid flag value.\n");
        return -5;
    }

    s.wavelet_levels = 0;
    int level_x = s.window_x;
    int level_y = s.window_y;
    for (int level = 0; level < s.wavelet_levels; ++level) {
        if (level_x % 2 != 0 || level_y % 2 != 0) {
            std::printf("ERROR: This level of Wavelet Transform cannot be applied\n"
                        "       on subimages of that size.\n");
            return -1;
        }
        level_x /= 2;
        level_y /= 2;
    }

    if (s.window_x < 1 || s.window_y < 1) {
        std::printf("ERROR: Invalid scanning window size.\n");
        return -3;
    }
    if (s.window_x > s.x_size || s.window_y > s.y_size) {
        std::printf("ERROR: Rectangular size exceeds image dimensions.\n");
        return -3;
    }

    std::vector<const char*> inputs;
    for (const std::string& name : band_names) inputs.push_back(name.c_str());
    inputs.push_back(argv[3]);
    if (overwrites_input(argv[2], inputs)) {
        std::printf("ERROR: Results file would overwrite an input file.\n");
        return -7;
    }

    ResultsFile results_file;
    if (open_results_file(argv[2], &results_file) != 0) {
        std::printf("ERROR: Cannot open results file.\n");
        return -7;
    }
    std::FILE* results = results_file.file;
    if (s.label_switch == 1)
        write_feature_labels(results, s.mode, s.bins, s.wavelet_levels, s.contrast_switch);
    write_feature_header(results, s.mode, s.x_size, s.y_size, s.window_x, s.window_y, s.bins,
                         s.step, s.mask_switch, s.wavelet_levels, s.contrast_switch);

    // The engine writes what scan_windows writes with these settings (mode 0,
    // 256 bins, 3x3 neighbourhood, mask switch 1, contrast 0), on every CPU
    // the process may use.  A long run shows its progress on standard error
    // when that is a terminal.
    ProgressDisplay progress;
    progress_start(&progress, STDERR_FILENO, progress_clock());
    const int scan_status = write_window_features_u8(
        results, bands[0].get(), mask.get(), s.x_size, s.y_size, s.window_x, s.window_y, s.step,
        s.fuzzification, 0, progress_callback, &progress);
    progress_finish(&progress);

    if (scan_status == FEATURE_ENGINE_NO_MEMORY) {
        discard_results_file(&results_file);
        std::printf("ERROR: Not enough memory.\n");
        return -8;
    }
    if (scan_status != 0) {
        discard_results_file(&results_file);
    } else if (finish_results_file(&results_file) == 0) {
        std::printf("\nFile %s created successfully.\n", argv[2]);
        return 0;
    }
    std::printf("ERROR: Cannot write results file.\n");
    return -7;
}

}  // namespace

int run_qent(int argc, char** argv) {
    const int status = run(argc, argv);
    std::fflush(stdout);
    return status;
}
