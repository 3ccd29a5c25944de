// Small images and the two texts the engine tests compare: the
// straightforward chain's (scan_windows) and the engine's writer's, for a
// tuning and a thread count.
#ifndef QENT_ENGINE_CASES_H
#define QENT_ENGINE_CASES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "features.h"

namespace qent_engine_cases {

// Everything a writer puts into a FILE*, via an in-memory stream.
class TextSink {
public:
    TextSink() : file_(open_memstream(&data_, &size_)) {}
    ~TextSink() {
        if (file_) std::fclose(file_);
        std::free(data_);
    }
    std::FILE* get() { return file_; }
    std::string text() {
        std::fflush(file_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

struct Image {
    int x, y;
    std::vector<std::uint8_t> band, mask;
};

// Flat, noisy, or smooth with small noise (so that small T grade some
// neighbours and leave others hard).
inline Image make_image(std::mt19937& rng, int x, int y, int kind) {
    Image im{x, y, std::vector<std::uint8_t>(static_cast<std::size_t>(x) * y),
             std::vector<std::uint8_t>(static_cast<std::size_t>(x) * y)};
    const int flat = static_cast<int>(rng() % 256);
    for (int j = 0; j < y; ++j)
        for (int i = 0; i < x; ++i) {
            int v = flat;
            if (kind == 1) v = static_cast<int>(rng() % 256);
            if (kind == 2) v = (i * 5 + j * 3) % 200 + static_cast<int>(rng() % 7);
            im.band[static_cast<std::size_t>(j) * x + i] = static_cast<std::uint8_t>(v);
            // Smooth images get masks of regions of one class with the odd
            // stray pixel, the others a mix of small classes and many values.
            int cls = (i / 3 + j / 4) % 3 == 0 ? static_cast<int>(rng() % 4) : (i * 7 + j) % 250;
            if (kind == 2) cls = (i / 9 + j / 7) % 3 + (rng() % 40 == 0 ? 7 : 0);
            im.mask[static_cast<std::size_t>(j) * x + i] = static_cast<std::uint8_t>(cls);
        }
    return im;
}

inline std::string scan_text(const Image& im, int wx, int wy, int step, int t) {
    TextSink sink;
    const std::uint8_t* bands[1] = {im.band.data()};
    EXPECT_EQ(scan_windows(sink.get(), 0, im.x, im.y, wx, wy, step, 256, 3, bands, im.mask.data(),
                           1, 0, 0, t),
              0);
    return sink.text();
}

inline std::string engine_text(const qent_engine::Tuning& tuning, const Image& im, int wx,
                               int wy, int step, int t, int threads) {
    TextSink sink;
    EXPECT_EQ(qent_engine::write_window_features(tuning, sink.get(), im.band.data(), im.mask.data(),
                                                 im.x, im.y, wx, wy, step, t, threads, nullptr,
                                                 nullptr),
              0);
    return sink.text();
}

}  // namespace qent_engine_cases

#endif
