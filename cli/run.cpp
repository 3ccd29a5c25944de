#include "run.h"

#include "feature_file.h"
#include "features.h"
#include "status.h"
#include "raster.h"
#include "progress.h"
#include "tool_messages.h"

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

// What a run holds from its start to its end: the settings, the band names,
// the rasters and the open feature file.
struct Run {
    RunSettings settings{};
    std::vector<std::string> band_names;
    std::vector<std::unique_ptr<std::uint8_t[]>> bands;
    std::unique_ptr<std::uint8_t[]> mask;
    FeatureFile* file = nullptr;

    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // A run that ends before its file is finished leaves the path as it was.
    ~Run() { feature_file_discard(file); }
};

// Prints the table's message for `status` and returns it as the exit status.
int refuse(int status) {
    print_status_error(status);
    return status;
}

// The settings the command line gives before the rasters are read, the fixed
// ones, and the band names; prints the band's name.  The whole argument is
// the band's name: a shortened name would open another file.
void parse_sizes(char** argv, Run* run) {
    RunSettings& s = run->settings;
    s.mode = 0;
    s.x_size = parse_int_atoi(argv[4]);
    s.y_size = parse_int_atoi(argv[5]);
    s.bins = 256;
    s.neighbourhood = 3;
    s.band_count = 1;
    run->band_names.assign(static_cast<std::size_t>(s.band_count), std::string());
    for (std::string& name : run->band_names) name += argv[1];
    std::printf(tool_message_format(ToolMessage::band_name), run->band_names[0].c_str());
}

// Loads one input raster; prints the tool's message and returns false when
// the file cannot be opened or holds fewer bytes than the raster needs.
// `band` is the band's index, or -1 for the mask.
bool load_raster(const char* path, std::uint8_t* raster, int x_size, int y_size, int band) {
    std::int64_t got = 0;
    const long long want = static_cast<long long>(x_size) * y_size;
    if (read_raw_counted(path, raster, x_size, y_size, &got) != 0) {
        if (band >= 0)
            std::printf(tool_message_format(ToolMessage::cannot_open_band), band);
        else
            std::printf("%s", tool_message_format(ToolMessage::cannot_open_mask));
        return false;
    }
    if (got < want) {
        if (band >= 0)
            std::printf(tool_message_format(ToolMessage::short_band), band, want);
        else
            std::printf(tool_message_format(ToolMessage::short_mask), want);
        return false;
    }
    return true;
}

// Allocates and reads the bands and the mask.  Sizes below 1 are refused
// before anything is allocated: no raster could be read with them.
int load(const char* mask_path, Run* run) {
    const RunSettings& s = run->settings;
    if (s.x_size < 1 || s.y_size < 1) return refuse(QENT_BAD_IMAGE_SIZE);
    const auto raster_bytes = static_cast<std::size_t>(s.x_size) * static_cast<std::size_t>(s.y_size);
    for (int b = 0; b < s.band_count; ++b) {
        run->bands.emplace_back(new (std::nothrow) std::uint8_t[raster_bytes]);
        if (!run->bands.back()) return refuse(QENT_NO_MEMORY);
    }
    run->mask.reset(new (std::nothrow) std::uint8_t[raster_bytes]);
    if (!run->mask) return refuse(QENT_NO_MEMORY);
    for (int b = 0; b < s.band_count; ++b)
        if (!load_raster(run->band_names[b].c_str(), run->bands[b].get(), s.x_size, s.y_size, b))
            return -2;
    if (!load_raster(mask_path, run->mask.get(), s.x_size, s.y_size, -1)) return -2;
    return 0;
}

