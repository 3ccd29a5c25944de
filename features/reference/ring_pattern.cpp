// The straightforward reference for pixel types beyond uint8 and rings at a
// radius: one pixel's code distribution from its (2R+1) x (2R+1) block, and
// one window's histogram as the sum of its interior pixels' distributions,
// written as plainly as pixel_code_distribution and window_pattern_histogram.
// The feature engine is tested against these, bit for bit; the options'
// checks (check_pattern_options) are the rules of pattern_rules.h.
#include "features.h"
#include "pattern_rules.h"
#include "status.h"

#include <cstdint>
#include <memory>
#include <new>

namespace {

const PatternOptions tool_patterns = QENT_TOOL_PATTERN_OPTIONS;

}  // namespace

extern "C" {

int check_pattern_options(const PatternOptions* options, int x_size, int y_size) {
    if (!options) return 0;
    if (options->pixel_type < QENT_PIXEL_U8 || options->pixel_type > QENT_PIXEL_F64)
        return QENT_BAD_PIXEL_TYPE;
    if (options->radius < 1) return QENT_BAD_RADIUS;
    if (qent_rules::ring_too_large(options->radius, x_size, y_size)) return QENT_RING_TOO_LARGE;
    if (options->sampling != QENT_SAMPLING_SQUARE && options->sampling != QENT_SAMPLING_CIRCLE)
        return QENT_BAD_SAMPLING;
    const int points = qent_rules::points_of(*options);
    if (!qent_rules::points_allowed(points, options->radius, options->sampling))
        return QENT_BAD_POINTS;
    if (!qent_rules::mapping_allowed(points, options->mapping)) return QENT_BAD_MAPPING;
    // NaN fails both comparisons.
    if (!(options->smoothing >= 0.0 && options->smoothing <= qent_rules::largest_smoothing))
        return QENT_BAD_SMOOTHING;
    const ComponentOptions& c = options->components;
    if (c.layout == QENT_COMPONENTS_SIGN) return 0;
    if (!qent_rules::layout_known(c.layout) || (c.given_thresholds != 0 && c.given_thresholds != 1) ||
        (c.own_fuzziness != 0 && c.own_fuzziness != 1))
        return QENT_BAD_COMPONENTS;
    if (c.given_thresholds && (!qent_rules::real_in_range(c.magnitude_threshold) ||
                               !qent_rules::real_in_range(c.centre_threshold)))
        return QENT_BAD_THRESHOLD;
    if (c.own_fuzziness && !qent_rules::real_in_range(c.fuzziness)) return QENT_BAD_FUZZINESS;
    return 0;
}

int pattern_bin_count(const PatternOptions* options) {
    if (!options) return PATTERN_CODES;
    const int points = qent_rules::points_of(*options);
    if (options->sampling == QENT_SAMPLING_SQUARE || options->sampling == QENT_SAMPLING_CIRCLE) {
        if (!qent_rules::points_allowed(points, options->radius, options->sampling))
            return QENT_BAD_POINTS;
    } else if (points < 4 || points > qent_rules::most_points) {
        return QENT_BAD_POINTS;
    }
    if (!qent_rules::mapping_allowed(points, options->mapping)) return QENT_BAD_MAPPING;
    const int layout = options->components.layout;
    if (!qent_rules::layout_known(layout)) return QENT_BAD_COMPONENTS;
    return qent_rules::layout_bins(layout, qent_rules::bin_count(points, options->mapping));
}

int ring_code_distribution(const void* block, const PatternOptions* options, int fuzzification,
                           double* distribution) {
    // An int T is exact as a double, and 2.0 * T is two_t_of(T).
    return ring_code_distribution_real(block, options, fuzzification, distribution);
}

int ring_code_distribution_real(const void* block, const PatternOptions* options, double t,
                                double* distribution) {
    if (!options) options = &tool_patterns;
    const int radius = options->radius;
    const int side = radius >= 1 && radius < (1 << 30) ? 2 * radius + 1 : 0;
    if (const int status = check_pattern_options(options, side, side)) return status;
    // The 256 codes are the eight neighbours' (the mapping aside).
    if (qent_rules::points_of(*options) != 8) return QENT_BAD_POINTS;
    if (!qent_rules::real_in_range(t)) return QENT_BAD_FUZZINESS;
    if (!block || !distribution) return QENT_NULL_POINTER;
    const int type = options->pixel_type;
    auto at = [&](int column, int row) {
        return qent_rules::pixel_value(block, type, static_cast<std::int64_t>(row) * side + column);
    };
    const double centre = at(radius, radius);
    const qent_rules::Diagonal diagonal = qent_rules::diagonal_of(radius);
    const double two_t = qent_rules::two_t_of(t);

    double m0[8], m1[8];
    for (int k = 0; k < 8; ++k) {
        if (options->sampling == QENT_SAMPLING_CIRCLE && qent_rules::diagonal(k)) {
            const int i = diagonal.whole;
            const int sx = qent_rules::dx[k], sy = qent_rules::dy[k];
            const double a = at(radius + sx * i, radius + sy * i);
            const double b = at(radius + sx * (i + 1), radius + sy * i);
            const double c = at(radius + sx * i, radius + sy * (i + 1));
            const double e = at(radius + sx * (i + 1), radius + sy * (i + 1));
            const double v = qent_rules::interpolate(a, b, c, e, diagonal.fraction);
            qent_rules::memberships(v - centre, t, two_t, &m0[k], &m1[k]);
        } else {
            // An exact integer difference for integer pixels: pattern_memberships'.
            const double neighbour =
                at(radius + radius * qent_rules::dx[k], radius + radius * qent_rules::dy[k]);
            qent_rules::memberships(neighbour - centre, t, two_t, &m0[k], &m1[k]);
        }
    }
    for (int c = 0; c < PATTERN_CODES; ++c) {
        double v = 1.0;
        for (int k = 0; k < 8; ++k) v = v * (((c >> k) & 1) ? m1[k] : m0[k]);
        distribution[c] = v;
    }
    return 0;
}

int ring_window_histogram(const void* window, int window_x, int window_y,
                          const PatternOptions* options, int fuzzification, double* histogram) {
    if (window_x < 1 || window_y < 1) return QENT_BAD_WINDOW_SIZE;
    if (!options) options = &tool_patterns;
    // A window smaller than the ring is not refused: it has no interior.
    const int status = check_pattern_options(options, window_x, window_y);
    if (status != 0 && status != QENT_RING_TOO_LARGE) return status;
    if (qent_rules::points_of(*options) != 8) return QENT_BAD_POINTS;
    if (!window || !histogram) return QENT_NULL_POINTER;
    for (int c = 0; c < PATTERN_CODES; ++c) histogram[c] = 0.0;
    if (status == QENT_RING_TOO_LARGE) return 0;

    const int radius = options->radius;
    const int side = 2 * radius + 1;
    const int bytes = qent_rules::pixel_bytes(options->pixel_type);
    const auto cells = static_cast<std::size_t>(side) * side;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[cells * bytes]);
    if (!block) return QENT_NO_MEMORY;
    const auto* pixels = static_cast<const unsigned char*>(window);
    double distribution[PATTERN_CODES];
    for (int c = 0; c < window_x - 2 * radius; ++c) {
        for (int r = 0; r < window_y - 2 * radius; ++r) {
            // The block of interior pixel (c + R, r + R), row by row.
            for (int y = 0; y < side; ++y) {
                const std::size_t from =
                    (static_cast<std::size_t>(r + y) * window_x + c) * bytes;
                for (std::size_t i = 0; i < static_cast<std::size_t>(side) * bytes; ++i)
                    block[static_cast<std::size_t>(y) * side * bytes + i] = pixels[from + i];
            }
            ring_code_distribution(block.get(), options, fuzzification, distribution);
            for (int k = 0; k < PATTERN_CODES; ++k) histogram[k] = histogram[k] + distribution[k];
        }
    }
    return 0;
}

}  // extern "C"
