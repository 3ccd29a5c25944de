// Fuzz target: the tool's whole run sequence, in-process, with the nine
// arguments and both rasters taken from the input.
//
// Input layout (an input that ends early reads as zeros from there on):
//   byte 0, 1     image x-size, y-size: byte % 27 - 2, so -2 to 24
//   byte 2, 3     window x-size, y-size: byte % 29 - 2, so -2 to 26
//   bytes 4-7     window step, any int (little-endian)
//   bytes 8-11    fuzzification parameter T, any int
//   bytes 12-14   how each of the six numbers is spelled, 3 bits each, in
//                 argument order (see spell)
//   byte 15       bit 0: no band file; bit 1: no mask file; bit 2: a previous
//                 results file exists; bit 3: results path /dev/null
//   the rest      the band's bytes (as many as the image needs, or fewer), then
//                 the mask's bytes (the rest, however many)
//
// Besides the sanitizers' findings, a run that breaks the tool's promises
// aborts: an unknown status, a success without a complete feature file, a
// failure that leaves one or changes the previous one, or a stray file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "run.h"

namespace {

using qent_fuzz::Reader;

// One number's text: mostly plain, now and then decorated or not a number at
// all.
std::string spell(std::int32_t value, unsigned how) {
    static const char* const odd[] = {"", " ", "+", "-", "0x10", "abc", "99999999999999999999",
                                      "-2147483649"};
    switch (how) {
        case 5: return " \t+" + std::to_string(value);
        case 6: return std::to_string(value) + (value & 1 ? "e3" : "x");
        case 7: return odd[static_cast<std::uint32_t>(value) & 7u];
        default: return std::to_string(value);
    }
}

using qent_fuzz::broken;
using qent_fuzz::read_all;
using qent_fuzz::write_bytes;

// Checks a feature file's head and length against the arguments that made it.
bool complete_feature_file(const std::string& text, const std::vector<std::string>& args) {
    const long long x = parse_int_atoi(args[4].c_str()), y = parse_int_atoi(args[5].c_str());
    const long long step = parse_int_atoi(args[6].c_str());
    const long long wx = parse_int_atoi(args[7].c_str()), wy = parse_int_atoi(args[8].c_str());
    const long long windows = ((x - wx) / step + 1) * ((y - wy) / step + 1);
    const std::string head = std::to_string(windows) + "\n257\n";
    if (text.compare(0, head.size(), head) != 0) return false;
    long long lines = 0;
    for (char c : text) lines += c == '\n';
    return lines == windows + 2 && text.back() == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The run's console output would only slow the fuzzing down.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string scratch = qent_fuzz::make_scratch("qent-fuzz");
    Reader in{data, size};
    const int x_size = in.byte() % 27 - 2;
    const int y_size = in.byte() % 27 - 2;
    const int window_x = in.byte() % 29 - 2;
    const int window_y = in.byte() % 29 - 2;
    const std::int32_t step = in.int32();
    const std::int32_t parameter = in.int32();
    std::uint32_t spelling = in.byte();
    spelling |= static_cast<std::uint32_t>(in.byte()) << 8;
    spelling |= static_cast<std::uint32_t>(in.byte()) << 16;
    const std::uint8_t files = in.byte();

    const std::size_t header = 16;
    const std::uint8_t* rest = size > header ? data + header : data;
    const std::size_t rest_size = size > header ? size - header : 0;
    const std::size_t raster = x_size > 0 && y_size > 0 ? static_cast<std::size_t>(x_size * y_size) : 0;
    const std::size_t band_size = raster < rest_size ? raster : rest_size;

    const std::string band = scratch + "/band.raw", mask = scratch + "/mask.raw";
    const std::string out = scratch + "/out.txt";
    std::set<std::string> expected;
    if (!(files & 1)) {
        write_bytes(band, rest, band_size);
        expected.insert("band.raw");
    }
    if (!(files & 2)) {
        write_bytes(mask, rest + band_size, rest_size - band_size);
        expected.insert("mask.raw");
    }
    const std::string previous = "previous results\n";
    const bool to_null = files & 8;
    const bool had_previous = !to_null && (files & 4);
    if (had_previous) write_bytes(out, previous.data(), previous.size());

    const std::int32_t numbers[] = {x_size, y_size, step, window_x, window_y, parameter};
    std::vector<std::string> args = {"QENT", band, to_null ? "/dev/null" : out, mask};
    for (int i = 0; i < 6; ++i) args.push_back(spell(numbers[i], (spelling >> (3 * i)) & 7u));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int status = run_qent(10, argv.data());

    switch (status) {
        case 0: case -1: case -2: case -3: case -5: case -8: break;
        default: broken("unexpected status");  // -7 included: the scratch path is writable
    }
    if (status == 0 && !to_null) {
        if (!complete_feature_file(read_all(out), args)) broken("success without a complete feature file");
        expected.insert("out.txt");
    } else if (had_previous) {
        if (read_all(out) != previous) broken("a failed run changed the previous results");
        expected.insert("out.txt");
    }
    if (qent_fuzz::names_in(scratch) != expected) broken("stray or missing files after the run");

    unlink(band.c_str());
    unlink(mask.c_str());
    unlink(out.c_str());
    rmdir(scratch.c_str());
    return 0;
}
