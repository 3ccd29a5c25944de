// What the fuzz targets share: the input read byte by byte, a scratch
// directory per input, on memory where the machine has it, the files in
// it, and the abort of a broken promise.
#ifndef QENT_FUZZ_SCRATCH_H
#define QENT_FUZZ_SCRATCH_H

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace qent_fuzz {

// The input's bytes in order; past its end, zeros.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t byte() { return pos < size ? data[pos++] : (pos++, 0); }
    std::int32_t int32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return static_cast<std::int32_t>(v);
    }
};

inline void write_bytes(const std::string& path, const void* bytes, std::size_t count) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
}

inline std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
}

// A fresh directory per input, removed after it: libFuzzer ends without
// running exit handlers.  Memory-backed when the machine has it: every
// finished file syncs.
inline std::string make_scratch(const char* name) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/" + name + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) broken("no scratch directory");
    return tmpl;
}

inline std::set<std::string> names_in(const std::string& dir_path) {
    std::set<std::string> names;
    if (DIR* dir = opendir(dir_path.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

}  // namespace qent_fuzz

#endif
