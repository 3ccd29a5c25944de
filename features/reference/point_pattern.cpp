// The straightforward references of the mapped bins of rings of P points:
// a pixel's weights by every one of its 2^P codes (P up to 16), a second
// form by the uniform codes taken whole (any P), and a window's histogram
// as plain sums of its interior pixels' weights, in the order features.h
// gives.  The engine's mapped bins (features/engine/points.cpp) are tested
// against these.
#include "features.h"
#include "pattern_rules.h"
#include "status.h"

#include <cstdint>
#include <vector>

namespace {

const PatternOptions tool_patterns = QENT_TOOL_PATTERN_OPTIONS;

// The memberships of the P points of the centre of a (2R+1) x (2R+1) block.
void point_memberships(const void* block, const PatternOptions& o, double t, double* m0,
                       double* m1) {
    const int radius = o.radius, side = 2 * radius + 1;
    const int points = qent_rules::points_of(o);
    auto at = [&](int column, int row) {
        return qent_rules::pixel_value(block, o.pixel_type, static_cast<std::int64_t>(row) * side + column);
    };
    const double centre = at(radius, radius);
    const double two_t = qent_rules::two_t_of(t);
    for (int p = 0; p < points; ++p) {
        const qent_rules::Point q = qent_rules::point_of(points, radius, o.sampling, p);
        const int x = radius + q.dx, y = radius + q.dy;
        double v;
        if (q.exact) {
            v = at(x, y);
        } else {
            v = qent_rules::interpolate_point(at(x, y), at(x + q.sx, y), at(x, y + q.sy),
                                              at(x + q.sx, y + q.sy), q.fx, q.fy);
        }
        qent_rules::memberships(v - centre, t, two_t, &m0[p], &m1[p]);
    }
}

int checked(const void* block, const PatternOptions** options, const double* bins) {
    if (!*options) *options = &tool_patterns;
    const int radius = (*options)->radius;
    const int side = radius >= 1 && radius < (1 << 30) ? 2 * radius + 1 : 0;
    if (const int status = check_pattern_options(*options, side, side)) return status;
    if (!block || !bins) return QENT_NULL_POINTER;
    return 0;
}

}  // namespace

extern "C" {

int ring_bins_enumerated(const void* block, const PatternOptions* options, int fuzzification,
                         double* bins) {
    if (const int status = checked(block, &options, bins)) return status;
    const int points = qent_rules::points_of(*options);
    if (points > 16) return QENT_BAD_POINTS;
    const int mapping = options->mapping;
    const int count = qent_rules::bin_count(points, mapping);
    double m0[16], m1[16];
    point_memberships(block, *options, fuzzification, m0, m1);
    int table[PATTERN_CODES];
    const bool by_table = points == 8 && mapping != QENT_MAPPING_ROTATION_INVARIANT_UNIFORM;
    if (by_table) qent_rules::mapping_table8(mapping, table);
    for (int b = 0; b < count; ++b) bins[b] = 0.0;
    for (std::uint32_t code = 0; code < (1u << points); ++code) {
        double v = 1.0;
        for (int p = 0; p < points; ++p) v = v * (((code >> p) & 1u) ? m1[p] : m0[p]);
        int bin;
        if (by_table) {
            int raster = 0;
            for (int p = 0; p < 8; ++p)
                raster |= static_cast<int>((code >> p) & 1u) << qent_rules::point_bit8[p];
            bin = mapping == QENT_MAPPING_NONE ? raster : table[raster];
        } else {
            bin = qent_rules::uniform_bin(code, points);
        }
        bins[bin] = bins[bin] + v;
    }
    return 0;
}

int ring_bins_by_runs(const void* block, const PatternOptions* options, int fuzzification,
                      double* bins) {
    if (const int status = checked(block, &options, bins)) return status;
    if (options->mapping != QENT_MAPPING_ROTATION_INVARIANT_UNIFORM) return QENT_BAD_MAPPING;
    const int points = qent_rules::points_of(*options);
    double m0[32], m1[32];
    point_memberships(block, *options, fuzzification, m0, m1);
    // The code of k ones from point s, as a whole: its value over all points.
    auto value = [&](int s, int k) {
        double v = 1.0;
        for (int p = 0; p < points; ++p) {
            const int from_s = (p - s + points) % points;
            v = v * (from_s < k ? m1[p] : m0[p]);
        }
        return v;
    };
    for (int b = 0; b < points + 2; ++b) bins[b] = 0.0;
    bins[0] = value(0, 0);
    bins[points] = value(0, points);
    for (int s = 0; s < points; ++s)
        for (int k = 1; k < points; ++k) bins[k] = bins[k] + value(s, k);
    double uniform = 0.0;
    for (int k = 0; k <= points; ++k) uniform = uniform + bins[k];
    bins[points + 1] = 1.0 - uniform < 0.0 ? 0.0 : 1.0 - uniform;
    return 0;
}

int ring_window_bins(const void* window, int window_x, int window_y,
                     const PatternOptions* options, int fuzzification, double* histogram) {
    if (window_x < 1 || window_y < 1) return QENT_BAD_WINDOW_SIZE;
    if (!options) options = &tool_patterns;
    const int status = check_pattern_options(options, window_x, window_y);
    if (status != 0 && status != QENT_RING_TOO_LARGE) return status;
    if (!window || !histogram) return QENT_NULL_POINTER;
    const int points = qent_rules::points_of(*options);
    const int count = qent_rules::bin_count(points, options->mapping);
    for (int b = 0; b < count; ++b) histogram[b] = 0.0;
    if (status == QENT_RING_TOO_LARGE) return 0;

    const int radius = options->radius, side = 2 * radius + 1;
    std::vector<double> block(static_cast<std::size_t>(side) * side);
    std::vector<std::uint16_t> u16(block.size());
    std::vector<std::int16_t> i16(block.size());
    std::vector<std::uint8_t> u8(block.size());
    std::vector<double> weights(count), column(count);
    for (int c = 0; c < window_x - 2 * radius; ++c) {
        for (int b = 0; b < count; ++b) column[b] = 0.0;
        for (int r = 0; r < window_y - 2 * radius; ++r) {
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) {
                    const std::size_t to = static_cast<std::size_t>(y) * side + x;
                    const std::int64_t from = static_cast<std::int64_t>(r + y) * window_x + c + x;
                    switch (options->pixel_type) {
                    case QENT_PIXEL_U16: u16[to] = static_cast<const std::uint16_t*>(window)[from]; break;
                    case QENT_PIXEL_I16: i16[to] = static_cast<const std::int16_t*>(window)[from]; break;
                    default: u8[to] = static_cast<const std::uint8_t*>(window)[from];
                    }
                }
            const void* b = options->pixel_type == QENT_PIXEL_U16   ? static_cast<const void*>(u16.data())
                            : options->pixel_type == QENT_PIXEL_I16 ? static_cast<const void*>(i16.data())
                                                                    : static_cast<const void*>(u8.data());
            if (points <= 16)
                ring_bins_enumerated(b, options, fuzzification, weights.data());
            else
                ring_bins_by_runs(b, options, fuzzification, weights.data());
            for (int k = 0; k < count; ++k) column[k] = column[k] + weights[k];
        }
        for (int k = 0; k < count; ++k) histogram[k] = histogram[k] + column[k];
    }
    return 0;
}

}  // extern "C"
