/*
 * quantization_kernels_linear: the quantized linear layer for C and C++
 * hosts, out = x @ W.T (+ bias), W being int8 codes or packed int4 codes
 * (the layouts of quantization_kernels.h) times one float scale per row.
 *
 * Two ways compute a call, chosen by its batch (the rows of x):
 *   - for the fused batches (qk_linear_fused_batches: as measured for the
 *     build's block forms, docs/speed.md; every batch without a BLAS),
 *     fused row kernels multiply straight from the codes, each code read
 *     once for every row of x. Each output element is one sum in a fixed
 *     order of the build's block forms, the same bits for every thread
 *     count and batch split:
 *       L lanes (16; 8 for AVX2), each taking its columns in ascending j:
 *       int8 column j in lane j % L, int4 column j in lane (j % 2L) / 2 (a
 *       byte's high code, then its low one); each product code * x added
 *       in one fused multiply-add (AVX2, AVX-512, Advanced SIMD) or
 *       rounded and then added (SSE2, portable builds), the last block
 *       padded with +0.0f; the lanes folded in halves (lane l + lane
 *       l + w/2 for w = L, ..., 2); the sum times the row's scale, then
 *       + bias.
 *   - for the other batches, with a BLAS that the host gave
 *     (qk_linear_use_blas32/64), tiles of weight rows are converted into
 *     float scratch and multiplied by the BLAS's sgemm (sgemv for one row
 *     of x). Tiles start at the same rows whatever the thread count, so the
 *     bits are those of the BLAS for that shape.
 *
 * Every operation rounds under the calling thread's floating-point settings
 * (rounding mode, flush-to-zero), which the layer's worker threads take for
 * the call and which no function changes.
 *
 * Threads: a call runs on the calling thread and up to threads - 1 worker
 * threads that the library starts when first needed and keeps (0: one per
 * core). Calls from several host threads at once are safe; while one call
 * has the workers, the others run on their calling threads. A child forked
 * from the process, even while other threads are inside a call, starts
 * workers of its own. The exception flags that the workers' arithmetic
 * raises are raised on the calling thread (set, never trapped) before the
 * call returns, so they are those of one thread doing all the work. Once
 * loaded the library stays loaded until the process ends (dlclose and
 * FreeLibrary leave it), as its workers run its code.
 *
 * Arguments are checked before anything is written: a call that returns
 * anything but QK_LINEAR_OK has written nothing.
 */
#ifndef QUANTIZATION_KERNELS_LINEAR_H
#define QUANTIZATION_KERNELS_LINEAR_H

#include <stdint.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(QUANTIZATION_KERNELS_LINEAR_BUILD)
#    define QUANTIZATION_KERNELS_LINEAR_API __declspec(dllexport)
#  else
#    define QUANTIZATION_KERNELS_LINEAR_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define QUANTIZATION_KERNELS_LINEAR_API __attribute__((visibility("default")))
#else
#  define QUANTIZATION_KERNELS_LINEAR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What a call did; qk_linear_status_message says it in words. */
typedef enum qk_linear_status {
  QK_LINEAR_OK = 0,
  QK_LINEAR_INVALID_BITS = 1,    /* bits is neither 4 nor 8 */
  QK_LINEAR_INVALID_SIZE = 2,    /* a negative size, or an odd k for int4 */
  QK_LINEAR_NULL_POINTER = 3,    /* a null buffer that the sizes say is not empty */
  QK_LINEAR_OVERLAP = 4,         /* out shares a byte with an input */
  QK_LINEAR_INVALID_THREADS = 5, /* a negative thread count */
  QK_LINEAR_TOO_LARGE = 6,       /* a buffer's byte count beyond int64_t or the address space */
  QK_LINEAR_OUT_OF_MEMORY = 7,   /* the calling thread's scratch could not be allocated */
  QK_LINEAR_INVALID_BLAS = 8     /* one of the two BLAS functions null, not both */
} qk_linear_status;

/* The version of the library a host was compiled against is its header's;
 * the one it runs on, qk_linear_version(): MAJOR * 10000 + MINOR * 100 +
 * PATCH, compared as in qk_linear_version() >= QK_LINEAR_VERSION(0, 4, 0). */
#define QK_LINEAR_VERSION(major, minor, patch) ((major) * 10000 + (minor) * 100 + (patch))
QUANTIZATION_KERNELS_LINEAR_API int qk_linear_version(void);

/* A sentence for `status` (static storage; any value, unknown ones too). */
QUANTIZATION_KERNELS_LINEAR_API const char *qk_linear_status_message(qk_linear_status status);

/*
 * out[r*n + i] = scale_list[i] * sum_j code(i, j) * x[r*k + j] (+ bias[i])
 * for r < batch, i < n, j < k, in the order stated above.
 *   x           batch rows of k floats
 *   weight      n rows of k bytes (bits 8) or k / 2 bytes (bits 4, k even)
 *   scale_list  n floats
 *   bias        n floats, or NULL for none
 *   out         batch rows of n floats, sharing no byte with the inputs
 * Pointers may be NULL only where their buffer is empty. With k = 0 every
 * sum is +0.0f (out is the bias, or zeros). threads: at most that many
 * threads, 0 for one per core.
 */
QUANTIZATION_KERNELS_LINEAR_API qk_linear_status qk_linear(
    const float *x, const int8_t *weight, const float *scale_list, const float *bias,
    float *out, int64_t batch, int64_t n, int64_t k, int bits, int64_t threads);

