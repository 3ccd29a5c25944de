// The straightforward references of the completed patterns: a pixel's row
// of sign, magnitude and centre weights under a layout, a window's row as
// plain sums of its interior pixels' rows, and an image's thresholds by
// plain loops over its interior pixels, in the orders features.h gives.
// The engine's components (features/engine/components.cpp) are tested
// against these.  Each component's bins are formed here from its
// memberships by enumerating codes, not by the engine's runs.
#include "exact_sum.h"
#include "features.h"
#include "pattern_rules.h"
#include "status.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace {

const PatternOptions tool_patterns = QENT_TOOL_PATTERN_OPTIONS;

// The differences d_p of the P points of the pixel at (column cx, row cy)
// of an image of `side` pixels per row, point order, and its value.
double differences_at(const void* image, std::int64_t side, const PatternOptions& o,
                      std::int64_t cx, std::int64_t cy, double* d) {
    const int points = qent_rules::points_of(o);
    auto at = [&](std::int64_t column, std::int64_t row) {
        return qent_rules::pixel_value(image, o.pixel_type, row * side + column);
    };
    const double centre = at(cx, cy);
    for (int p = 0; p < points; ++p) {
        const qent_rules::Point q = qent_rules::point_of(points, o.radius, o.sampling, p);
        const std::int64_t x = cx + q.dx, y = cy + q.dy;
        const double v = q.exact ? at(x, y)
                                 : qent_rules::interpolate_point(at(x, y), at(x + q.sx, y),
                                                                 at(x, y + q.sy),
                                                                 at(x + q.sx, y + q.sy), q.fx, q.fy);
        d[p] = v - centre;
    }
    return centre;
}

// The n bins of one component from the memberships of the P points (point
// order): for P 8 without a mapping the 256 codes, bit k the k-th
// neighbour in raster order, each the product from 1.0, bit 0 first; for
// P 8 under the uniform and rotation-invariant mappings those codes added
// to their bins in code order; for rotation-invariant-uniform every code
// of the P points added to its bin in code order (P up to 16), or each
// uniform code taken whole (beyond) with the last bin one less the rest.
void component_bins(const double* m0, const double* m1, int points, int mapping, double* bins) {
    const int n = qent_rules::bin_count(points, mapping);
    for (int b = 0; b < n; ++b) bins[b] = 0.0;
    if (points == 8 && mapping != QENT_MAPPING_ROTATION_INVARIANT_UNIFORM) {
        int table[PATTERN_CODES];
        if (mapping != QENT_MAPPING_NONE) qent_rules::mapping_table8(mapping, table);
        for (int c = 0; c < PATTERN_CODES; ++c) {
            double v = 1.0;
            for (int k = 0; k < 8; ++k) {
                const int p = qent_rules::bit_point8[k];
                v = v * (((c >> k) & 1) ? m1[p] : m0[p]);
            }
            const int bin = mapping == QENT_MAPPING_NONE ? c : table[c];
            bins[bin] = bins[bin] + v;
        }
        return;
    }
    if (points <= 16) {
        for (std::uint32_t code = 0; code < (1u << points); ++code) {
            double v = 1.0;
            for (int p = 0; p < points; ++p) v = v * (((code >> p) & 1u) ? m1[p] : m0[p]);
            const int bin = qent_rules::uniform_bin(code, points);
            bins[bin] = bins[bin] + v;
        }
        return;
    }
    auto value = [&](int s, int k) {  // the code of k ones from point s
        double v = 1.0;
        for (int p = 0; p < points; ++p) v = v * (((p - s + points) % points) < k ? m1[p] : m0[p]);
        return v;
    };
    bins[0] = value(0, 0);
    bins[points] = value(0, points);
    for (int s = 0; s < points; ++s)
        for (int k = 1; k < points; ++k) bins[k] = bins[k] + value(s, k);
    double uniform = 0.0;
    for (int k = 0; k <= points; ++k) uniform = uniform + bins[k];
    bins[points + 1] = 1.0 - uniform < 0.0 ? 0.0 : 1.0 - uniform;
}

// A pixel's row under the options' layout from its differences and value.
void row_of(const PatternOptions& o, double t, const double* d, double centre, double* row) {
    const int points = qent_rules::points_of(o);
    const int n = qent_rules::bin_count(points, o.mapping);
    const ComponentOptions& c = o.components;
    const double tc = qent_rules::component_t(o, t);
    double m0[32] = {}, m1[32] = {};
    std::vector<double> sign(n), magnitude(n);
    for (int p = 0; p < points; ++p) qent_rules::memberships(d[p], t, qent_rules::two_t_of(t), &m0[p], &m1[p]);
    component_bins(m0, m1, points, o.mapping, sign.data());
    for (int p = 0; p < points; ++p)
        qent_rules::memberships(qent_rules::magnitude_difference(d[p], c.magnitude_threshold), tc,
                                qent_rules::two_t_of(tc), &m0[p], &m1[p]);
    component_bins(m0, m1, points, o.mapping, magnitude.data());
    double w[2];
    qent_rules::memberships(qent_rules::centre_difference(centre, c.centre_threshold), tc,
                            qent_rules::two_t_of(tc), &w[0], &w[1]);
    switch (c.layout) {
    case QENT_COMPONENTS_SIGN:
        for (int s = 0; s < n; ++s) row[s] = sign[s];
        break;
    case QENT_COMPONENTS_SIGN_MAGNITUDE:
        for (int s = 0; s < n; ++s) row[s] = sign[s];
        for (int m = 0; m < n; ++m) row[n + m] = magnitude[m];
        break;
    case QENT_COMPONENTS_SIGN_JOINT:
        for (int s = 0; s < n; ++s) row[s] = sign[s];
        for (int m = 0; m < n; ++m)
            for (int k = 0; k < 2; ++k) row[n + 2 * m + k] = magnitude[m] * w[k];
        break;
    default:
        for (int s = 0; s < n; ++s)
            for (int m = 0; m < n; ++m)
                for (int k = 0; k < 2; ++k)
                    row[2 * (static_cast<std::int64_t>(n) * s + m) + k] = (sign[s] * magnitude[m]) * w[k];
    }
}

