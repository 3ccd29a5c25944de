// Stress run: a large image with 64 by 64 windows at step 8 and T 0, the
// feature file read back through a FIFO (nothing lands on disk), and the
// tool's peak resident memory held against the memory bound of the engine:
// the two rasters plus 64 MiB per 1024 by 1024 pixels (working memory grows
// with the image area, never with the number of windows).
//
//   qent_stress QENT-EXECUTABLE [SIZE]       (SIZE by SIZE pixels, 4096 by default)
//
// Exits with 0 when the run succeeds with the expected number of lines and
// within the memory bound, 1 otherwise.
#include <fcntl.h>

#include <algorithm>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool write_raster(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s QENT-EXECUTABLE [SIZE]\n", argv[0]);
        return 1;
    }
    const std::string exe = argv[1];
    const int size = argc > 2 ? std::atoi(argv[2]) : 4096;
    const int window = 64, step = 8;
    if (size < window) {
        std::fprintf(stderr, "SIZE must be at least %d\n", window);
        return 1;
    }
    const std::int64_t pixels = static_cast<std::int64_t>(size) * size;

    char tmpl[] = "/tmp/qent-stress-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string band = dir + "/band.raw", mask = dir + "/mask.raw", fifo = dir + "/features";

    // A textured band (a pseudo-random walk, so that the codes vary) and a
    // mask of 256 by 256 blocks of classes.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(pixels));
    std::uint32_t state = 12345;
    for (std::int64_t i = 0; i < pixels; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(state >> 24);
    }
    bool ok = write_raster(band, bytes);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            bytes[static_cast<std::size_t>(y) * size + x] = static_cast<std::uint8_t>((y / 256) * 16 + x / 256);
    ok = write_raster(mask, bytes) && ok;
    bytes = std::vector<std::uint8_t>();
    ok = mkfifo(fifo.c_str(), 0600) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "cannot prepare the inputs in %s\n", dir.c_str());
        return 1;
    }

    const pid_t pid = fork();
    if (pid == 0) {
        const std::string s = std::to_string(size), w = std::to_string(window), st = std::to_string(step);
        execl(exe.c_str(), exe.c_str(), band.c_str(), fifo.c_str(), mask.c_str(), s.c_str(), s.c_str(),
              st.c_str(), w.c_str(), w.c_str(), "0", static_cast<char*>(nullptr));
        _exit(127);
    }

    // Read the feature file as the tool writes it: count the lines and keep
    // the head.
    std::int64_t lines = 0, total = 0;
    std::string head;
    const int fd = open(fifo.c_str(), O_RDONLY);
    if (fd >= 0) {
        std::vector<char> buffer(1 << 16);
        for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
            for (ssize_t i = 0; i < n; ++i) lines += buffer[static_cast<std::size_t>(i)] == '\n';
            if (head.size() < 32) head.append(buffer.data(), static_cast<std::size_t>(n < 32 ? n : 32));
            total += n;
        }
        close(fd);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    unlink(band.c_str());
    unlink(mask.c_str());
    unlink(fifo.c_str());
    rmdir(dir.c_str());

    const std::int64_t per_axis = (size - window) / step + 1;
    const std::int64_t windows = per_axis * per_axis;
    const std::int64_t peak = static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
    const std::int64_t per_megapixel = std::int64_t{64} << 20;  // at 1024 by 1024
    const std::int64_t bound =
        2 * pixels + std::max<std::int64_t>(per_megapixel, per_megapixel * pixels / (1 << 20));
    std::printf("\n%d by %d, %lld windows, %lld bytes of features, peak resident %lld bytes, bound %lld\n",
                size, size, static_cast<long long>(windows), static_cast<long long>(total),
                static_cast<long long>(peak), static_cast<long long>(bound));

    bool pass = true;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("FAIL: the run did not succeed (wait status %d)\n", status);
        pass = false;
    }
    const std::string expected_head = std::to_string(windows) + "\n257\n";
    if (head.compare(0, expected_head.size(), expected_head) != 0 || lines != windows + 2) {
        std::printf("FAIL: %lld lines, expected %lld\n", static_cast<long long>(lines),
                    static_cast<long long>(windows + 2));
        pass = false;
    }
    if (peak > bound) {
        std::printf("FAIL: peak resident memory above the bound\n");
        pass = false;
    }
    return pass ? 0 : 1;
}
