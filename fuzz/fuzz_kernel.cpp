// Fuzzes one kernel, chosen when this file is compiled (QK_FUZZ_KERNEL names
// a Kernel), against its plain reference loop. The input chooses the sizes,
// the placement and misalignment of every buffer, the scales, the codes, the
// old contents of the output and the floating-point settings. Every buffer is
// exactly as large as the call may touch and lies in a mapping of its own
// between guard pages, with the spare bytes around it poisoned for
// AddressSanitizer. Wherever the result is fixed it must equal the reference
// bit for bit; everywhere, nothing outside the output may change.
//
// Input, little-endian, missing bytes read as zero:
//   int32 n, int32 m        folded to at most kMaxCodes codes when the size
//                           test passes, kept as they are when it fails
//   u8 settings             bits 0-1 rounding mode, bit 2 flush-to-zero,
//                           bit 3 denormals-are-zero
//   u8 fill                 the output's old contents
//   u8 placement            0 separate buffers; 1 out shares a mapping with
//                           weight; 2 (extraction) out shares one with scales
//   int16 delta             where the shared buffer starts relative to out
//   u8 x3                   weight, scales, out (separate placement): bits
//                           0-3 misalignment, bit 4 flush against the guard
//                           page after the buffer
//   per scale               u8 index into kSpecialScaleBits, or beyond it the
//                           next 4 bytes as the float
//   rest                    the codes, repeated to fill the weight

#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <cfenv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "buffers.h"
#include "fuzz_input.h"
#include "quantization_kernels.h"
#include "reference.h"

namespace {

constexpr Kernel kKernel = Kernel::QK_FUZZ_KERNEL;
constexpr bool kPacking = kKernel == Kernel::compress_int4;
constexpr size_t kOutAlign = kPacking ? 1 : sizeof(float);
constexpr int32_t kMaxCodes = 4096;

constexpr KernelSet kLibrary = {compress_int4_weight, extract_int8_weight_to_float,
                                extract_int4_weight_to_float};

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s: %s\n", kernel_name(kKernel).c_str(), what);
  std::abort();
}

bool size_test_passes(int32_t n, int32_t m) {
  if (!kPacking) return n > 0 && m > 0;
  const int64_t product = int64_t{n} * m;
  return product > 0 || product < std::numeric_limits<int32_t>::min();
}

// Sizes that touch memory are folded, keeping their signs, so that the call
// stays small; the sizes of a failing size test, however large, are kept.
void fold_sizes(int32_t &n, int32_t &m) {
  if (!size_test_passes(n, m)) return;
  n %= 65;
  if (n != 0) m %= kMaxCodes / std::abs(n) + 1;
}

struct FloatSettings {
  int rounding;
  unsigned flush;  // MXCSR flush-to-zero and denormals-are-zero bits
};

#if defined(__SSE2__)
constexpr unsigned kFlushBits = 0x8040;
unsigned flush_control() { return _mm_getcsr() & kFlushBits; }
void set_flush_control(unsigned bits) { _mm_setcsr((_mm_getcsr() & ~kFlushBits) | bits); }
#else
unsigned flush_control() { return 0; }
void set_flush_control(unsigned) {}
#endif

FloatSettings settings_from(uint8_t byte) {
  static const int kModes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  const unsigned flush = (byte & 4 ? 0x8000u : 0u) | (byte & 8 ? 0x0040u : 0u);
  return {kModes[byte & 3], flush};
}

