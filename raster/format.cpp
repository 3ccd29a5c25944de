// The six-decimal text of a raster's doubles: the ground floor's writer
// (six_decimals.h), which the feature file's values use as well.
#include <cstdio>

#include "raster.h"
#include "six_decimals.h"

static_assert(int{F64_TEXT_SIZE} == int{qent_base::VALUE_TEXT_SIZE});

int format_f64(double value, char* out) { return qent_base::format_fixed_f64(value, out); }

int fprint_f64(std::FILE* file, double value) {
    char text[F64_TEXT_SIZE];
    int len = format_f64(value, text);
    return std::fwrite(text, 1, static_cast<size_t>(len), file) == static_cast<size_t>(len) ? 0 : -1;
}
