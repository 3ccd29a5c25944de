// Raster toolkit: headerless RAW raster files, rectangle copies between
// rasters and packed blocks, byte and double conversions, console dumps, and
// the one fixed six-decimal number writer that every "%f" of the system uses.
//
// A raster is row-major with x-size values per row and y-size rows; pixel
// (x, y) is at index y * x-size + x.  A rectangle (column offset, row offset,
// width, height) fits a raster when column offset + width <= x-size and
// row offset + height <= y-size; its block is its packed copy.  Every buffer
// belongs to the caller.  Statuses: 0 for success, negative for a failure.
#ifndef QENT_RASTER_H
#define QENT_RASTER_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- RAW files and byte rectangles ----------------------------------------

// Reads up to x_size * y_size bytes from the start of the file at `path` into
// `raster`, as one sequential read (pipes work).  Returns 0 once the file has
// been opened, whatever the read yields: a short file fills only the leading
// part of the buffer and leaves the rest as it was.  Returns -1 when the file
// cannot be opened (buffer untouched) and -2 for a negative x_size or y_size
// (nothing opened or read).
int read_raw(const char* path, uint8_t* raster, int x_size, int y_size);

// As read_raw, and stores in *bytes_read how many bytes were actually read
// (0 when the file could not be opened).
int read_raw_counted(const char* path, uint8_t* raster, int x_size, int y_size,
                     int64_t* bytes_read);

// Writes the first x_size * y_size bytes of `raster` to the file at `path`,
// created or truncated, in binary mode.  Returns 0 once the file has been
// opened (write errors are not examined), -1 when it cannot be opened, -2 for
// a negative size (nothing opened).
int write_raw(const char* path, const uint8_t* raster, int x_size, int y_size);

// The bounds test every rectangle copy shares: 1 when no size, offset,
// width or height is negative, col_off + width <= x_size and
// row_off + height <= y_size (sums in 64 bits, so nothing wraps).
int rect_fits(int x_size, int y_size, int col_off, int row_off, int width, int height);

// Copies the rectangle (col_off, row_off, width, height) of a source raster of
// x_size by y_size bytes into the packed block `block` (width * height bytes).
// Returns 0, or -1 (block untouched) when the rectangle does not fit or any
// size, offset, width or height is negative.
int extract_rect_u8(const uint8_t* raster, uint8_t* block, int x_size, int y_size,
                    int col_off, int row_off, int width, int height);

// dst[i] = src[i] as an exact double, for i < count.  A count of 0 or less
// writes nothing.  Always returns 0.
int u8_to_f64(const uint8_t* src, double* dst, int count);

// ---- Fixed six-decimal numbers ("%f") --------------------------------------

// Room for the longest text format_f64 writes, the terminating NUL included
// (a sign, 309 integer digits, the point and six decimals).
enum { F64_TEXT_SIZE = 328 };

// Writes `value` in fixed notation with six decimals into `out` (at least
// F64_TEXT_SIZE bytes), NUL-terminated, and returns the length.  The value is
// rounded to the nearest six-decimal number and a value exactly halfway
// between two of them is rounded away from zero (0.0078125 gives "0.007813").
// Negative values keep their sign even when they round to zero ("-0.000000"),
// and infinities and NaN print as the C library prints them under "%f".
int format_f64(double value, char* out);

// format_f64 onto a stream; returns 0, or -1 when the stream reports an error.
int fprint_f64(FILE* file, double value);

// ---- Double rasters and dumps ----------------------------------------------

// Copies the rectangle (col_off, row_off, width, height) of a double raster of
// x_size by y_size values into the packed block `block` (width * height
// doubles).  Every value is moved as its 8-byte pattern, so NaN payloads and
// signed zeros arrive unchanged.  `raster` and `block` must not overlap.
// Returns 0, or -1 (block untouched) when the rectangle does not fit or any
// offset, width or height is negative.
int extract_rect_f64(const double* raster, double* block, int x_size, int y_size,
                     int col_off, int row_off, int width, int height);

// The reverse of extract_rect_f64: copies the packed block `block` (width *
// height doubles) into the rectangle (col_off, row_off, width, height) of a
// double raster of x_size by y_size values, bit for bit.  Elements outside
// the rectangle are left alone.  `block` and `raster` must not overlap.
// Returns 0, or -1 (raster untouched) when the rectangle does not fit or any
// offset, width or height is negative.
int insert_rect_f64(const double* block, double* raster, int x_size, int y_size,
                    int col_off, int row_off, int width, int height);

// dst[i] = the low 8 bits of src[i] truncated toward zero to a signed 64-bit
// integer, for i < count (no clamping: 256.0 gives 0, -1.0 gives 255).  A
// value whose truncation lies outside the signed 64-bit range, an infinity
// and NaN give 0.  A count of 0 or less writes nothing.  Always returns 0.
int f64_to_u8(const double* src, uint8_t* dst, int count);

// dst[i] = src[i] for i = 0, 1, ..., count - 1, one byte at a time in this
// order, so overlapping ranges give the result of that forward copy.  A count
// of 0 or less copies nothing.  Always returns 0.
int copy_u8(const uint8_t* src, uint8_t* dst, int count);

// Sets element (x, y) of a double raster of x_size by y_size values to the
// exact double of x * y: row 0 and column 0 are zeros.  Always returns 0.
int fill_product_pattern_f64(double* raster, int x_size, int y_size);

// Prints a double raster on standard output, row by row: each value in fixed
// notation with six decimals (format_f64) followed by one space, and "\n"
// after each row.  x_size 0 prints y_size empty lines.  Output errors are not
// examined.  Always returns 0.
int print_f64_matrix(const double* raster, int x_size, int y_size);

// As print_f64_matrix for a byte raster, each byte as its unsigned decimal
// value (0 to 255) followed by one space.  Always returns 0.
int print_u8_matrix(const uint8_t* raster, int x_size, int y_size);

#ifdef __cplusplus
}
#endif

#endif