int check_block(const void* block, const PatternOptions* o, double t, const double* out) {
    const int radius = o->radius;
    const int side = radius >= 1 && radius < (1 << 30) ? 2 * radius + 1 : 0;
    if (const int status = check_pattern_options(o, side, side)) return status;
    if (!qent_rules::real_in_range(t)) return QENT_BAD_FUZZINESS;
    if (!block || !out) return QENT_NULL_POINTER;
    return 0;
}

}  // namespace

extern "C" {

int ring_component_distribution(const void* block, const PatternOptions* options,
                                double fuzziness, double* row) {
    if (!options) options = &tool_patterns;
    if (const int status = check_block(block, options, fuzziness, row)) return status;
    const int radius = options->radius;
    double d[32];
    const double centre = differences_at(block, 2 * radius + 1, *options, radius, radius, d);
    row_of(*options, fuzziness, d, centre, row);
    return 0;
}

int ring_window_components(const void* window, int window_x, int window_y,
                           const PatternOptions* options, double fuzziness, double* row) {
    if (window_x < 1 || window_y < 1) return QENT_BAD_WINDOW_SIZE;
    if (!options) options = &tool_patterns;
    const int status = check_pattern_options(options, window_x, window_y);
    if (status != 0 && status != QENT_RING_TOO_LARGE) return status;
    if (!qent_rules::real_in_range(fuzziness)) return QENT_BAD_FUZZINESS;
    if (!window || !row) return QENT_NULL_POINTER;
    const int bins = pattern_bin_count(options);
    for (int b = 0; b < bins; ++b) row[b] = 0.0;
    if (status == QENT_RING_TOO_LARGE) return 0;

    const PatternOptions& o = *options;
    const int radius = o.radius, points = qent_rules::points_of(o);
    const int n = qent_rules::bin_count(points, o.mapping);
    // The values of the sign's 256 codes take one running sum per window,
    // column by column; every other value the column sums.
    const int running = points == 8 && o.mapping == QENT_MAPPING_NONE &&
                                o.components.layout != QENT_COMPONENTS_JOINT_ALL
                            ? n
                            : 0;
    std::vector<double> weights(bins), column(bins);
    double d[32];
    for (int c = radius; c < window_x - radius; ++c) {
        for (int b = 0; b < bins; ++b) column[b] = 0.0;
        for (int r = radius; r < window_y - radius; ++r) {
            const double centre = differences_at(window, window_x, o, c, r, d);
            row_of(o, fuzziness, d, centre, weights.data());
            for (int b = 0; b < running; ++b) row[b] = row[b] + weights[b];
            for (int b = running; b < bins; ++b) column[b] = column[b] + weights[b];
        }
        for (int b = running; b < bins; ++b) row[b] = row[b] + column[b];
    }
    return 0;
}

int component_thresholds_reference(const void* image, int x_size, int y_size,
                                   const PatternOptions* options, double* magnitude,
                                   double* centre) {
    if (x_size < 1 || y_size < 1) return QENT_BAD_IMAGE_SIZE;
    if (!options) options = &tool_patterns;
    if (const int status = check_pattern_options(options, x_size, y_size)) return status;
    if (!image || !magnitude || !centre) return QENT_NULL_POINTER;
    const std::int64_t pixels = static_cast<std::int64_t>(x_size) * y_size;
    PatternOptions o = *options;
    if (qent_rules::real_pixels(o.pixel_type))
        for (std::int64_t i = 0; i < pixels; ++i)
            if (!qent_rules::real_in_range(qent_rules::pixel_value(image, o.pixel_type, i)))
                return QENT_BAD_PIXEL_VALUE;
    std::unique_ptr<double[]> filtered;
    if (o.smoothing > 0.0) {
        filtered.reset(new (std::nothrow) double[pixels]);
        if (!filtered) return QENT_NO_MEMORY;
        if (const int status = smooth_image(image, o.pixel_type, x_size, y_size, o.smoothing,
                                            filtered.get()))
            return status;
        image = filtered.get();
        o.pixel_type = QENT_PIXEL_F64;
    }
    std::uint64_t m[qent_base::exact_words] = {}, g[qent_base::exact_words] = {};
    long long count = 0;
    const int points = qent_rules::points_of(o), radius = o.radius;
    double d[32];
    for (std::int64_t y = radius; y < y_size - radius; ++y)
        for (std::int64_t x = radius; x < x_size - radius; ++x) {
            const double value = differences_at(image, x_size, o, x, y, d);
            for (int p = 0; p < points; ++p) qent_base::exact_add(m, std::fabs(d[p]));
            qent_base::exact_add(g, value);
            ++count;
        }
    *magnitude = count ? qent_base::exact_mean(m, count * points) : 0.0;
    *centre = count ? qent_base::exact_mean(g, count) : 0.0;
    return 0;
}

}  // extern "C"