/*
 * qk_linear with x rounded to int8 first, for every batch on the fused
 * kernels (never the BLAS), with qk_linear's arguments, checks and threads.
 * Each row of x is taken in blocks of 32 columns (the last one shorter
 * where k is not a multiple of 32), each with the float scale
 * s = max |x| / 127 and codes c(j) = x[j] / s rounded to the nearest
 * integer, ties away from zero, within -127..127 (codes 0 where s is not
 * finite or compares equal to 0: all zeros, or subnormal with denormals
 * counted as zero). Then
 *   out[r*n + i] = scale_list[i] * sum over blocks b of
 *                  s(r, b) * sum_{j in b} code(i, j) * c(r, j)  (+ bias[i])
 * with the integer sums exact and the float steps in a fixed order, the
 * variant's, the same bits for every thread count and batch split: each
 * block's P partial sums (P consecutive runs of 32 / P columns) times
 * s(r, b), partial p of block b into lane (b * P + p) % L, in ascending b;
 * the lanes folded in halves (lane l + lane l + w/2 for w = L, ..., 2),
 * times the row's scale, then + bias. The SSE2 and NEON baselines: P = 1,
 * L = 8, each product and sum rounded once; x86-64-v3: P = 1 (int8) or 4
 * (int4), L = 8; x86-64-v4: P = 8 (int8) or 4 (int4), L = 16; both with
 * fused multiply-adds (src/linear_rows_int8_activations.h).
 * The divisions of s and c round under the caller's settings, like every
 * float step. A NaN or an infinity in a block of x makes its s NaN or
 * infinite, and every output of that row of x NaN. With k = 0 the result is
 * qk_linear's. QK_LINEAR_OUT_OF_MEMORY: the calling thread's scratch for
 * the codes of x could not be allocated.
 */
QUANTIZATION_KERNELS_LINEAR_API qk_linear_status qk_linear_int8_activations(
    const float *x, const int8_t *weight, const float *scale_list, const float *bias,
    float *out, int64_t batch, int64_t n, int64_t k, int bits, int64_t threads);

/* 1 if a call of these sizes would take the tiles and the BLAS, else 0 (for
 * sizes that qk_linear refuses too), as the BLAS and fused batches stand
 * now: for a host that holds its BLAS to one thread during such calls. */
QUANTIZATION_KERNELS_LINEAR_API int qk_linear_uses_blas(int64_t batch, int64_t n, int64_t k,
                                                        int bits);

/* The CBLAS products the tile path calls: cblas_sgemm and cblas_sgemv of a
 * BLAS with 32-bit or with 64-bit integers (CblasRowMajor = 101,
 * CblasNoTrans = 111, CblasTrans = 112 are passed as ints). */
typedef void (*qk_linear_sgemm32)(int order, int transpose_a, int transpose_b, int32_t m,
                                  int32_t n, int32_t k, float alpha, const float *a,
                                  int32_t lda, const float *b, int32_t ldb, float beta,
                                  float *c, int32_t ldc);
typedef void (*qk_linear_sgemv32)(int order, int transpose, int32_t m, int32_t n, float alpha,
                                  const float *a, int32_t lda, const float *x, int32_t incx,
                                  float beta, float *y, int32_t incy);
typedef void (*qk_linear_sgemm64)(int order, int transpose_a, int transpose_b, int64_t m,
                                  int64_t n, int64_t k, float alpha, const float *a,
                                  int64_t lda, const float *b, int64_t ldb, float beta,
                                  float *c, int64_t ldc);
typedef void (*qk_linear_sgemv64)(int order, int transpose, int64_t m, int64_t n, float alpha,
                                  const float *a, int64_t lda, const float *x, int64_t incx,
                                  float beta, float *y, int64_t incy);

/*
 * The BLAS for batches outside the fused ones, replacing any given before;
 * both NULL for none (every batch then takes the fused kernels). Each tile
 * is one BLAS call from one of the layer's threads: hold the BLAS to one
 * thread of its own while the layer runs. A layer whose sizes exceed the
 * BLAS's integers takes the fused kernels. Calls running meanwhile finish
 * with the BLAS they started with.
 */
QUANTIZATION_KERNELS_LINEAR_API qk_linear_status qk_linear_use_blas32(qk_linear_sgemm32 sgemm,
                                                                     qk_linear_sgemv32 sgemv);
QUANTIZATION_KERNELS_LINEAR_API qk_linear_status qk_linear_use_blas64(qk_linear_sgemm64 sgemm,
                                                                     qk_linear_sgemv64 sgemv);

/* ---- Experimental ---------------------------------------------------------
 * Tuning and benchmark calls: their names, arguments and meaning may change
 * in any release, a minor one too. */

/* The batches that take the fused kernels for `bits` (4 or 8) while a BLAS
 * is given: *smallest to *largest, none where smallest > largest. Measured
 * for the build's block forms against a BLAS's tiles; a host may measure
 * its own (`python3 -m quantization_kernels bench crossover`). */
QUANTIZATION_KERNELS_LINEAR_API qk_linear_status qk_linear_fused_batches(int bits,
                                                                        int64_t *smallest,
                                                                        int64_t *largest);

/* Sets those batches for `bits` (both 0 or more; for all calls that start
 * afterwards). */
QUANTIZATION_KERNELS_LINEAR_API qk_linear_status qk_linear_set_fused_batches(int bits,
                                                                            int64_t smallest,
                                                                            int64_t largest);

/*
 * Reads `bytes` bytes at `data` once, in blocks shared by the calling
 * thread and up to threads - 1 workers (0: one per core), with the widest
 * vector loads of the build: the read speed that bounds the layer, for
 * benchmarks. Returns a value folded from the data so that no read can be
 * left out; 0 for a null `data`, no bytes or a negative thread count.
 */
QUANTIZATION_KERNELS_LINEAR_API uint64_t qk_linear_read(const void *data, int64_t bytes,
                                                       int64_t threads);

#ifdef __cplusplus
}
#endif

#endif /* QUANTIZATION_KERNELS_LINEAR_H */
