// temporary stub until the filter lands
#pragma once
#include <cstdint>
namespace qent_base {
inline int gaussian_reach(double s) { return 0; (void)s; }
template <class P> inline bool gstub(const P*, int64_t, int64_t, double, int64_t, int64_t, double*) { return false; }
inline bool gaussian_filter_rows_u8(const uint8_t* a, int64_t b, int64_t c, double d, int64_t e, int64_t f, double* g) { return gstub(a,b,c,d,e,f,g); }
inline bool gaussian_filter_rows_u16(const uint16_t* a, int64_t b, int64_t c, double d, int64_t e, int64_t f, double* g) { return gstub(a,b,c,d,e,f,g); }
inline bool gaussian_filter_rows_i16(const int16_t* a, int64_t b, int64_t c, double d, int64_t e, int64_t f, double* g) { return gstub(a,b,c,d,e,f,g); }
inline bool gaussian_filter_rows_f32(const float* a, int64_t b, int64_t c, double d, int64_t e, int64_t f, double* g) { return gstub(a,b,c,d,e,f,g); }
inline bool gaussian_filter_rows_f64(const double* a, int64_t b, int64_t c, double d, int64_t e, int64_t f, double* g) { return gstub(a,b,c,d,e,f,g); }
}
