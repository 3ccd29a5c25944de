// A C++ program that uses the installed library: it scans a small generated
// image into a feature file and reads the file back.
#include <qent/features.h>
#include <qent/raster.h>
#include <qent/wavelet.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: consumer_cpp features.txt\n";
        return 2;
    }
    const int size = 40, window = 16, step = 12;
    std::vector<uint8_t> band(size * size), mask(size * size, 3);
    for (int i = 0; i < size * size; ++i) band[i] = static_cast<uint8_t>((i * 37) % 251);
    const uint8_t* bands[] = {band.data()};

    std::FILE* file = std::fopen(argv[1], "w");
    if (!file) return 2;
    const int header = write_feature_header(file, 0, size, size, window, window, 256, step, 1, 0, 0);
    const int scan = scan_windows(file, 0, size, size, window, window, step, 256, 3, bands,
                                  mask.data(), 1, 0, 0, 2);
    if (std::fclose(file) != 0 || header != 0 || scan != 0) {
        std::cerr << "consumer.cpp: writing the feature file failed\n";
        return 1;
    }

    // (40 - 16) / 12 + 1 = 3 windows per axis; each line's histogram adds
    // up to 14 * 14 interior pixels and ends with the mask class.
    std::ifstream in(argv[1]);
    int windows = 0, values = 0;
    in >> windows >> values;
    bool ok = windows == 9 && values == 257;
    for (int w = 0; ok && w < windows; ++w) {
        double sum = 0, v = 0;
        for (int k = 0; k < 256; ++k) {
            in >> v;
            sum += v;
        }
        int cls = -1;
        in >> cls;
        ok = in.good() && cls == 3 && std::abs(sum - 196.0) < 1e-3;
    }
    if (!ok) {
        std::cerr << "consumer.cpp: unexpected feature file " << argv[1] << "\n";
        return 1;
    }
    std::cout << "C++ consumer: ok\n";
    return 0;
}