// Runs `kernel` of `set` under `settings` and restores the defaults; fails
// if the call changed the settings.
void run_under(const FloatSettings &settings, const KernelSet &set, const int8_t *weight,
               const float *scales, void *out, int32_t n, int32_t m) {
  std::fesetround(settings.rounding);
  set_flush_control(settings.flush);
  run_kernel(set, kKernel, weight, scales, out, n, m);
  const bool unchanged =
      std::fegetround() == settings.rounding && flush_control() == settings.flush;
  std::fesetround(FE_TONEAREST);
  set_flush_control(0);
  if (!unchanged) fail("the call changed the floating-point settings");
}

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// `span` bytes in a mapping of their own between guard pages. `choice` is a
// misalignment byte of the input: the span's byte `anchor` lies bits 0-3
// (rounded down to its alignment `align`) past a 16-byte boundary, as near
// the start of the mapping as that allows; or, with bit 4, the span ends as
// near the guard page after it as `align` allows. The mapping's bytes outside
// the span are poisoned (ASan tracks 8-byte granules, so up to 7 bytes right
// before a misaligned span stay open).
class Region {
 public:
  Region(size_t span, size_t anchor, size_t align, uint8_t choice)
      : span_(span),
        guarded_(span + 15, choice & 16 ? Flush::end : Flush::start),
        page_begin_(guarded_.data() - reinterpret_cast<uintptr_t>(guarded_.data()) % page_size()),
        page_bytes_((span + 15 + page_size() - 1) / page_size() * page_size()) {
    const size_t misalignment = (choice & 15) & ~(align - 1);
    if (choice & 16) {
      unsigned char *end = guarded_.data() + span + 15;
      const size_t past = (reinterpret_cast<uintptr_t>(end) - span + anchor) % align;
      base_ = end - span - past;
    } else {
      base_ = guarded_.data() + (misalignment - anchor % 16 + 16) % 16;
    }
    ASAN_POISON_MEMORY_REGION(page_begin_, page_bytes_);
    ASAN_UNPOISON_MEMORY_REGION(base_, span_);
  }
  ~Region() { ASAN_UNPOISON_MEMORY_REGION(page_begin_, page_bytes_); }
  Region(const Region &) = delete;
  Region &operator=(const Region &) = delete;

  unsigned char *at(size_t offset) const { return base_ + offset; }
  std::vector<unsigned char> snapshot() const { return {base_, base_ + span_}; }

  // Fails if a byte of the span outside the output changed.
  void check_unchanged(const std::vector<unsigned char> &before, const unsigned char *out,
                       size_t out_bytes) const {
    for (size_t k = 0; k < span_; ++k) {
      const bool in_out = base_ + k >= out && base_ + k < out + out_bytes;
      if (!in_out && base_[k] != before[k]) fail("a byte outside the output changed");
    }
  }

 private:
  size_t span_;
  GuardedBuffer guarded_;
  unsigned char *page_begin_;
  size_t page_bytes_;
  unsigned char *base_;
};

// Maps a raw delta onto the starts of `other` (of `other_bytes`, in steps of
// `unit`) from one unit before out to one unit past its end: overlapping
// out, touching it on either side, or one unit apart. Zero stays zero.
int64_t shared_delta(int16_t raw, size_t other_bytes, size_t out_bytes, size_t unit) {
  if (raw == 0) return 0;
  const int64_t lowest = -static_cast<int64_t>(other_bytes + unit);
  const int64_t steps = static_cast<int64_t>((other_bytes + out_bytes) / unit + 3);
  return lowest + (raw % steps + steps) % steps * static_cast<int64_t>(unit);
}

// Distances, not ends, so that no sum of an address and a length can wrap.
bool overlap(const void *a, size_t a_bytes, const void *b, size_t b_bytes) {
  const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return a_bytes != 0 && b_bytes != 0 && (x <= y ? y - x < a_bytes : x - y < b_bytes);
}

