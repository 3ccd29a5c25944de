#include <gtest/gtest.h>
#include "raster.h"
TEST(Format, Placeholder) { char b[F64_TEXT_SIZE]; format_f64(0.0078125, b); EXPECT_STREQ(b, "0.007813"); }
