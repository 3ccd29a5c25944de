// The ring of a scan: where a pixel's eight neighbours lie in the band for
// its pixel type, radius and sampling (see neighbours.h for the readers and
// why they give the reference's doubles), built once per scan.
#include "neighbours.h"

namespace qent_engine {

void make_ring(const void* band, int64_t x_size, const PatternOptions& options, double t,
               Ring* ring) {
    Ring r;
    r.band = band;
    r.x_size = x_size;
    switch (options.pixel_type) {
    case QENT_PIXEL_U16: r.pixels = Pixels::u16; break;
    case QENT_PIXEL_I16: r.pixels = Pixels::i16; break;
    case QENT_PIXEL_F32: r.pixels = Pixels::f32; break;
    case QENT_PIXEL_F64: r.pixels = Pixels::f64; break;
    default: r.pixels = Pixels::u8; break;
    }
    r.radius = options.radius;
    r.circle = options.sampling == QENT_SAMPLING_CIRCLE;
    r.fuzzification = qent_rules::integer_threshold(t);
    r.t = t;
    r.two_t = qent_rules::two_t_of(t);
    const int64_t radius = options.radius;
    const qent_rules::Diagonal diagonal = qent_rules::diagonal_of(options.radius);
    r.fraction = r.circle ? diagonal.fraction : 0.0;
    for (int k = 0; k < 8; ++k) {
        const int64_t sx = qent_rules::dx[k], sy = qent_rules::dy[k];
        if (r.circle && qent_rules::diagonal(k)) {
            const int64_t i = diagonal.whole;
            r.offset[k] = sy * i * x_size + sx * i;
            r.along_x[k] = sx;
            r.along_y[k] = sy * x_size;
        } else {
            r.offset[k] = sy * radius * x_size + sx * radius;
        }
    }
    *ring = r;
}

unsigned ring_factors(const Ring& ring, const MembershipTable& table, int64_t x, int64_t y,
                      double* f0, double* f1) {
    unsigned runs = 0;
    visit_ring(ring, table, [&](const auto& reader) { runs = reader.factors(x, y, f0, f1); });
    return runs;
}

}  // namespace qent_engine