// The settings that follow the rasters, and their checks in the run's
// order: the step, the switches (fixed, so they cannot fail; kept so that a
// change of them is checked), the wavelet levels, the window.
int parse_window(char** argv, Run* run) {
    RunSettings& s = run->settings;
    s.step = parse_int_atoi(argv[6]);
    if (s.step < 1) return refuse(QENT_BAD_STEP);

    s.mask_switch = 1;
    s.label_switch = 0;
    s.fuzzification = parse_int_atoi(argv[9]);
    s.contrast_switch = 0;
    s.window_x = parse_int_atoi(argv[7]);
    s.window_y = parse_int_atoi(argv[8]);

    // The tool's exit status for a bad switch is that of a bad step.
    if (s.contrast_switch != 0 && s.contrast_switch != 1) {
        print_status_error(QENT_BAD_FLAG);
        return -5;
    }
    if (s.label_switch != 0 && s.label_switch != 1) {
        print_status_error(QENT_BAD_FLAG);
        return -5;
    }

    s.wavelet_levels = 0;
    int level_x = s.window_x;
    int level_y = s.window_y;
    for (int level = 0; level < s.wavelet_levels; ++level) {
        if (level_x % 2 != 0 || level_y % 2 != 0) {
            print_status_error(QENT_BAD_LEVELS);
            return -1;
        }
        level_x /= 2;
        level_y /= 2;
    }

    if (s.window_x < 1 || s.window_y < 1) {
        print_status_error(QENT_BAD_WINDOW_SIZE);
        return -3;
    }
    if (s.window_x > s.x_size || s.window_y > s.y_size) return refuse(QENT_WINDOW_TOO_LARGE);
    return 0;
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

// Opens the feature file, refusing a path that is one of the inputs: the
// rename at the end would replace that input.
int open_output(const char* path, const char* mask_path, Run* run) {
    std::vector<const char*> inputs;
    for (const std::string& name : run->band_names) inputs.push_back(name.c_str());
    inputs.push_back(mask_path);
    if (overwrites_input(path, inputs)) {
        print_status_error(QENT_OVERWRITES_INPUT);
        return -7;
    }
    if (feature_file_open(path, &run->file) != 0) {
        print_status_error(QENT_CANNOT_OPEN_RESULTS);
        return -7;
    }
    return 0;
}

// The head and the window lines.  The engine writes what scan_windows
// writes with these settings (mode 0, 256 bins, 3x3 neighbourhood, mask
// switch 1, contrast 0), on every CPU the process may use.  A long run shows
// its progress on standard error when that is a terminal.
int write_output(Run* run) {
    const RunSettings& s = run->settings;
    std::FILE* stream = feature_file_stream(run->file);
    if (s.label_switch == 1)
        write_feature_labels(stream, s.mode, s.bins, s.wavelet_levels, s.contrast_switch);
    write_feature_header(stream, s.mode, s.x_size, s.y_size, s.window_x, s.window_y, s.bins,
                         s.step, s.mask_switch, s.wavelet_levels, s.contrast_switch);

    // The tool's patterns: 8-bit pixels, the 3x3 ring.
    const WindowScan scan{run->bands[0].get(), run->mask.get(), s.x_size,  s.y_size,
                          s.window_x,          s.window_y,      s.step,    s.fuzzification,
                          0,                   QENT_TOOL_PATTERN_OPTIONS, nullptr,
                          0,                   0.0};
    ProgressDisplay progress;
    progress_start(&progress, STDERR_FILENO, progress_clock());
    const int status = feature_file_write_windows(run->file, &scan, progress_callback, &progress);
    progress_finish(&progress);
    if (status == QENT_NO_MEMORY) return refuse(QENT_NO_MEMORY);
    if (status != 0) {
        print_status_error(QENT_WRITE_ERROR);
        return -7;
    }
    return 0;
}

// Puts the complete file in place and says so.
int finish_output(const char* path, Run* run) {
    FeatureFile* file = run->file;
    run->file = nullptr;
    if (feature_file_finish(file) != 0) {
        print_status_error(QENT_WRITE_ERROR);
        return -7;
    }
    std::printf(tool_message_format(ToolMessage::created), path);
    return 0;
}

int run(int argc, char** argv) {
    if (argc != 10) {
        print_usage();
        return -1;
    }
    Run r;
    parse_sizes(argv, &r);
    if (const int status = load(argv[3], &r)) return status;
    if (const int status = parse_window(argv, &r)) return status;
    if (const int status = open_output(argv[2], argv[3], &r)) return status;
    if (const int status = write_output(&r)) return status;
    return finish_output(argv[2], &r);
}

}  // namespace

int run_qent(int argc, char** argv) {
    const int status = run(argc, argv);
    std::fflush(stdout);
    return status;
}