// The reference fixes the result unless out starts inside the unpacked input
// above weight (packing) or shares a byte with an input (extraction).
bool result_is_fixed(const void *weight, const void *scales, const void *out,
                     const Extents &size) {
  if (kPacking) {
    const auto w = reinterpret_cast<uintptr_t>(weight), o = reinterpret_cast<uintptr_t>(out);
    return o <= w || o - w >= size.weight_bytes;
  }
  return !overlap(out, size.out_bytes, weight, size.weight_bytes) &&
         !overlap(out, size.out_bytes, scales, size.scales * sizeof(float));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t data_size) {
  Input input(data, data_size);
  int32_t n = input.take<int32_t>();
  int32_t m = input.take<int32_t>();
  fold_sizes(n, m);
  const FloatSettings settings = settings_from(input.take<uint8_t>());
  const uint8_t fill = input.take<uint8_t>();
  const uint8_t placement = input.take<uint8_t>() % (kPacking ? 2 : 3);
  const int16_t raw_delta = input.take<int16_t>();
  const uint8_t weight_choice = input.take<uint8_t>();
  const uint8_t scales_choice = input.take<uint8_t>();
  const uint8_t out_choice = input.take<uint8_t>();

  const Extents size = extents(kKernel, n, m);
  if (size.out_bytes == 0) {
    // Nothing may be touched, so nothing need exist.
    run_under(settings, kLibrary, nullptr, nullptr, nullptr, n, m);
    return 0;
  }
  std::vector<float> scales(size.scales);
  for (float &scale : scales) {
    const uint8_t index = input.take<uint8_t>();
    scale = index < kSpecialScaleCount ? special_scale(index) : input.take<float>();
  }
  const std::vector<int8_t> codes = input.codes(size.weight_bytes);

  const size_t scale_bytes = size.scales * sizeof(float);
  std::unique_ptr<Region> out_region, weight_region, scales_region;
  unsigned char *out = nullptr, *weight = nullptr, *scale_list = nullptr;
  if (placement == 0) {
    out_region = std::make_unique<Region>(size.out_bytes, 0, kOutAlign, out_choice);
    weight_region = std::make_unique<Region>(size.weight_bytes, 0, 1, weight_choice);
    out = out_region->at(0);
    weight = weight_region->at(0);
  } else {
    // out and one input in one mapping, the input starting `delta` bytes
    // after out (before it when negative).
    const bool with_weight = placement == 1;
    const size_t other_bytes = with_weight ? size.weight_bytes : scale_bytes;
    const int64_t delta =
        shared_delta(raw_delta, other_bytes, size.out_bytes, with_weight ? 1 : sizeof(float));
    const size_t out_at = static_cast<size_t>(std::max<int64_t>(0, -delta));
    const size_t other_at = static_cast<size_t>(std::max<int64_t>(0, delta));
    const size_t span = std::max(out_at + size.out_bytes, other_at + other_bytes);
    out_region = std::make_unique<Region>(span, out_at, kOutAlign, out_choice);
    out = out_region->at(out_at);
    (with_weight ? weight : scale_list) = out_region->at(other_at);
    if (!with_weight) {
      weight_region = std::make_unique<Region>(size.weight_bytes, 0, 1, weight_choice);
      weight = weight_region->at(0);
    }
  }
  if (!kPacking && scale_list == nullptr) {
    scales_region = std::make_unique<Region>(scale_bytes, 0, sizeof(float), scales_choice);
    scale_list = scales_region->at(0);
  }

  // The output's old contents first: where it overlaps an input, the input's
  // bytes are what the call finds.
  std::memset(out, fill, size.out_bytes);
  std::memcpy(weight, codes.data(), size.weight_bytes);
  if (scale_list != nullptr) std::memcpy(scale_list, scales.data(), scale_bytes);

  std::vector<unsigned char> expected(size.out_bytes);
  run_under(settings, kReference, codes.data(), scales.data(), expected.data(), n, m);

  const Region *regions[] = {out_region.get(), weight_region.get(), scales_region.get()};
  std::vector<unsigned char> before[3];
  for (size_t r = 0; r < 3; ++r) {
    if (regions[r] != nullptr) before[r] = regions[r]->snapshot();
  }
  run_under(settings, kLibrary, reinterpret_cast<const int8_t *>(weight),
            reinterpret_cast<const float *>(scale_list), out, n, m);
  for (size_t r = 0; r < 3; ++r) {
    if (regions[r] != nullptr) regions[r]->check_unchanged(before[r], out, size.out_bytes);
  }
  if (result_is_fixed(weight, scale_list, out, size)) {
    const size_t k = first_difference(kKernel, out, expected.data(), size.out_bytes);
    if (k * (kPacking ? 1 : sizeof(float)) != size.out_bytes) {
      std::fprintf(stderr, "n=%" PRId32 " m=%" PRId32 ": element %zu differs\n", n, m, k);
      fail("the result differs from the reference loop");
    }
  }
  return 0;
}
