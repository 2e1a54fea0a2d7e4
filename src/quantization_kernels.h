/*
 * quantization_kernels: CPU kernels for weight matrices stored as int8 or
 * int4 codes with one float scale per row.
 *
 * Layouts (all dense, row-major, rows back to back):
 *   int8 matrix           n rows of m signed bytes.
 *   unpacked int4 matrix  n rows of 2m bytes, one code per byte; only the
 *                         low four bits count (two's complement, -8..7).
 *   packed int4 matrix    n rows of m bytes; byte j of a row holds code 2j
 *                         in bits 7..4 and code 2j+1 in bits 3..0.
 *   scale list            n floats, entry i applies to row i.
 *   float matrix          the codes times their row's scale, in the order
 *                         of the int8 or unpacked int4 matrix.
 *
 * Every float written is one IEEE 754 single-precision product of the code
 * and its row's scale, rounded once under the caller's floating-point
 * settings (rounding mode, flush-to-zero), which no function reads or
 * changes. Results are bit-identical on every path and every build.
 *
 * The functions keep no state, allocate nothing, report nothing and may be
 * called from any number of threads at once, as long as no call's output
 * shares a byte with a buffer another running call reads or writes.
 * Buffers need no alignment beyond their element type. Nothing outside the
 * ranges stated below is read or written, and an output's previous
 * contents are never read.
 */
#ifndef QUANTIZATION_KERNELS_H
#define QUANTIZATION_KERNELS_H

#include <stdint.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(QUANTIZATION_KERNELS_BUILD)
#    define QUANTIZATION_KERNELS_API __declspec(dllexport)
#  else
#    define QUANTIZATION_KERNELS_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define QUANTIZATION_KERNELS_API __attribute__((visibility("default")))
#else
#  define QUANTIZATION_KERNELS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Packs an unpacked int4 matrix (2*n*m bytes at `weight`) into a packed
 * int4 matrix (n*m bytes at `out`), with the bytes taken as unsigned:
 *   out[k] = ((uint8_t)weight[2k] << 4 | (uint8_t)weight[2k+1] & 0x0F) & 0xFF.
 * Rows play no part: the T = n*m pairs are packed as one flat run. Does
 * nothing when T <= 0, so exactly one negative size is a no-op and two
 * negative sizes pack like their magnitudes.
 * Callers keep n*m <= 2^31 - 1. Beyond that, T formed in 32 bits would wrap
 * (65536 x 65536, an 8 GiB input, would pack nothing); this library packs
 * the true product of n and m, as many pairs as the sizes say.
 * `out` may equal `weight` (packing in place) or start below it; bytes T to
 * 2T-1 of an in-place buffer keep their input. If `out` starts inside the
 * input above `weight`, the bytes written are unspecified (still only T).
 */
QUANTIZATION_KERNELS_API void compress_int4_weight(const int8_t *weight,
                                                   int8_t *out, int32_t n,
                                                   int32_t m);

/*
 * Converts an int8 matrix (n*m bytes at `weight`) with its scale list
 * (n floats) into a float matrix (n*m floats at `out`):
 *   out[i*m + j] = (float)weight[i*m + j] * scale_list[i].
 * Does nothing when n <= 0 or m <= 0. Callers keep n*m <= 2^31 - 1; this
 * library still converts larger products completely. If `out` overlaps
 * `weight` or `scale_list`, the floats are unspecified (still only n*m
 * written).
 */
QUANTIZATION_KERNELS_API void extract_int8_weight_to_float(
    const int8_t *weight, const float *scale_list, float *out, int32_t n,
    int32_t m);

/*
 * Converts a packed int4 matrix (n*m bytes at `weight`) with its scale list
 * (n floats) into a float matrix (2*n*m floats at `out`):
 *   out[2k]   = (float)(weight[k] >> 4)             * scale_list[k / m],
 *   out[2k+1] = (float)(((weight[k] & 15) ^ 8) - 8) * scale_list[k / m].
 * Does nothing when n <= 0 or m <= 0. n*m may exceed 2^31 - 1. If `out`
 * overlaps `weight` or `scale_list`, the floats are unspecified (still only
 * 2*n*m written).
 */
QUANTIZATION_KERNELS_API void extract_int4_weight_to_float(
    const int8_t *weight, const float *scale_list, float *out, int32_t n,
    int32_t m);

#ifdef __cplusplus
}
#endif

#endif /* QUANTIZATION_KERNELS_H */
