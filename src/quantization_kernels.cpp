// The three kernels. Each result is defined by its plain element loop; the
// block forms (blocks/) compute the same bits for 8 to 64 elements at a time
// and are used only where the input and output ranges share no byte. The
// library is built freestanding: it calls no function, keeps no data and
// runs nothing at load, so every helper here must inline into its kernel.

#include "quantization_kernels.h"

#include <stddef.h>
#include <stdint.h>

// The block forms of the build's baseline, one header per instruction set.
#include "blocks/select.h"

namespace {

using namespace qk_blocks;
using namespace qk_blocks::isa;

// Ranges compared as plain addresses: the block forms are only used where
// the bytes they write are not also bytes they read. Distances, not ends, so
// that a range reaching the top of a 32-bit address space cannot wrap.
QK_INLINE bool disjoint(const void *a, size_t a_bytes, const void *b, size_t b_bytes) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a);
  const uintptr_t y = reinterpret_cast<uintptr_t>(b);
  return x <= y ? y - x >= a_bytes : x - y >= b_bytes;
}

// ---- Rows ------------------------------------------------------------------
//
// Each row (each call, for packing) goes in blocks where its ranges are
// disjoint and one element at a time otherwise. With streaming stores the
// element loop first carries the output to a kStreamAlignment boundary, so
// that every streaming store is aligned; what follows the last block is
// written with ordinary stores, so a row's last line may be partly streamed.

// Outputs of at least this many bytes are written with streaming stores:
// they would not stay in the caches anyway, and skipping the reads of the
// output lines is most of what is left to gain there. Smaller outputs keep
// ordinary stores, so a host that reads them next finds them in cache.
#ifndef QK_STREAMING_MIN_BYTES
#define QK_STREAMING_MIN_BYTES (16u << 20)
#endif
constexpr size_t kStreamingMinBytes = QK_STREAMING_MIN_BYTES;

// Whether a call writing `bytes` at `out`, in steps of `step_bytes`, streams:
// only if the steps can reach kStreamAlignment.
QK_INLINE bool streams(const void *out, size_t bytes, size_t step_bytes) {
  return kStreamingStores && bytes >= kStreamingMinBytes &&
         reinterpret_cast<uintptr_t>(out) % step_bytes == 0;
}

// Steps of `step_bytes` from `out` to the next kStreamAlignment boundary, at
// most `limit`.
QK_INLINE size_t steps_to_alignment(const void *out, size_t step_bytes, size_t limit) {
  const size_t past = reinterpret_cast<uintptr_t>(out) % kStreamAlignment;
  const size_t steps = (kStreamAlignment - past) % kStreamAlignment / step_bytes;
  return steps < limit ? steps : limit;
}

QK_INLINE void pack_elements(const int8_t *weight, int8_t *out, size_t from, size_t to) {
  for (size_t k = from; k < to; ++k) out[k] = pack_pair(weight[2 * k], weight[2 * k + 1]);
}

QK_INLINE void convert_int8_elements(const int8_t *codes, const float *scale, float *floats,
                                     size_t from, size_t to) {
  for (size_t j = from; j < to; ++j) floats[j] = static_cast<float>(codes[j]) * *scale;
}

QK_INLINE void convert_int4_elements(const int8_t *packed, const float *scale, float *floats,
                                     size_t from, size_t to) {
  for (size_t j = from; j < to; ++j) {
    floats[2 * j] = static_cast<float>(high_code(packed[j])) * *scale;
    floats[2 * j + 1] = static_cast<float>(low_code(packed[j])) * *scale;
  }
}

// The three kernels' bodies, once with streaming stores and once without;
// the streaming one ends with the fence that orders its stores.

template <bool Streaming>
QK_INLINE void pack(const int8_t *weight, int8_t *out, size_t pairs) {
  size_t k = 0;
  // Overlapping ranges go by elements. The blocks would be exact with `out`
  // at or below `weight` too (each loads its input before it stores, below
  // what later blocks read), but `out` above `weight` inside the input has no
  // fixed result, and one ascending loop keeps every overlap to the element
  // definition's order.
  if (pairs >= 16 && disjoint(out, pairs, weight, 2 * pairs)) {
    if constexpr (Streaming) {
      k = steps_to_alignment(out, 1, pairs);
      pack_elements(weight, out, 0, k);
    }
    for (; k + kWidePackPairs <= pairs; k += kWidePackPairs) {
      pack_int4<kWidePackPairs, Streaming>(weight + 2 * k, out + k);
    }
    for (; k + 16 <= pairs; k += 16) pack_int4<16, Streaming>(weight + 2 * k, out + k);
  }
  pack_elements(weight, out, k, pairs);
  if constexpr (Streaming) store_fence();
}

