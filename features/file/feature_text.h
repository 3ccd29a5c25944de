// Internals of the feature file's text (format.cpp), so that the tests can
// pit the forms of the line writer against each other.  Not part of the
// public interface: writers use feature_file.h.
#ifndef QENT_FEATURE_TEXT_H
#define QENT_FEATURE_TEXT_H

#include "../engine/engine_internal.h"
#include "feature_file.h"

namespace qent_file {

// format_feature_value: values from +0.0 up to 2^52 take a short exact path,
// everything else goes to format_f64.
int format_value(double value, char* out);

// feature_value_six_decimals.
double six_decimals(double value);

// feature_values_six_decimals in the form of `lanes` values at a time: 1 the
// scalar loop, 4 on AVX2, 8 on AVX-512F; a form this build or processor
// lacks (six_decimals_form_available false) runs the scalar loop.  Every
// form gives the same bits.
bool six_decimals_form_available(int lanes);
void six_decimals_many(const double* values, double* out, long long count, int lanes);
// The widest available form, which feature_values_six_decimals runs.
int six_decimals_best_lanes();

// The 256 values of a histogram, each as format_value writes it followed by
// a space; returns the length.  `lanes` names the form: 1 the scalar one,
// 4 values at a time on AVX2, 8 on AVX-512F; a form this build or processor
// lacks (line_form_available false) runs the scalar one.  Every form writes
// the same text.
bool line_form_available(int lanes);
int format_values(const double* values, char* out, int lanes);
// The widest available form, which format_feature_line runs.
int line_best_lanes();

}  // namespace qent_file

#endif