template <bool Streaming>
QK_INLINE void convert_int8(const int8_t *weight, const float *scale_list, float *out,
                            size_t rows, size_t cols) {
  for (size_t i = 0; i < rows; ++i) {
    const int8_t *codes = weight + i * cols;
    const float *scale = scale_list + i;
    float *floats = out + i * cols;
    size_t j = 0;
    if (cols >= 8 && disjoint(floats, cols * sizeof(float), codes, cols) &&
        disjoint(floats, cols * sizeof(float), scale, sizeof(float))) {
      if constexpr (Streaming) {
        j = steps_to_alignment(floats, sizeof(float), cols);
        convert_int8_elements(codes, scale, floats, 0, j);
      }
      const ScaleVector broadcast_scale = broadcast(*scale);
      for (; j + 16 <= cols; j += 16) {
        convert_int8x16<Streaming>(codes + j, floats + j, broadcast_scale);
      }
      if (j + 8 <= cols) {
        // Half a line, finished by the elements after it: ordinary stores.
        convert_int8x8(codes + j, floats + j, broadcast_scale);
        j += 8;
      }
    }
    convert_int8_elements(codes, scale, floats, j, cols);
  }
  if constexpr (Streaming) store_fence();
}

template <bool Streaming>
QK_INLINE void convert_int4(const int8_t *weight, const float *scale_list, float *out,
                            size_t rows, size_t cols) {
  for (size_t i = 0; i < rows; ++i) {
    const int8_t *packed = weight + i * cols;
    const float *scale = scale_list + i;
    float *floats = out + 2 * i * cols;
    size_t j = 0;
    if (cols >= 16 && disjoint(floats, 2 * cols * sizeof(float), packed, cols) &&
        disjoint(floats, 2 * cols * sizeof(float), scale, sizeof(float))) {
      if constexpr (Streaming) {
        j = steps_to_alignment(floats, 2 * sizeof(float), cols);
        convert_int4_elements(packed, scale, floats, 0, j);
      }
      const ScaleVector broadcast_scale = broadcast(*scale);
      for (; j + kWideInt4Bytes <= cols; j += kWideInt4Bytes) {
        convert_int4_block<kWideInt4Bytes, Streaming>(packed + j, floats + 2 * j,
                                                      broadcast_scale);
      }
      for (; j + 16 <= cols; j += 16) {
        convert_int4_block<16, Streaming>(packed + j, floats + 2 * j, broadcast_scale);
      }
    }
    convert_int4_elements(packed, scale, floats, j, cols);
  }
  if constexpr (Streaming) store_fence();
}

}  // namespace

// ---- Kernels -----------------------------------------------------------------
//
// Sizes are widened to size_t before any product, so no offset wraps even for
// matrices past the 32-bit limits callers are asked to keep.

extern "C" QUANTIZATION_KERNELS_API void compress_int4_weight(const int8_t *weight, int8_t *out,
                                                              int32_t n, int32_t m) {
  const int64_t count = static_cast<int64_t>(n) * m;
  if (count <= 0) return;
  const size_t pairs = static_cast<size_t>(count);
  if (streams(out, pairs, 1)) {
    pack<true>(weight, out, pairs);
  } else {
    pack<false>(weight, out, pairs);
  }
}

extern "C" QUANTIZATION_KERNELS_API void extract_int8_weight_to_float(const int8_t *weight,
                                                                      const float *scale_list,
                                                                      float *out, int32_t n,
                                                                      int32_t m) {
  if (n <= 0 || m <= 0) return;
  const size_t rows = static_cast<size_t>(n);
  const size_t cols = static_cast<size_t>(m);
  if (streams(out, rows * cols * sizeof(float), sizeof(float))) {
    convert_int8<true>(weight, scale_list, out, rows, cols);
  } else {
    convert_int8<false>(weight, scale_list, out, rows, cols);
  }
}

extern "C" QUANTIZATION_KERNELS_API void extract_int4_weight_to_float(const int8_t *weight,
                                                                      const float *scale_list,
                                                                      float *out, int32_t n,
                                                                      int32_t m) {
  if (n <= 0 || m <= 0) return;
  const size_t rows = static_cast<size_t>(n);
  const size_t cols = static_cast<size_t>(m);
  if (streams(out, 2 * rows * cols * sizeof(float), 2 * sizeof(float))) {
    convert_int4<true>(weight, scale_list, out, rows, cols);
  } else {
    convert_int4<false>(weight, scale_list, out, rows, cols);
  }
}

#if defined(_WIN32)
// The Windows loader calls a DLL's entry routine when a process or thread
// attaches or detaches. There is nothing to set up or release, so every
// notice succeeds (TRUE). Linked as the entry point in place of a C runtime.
extern "C" int __stdcall DllMainCRTStartup(void *, unsigned long, void *) { return 1; }
#endif

#if defined(_MSC_VER)
// MSVC-style compilers make every object that does floating-point arithmetic
// refer to _fltused, which the C runtime would define; its value is unused.
extern "C" const int _fltused = 0;
#endif
