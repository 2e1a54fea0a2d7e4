// The road a host takes through the library: open quantization_kernels.so by
// its file name, look the kernels up, pack an int4 matrix (also in place),
// extract it and an int8 matrix, check every value against the plain loop,
// and report the speed next to a memset of the same output bytes.

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "quantization_kernels.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best wall time of a few runs, in seconds.
double best_time(const std::function<void()> &run) {
  // Starts above any plausible run time, so the first round replaces it.
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    run();
    // The minimum is kept because interference from other work can only lengthen a round.
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Speeds in GB/s: input and output bytes together, output bytes alone, and a
// memset of the same output bytes for scale.
void report(const char *what, const char *shape, double in_bytes, double out_bytes,
            double seconds, double memset_seconds) {
  // Seconds become milliseconds and bytes per second become GB/s: 16777216 bytes in and 8388608
  // out in 1 ms print as 25.17 in+out and 8.39 out.
  std::printf("  %-29s %-27s %7.2f ms %9.2f %9.2f %9.2f\n", what, shape, seconds * 1e3,
              (in_bytes + out_bytes) / seconds / 1e9, out_bytes / seconds / 1e9,
              out_bytes / memset_seconds / 1e9);
}

// Turns a symbol's address into a callable pointer of type Fn. Nothing checks that Fn fits the
// function found, so callers take it from the header's declaration. A missing symbol ends the
// process, so the result is never null.
template <class Fn>
Fn lookup(void *library, const char *name) {
  void *address = dlsym(library, name);
  if (address == nullptr) {
    std::fprintf(stderr, "no function %s: %s\n", name, dlerror());
    std::exit(1);
  }
  return reinterpret_cast<Fn>(address);
}

}  // namespace

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "quantization_kernels.so";
  // RTLD_NOW resolves every function the library needs here, so an unresolved one fails at this
  // call and not in the middle of a check. A path without a slash, like the default, is searched
  // for in the loader's library directories, not in the current one.
  void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot open %s: %s\n", path, dlerror());
    return 1;
  }
  // decltype only names the type and makes no reference to the function, so the program needs no
  // link against the library.
  const auto compress = lookup<decltype(&compress_int4_weight)>(library, "compress_int4_weight");
  const auto extract_int8 =
      lookup<decltype(&extract_int8_weight_to_float)>(library, "extract_int8_weight_to_float");
  const auto extract_int4 =
      lookup<decltype(&extract_int4_weight_to_float)>(library, "extract_int4_weight_to_float");
  std::printf("opened %s\n\n", path);

  // kBytes is the packed row length, 2048 bytes for 4096 codes. The two int4 kernels are given
  // kBytes as their row length, the int8 one kCodes.
  constexpr int32_t kRows = 4096, kCodes = 4096, kBytes = kCodes / 2;
  const size_t codes = size_t{kRows} * kCodes;
  std::mt19937 rng(42);
  std::vector<int8_t> unpacked(codes), int8_codes(codes);
  // Gives -8 to 7, the whole range of a signed 4-bit code.
  for (auto &c : unpacked) c = static_cast<int8_t>(int(rng() % 16) - 8);
  for (auto &c : int8_codes) c = static_cast<int8_t>(rng());
  std::vector<float> scales(kRows), ones(kRows, 1.0f);
  // Scales run from 1/128 to just under 1/64, most with a fraction that makes the products round.
  for (auto &s : scales) s = std::ldexp(1.0f + float(rng() % 1000) / 1000.0f, -7);

  std::vector<int8_t> packed(codes / 2), in_place(codes);
  std::vector<float> floats(codes);
  int failures = 0;
  const auto check = [&failures](bool ok, const char *what) {
    std::printf("  %-56s %s\n", what, ok ? "ok" : "MISMATCH");
    failures += !ok;
  };

  std::printf("checks (%d x %d codes)\n", kRows, kCodes);
  compress(unpacked.data(), packed.data(), kRows, kBytes);
  bool packed_ok = true;
  for (size_t k = 0; k < packed.size(); ++k) {
    // The shift binds tighter than the mask, so the even code is moved up first and then cut to
    // its nibble: 7 and -8 give 0x70 | 0x08 = 0x78.
    const auto expected = static_cast<int8_t>((uint8_t(unpacked[2 * k]) << 4 & 0xF0) |
                                              (uint8_t(unpacked[2 * k + 1]) & 0x0F));
    packed_ok &= packed[k] == expected;
  }
  check(packed_ok, "compress_int4_weight matches the plain loop");
  // Packs a copy, since the later checks still compare against unpacked. Only the first half of
  // in_place holds the result, hence the comparison over packed.size() bytes.
  in_place = unpacked;
  compress(in_place.data(), in_place.data(), kRows, kBytes);
  check(std::memcmp(in_place.data(), packed.data(), packed.size()) == 0,
        "compress_int4_weight in place gives the same bytes");
  // With every scale at 1 the floats are the codes themselves, so the exact comparison shows that
  // packing lost nothing.
  extract_int4(packed.data(), ones.data(), floats.data(), kRows, kBytes);
  bool round_trip = true;
  for (size_t k = 0; k < codes; ++k) round_trip &= floats[k] == float(unpacked[k]);
  check(round_trip, "packing then extract_int4_weight_to_float returns every code");
  extract_int4(packed.data(), scales.data(), floats.data(), kRows, kBytes);
  bool int4_ok = true;
  // k / kCodes is the row: code 5000 lies in row 1 and uses scales[1]. Equality can be exact
  // because each value is a single float multiplication, rounded once.
  for (size_t k = 0; k < codes; ++k) int4_ok &= floats[k] == float(unpacked[k]) * scales[k / kCodes];
  check(int4_ok, "extract_int4_weight_to_float matches the plain loop");
  extract_int8(int8_codes.data(), scales.data(), floats.data(), kRows, kCodes);
  bool int8_ok = true;
  for (size_t k = 0; k < codes; ++k) int8_ok &= floats[k] == float(int8_codes[k]) * scales[k / kCodes];
  check(int8_ok, "extract_int8_weight_to_float matches the plain loop");

  std::printf("\nspeed, single thread, GB/s (best of 5)\n");
  std::printf("  %-29s %-27s %10s %9s %9s %9s\n", "kernel", "shape", "time", "in+out", "out",
              "memset");
  const double float_bytes = double(codes) * sizeof(float);
  const double memset_floats = best_time([&] { std::memset(floats.data(), 0x5A, floats.size() * 4); });
  // Both fills overwrite buffers the checks relied on, so they must come after them. The compress
  // timing just below rebuilds packed before extract_int4 reads it again.
  const double memset_packed = best_time([&] { std::memset(packed.data(), 0x5A, packed.size()); });
  report("compress_int4_weight", "4096 x 4096 -> 4096 x 2048", double(codes), double(codes) / 2,
         best_time([&] { compress(unpacked.data(), packed.data(), kRows, kBytes); }),
         memset_packed);
  // Two codes share a byte, so the input counts half a byte per code and the output four bytes.
  report("extract_int4_weight_to_float", "4096 x 2048 -> 4096 x 4096", double(codes) / 2,
         float_bytes,
         best_time([&] { extract_int4(packed.data(), scales.data(), floats.data(), kRows, kBytes); }),
         memset_floats);
  report("extract_int8_weight_to_float", "4096 x 4096 -> 4096 x 4096", double(codes), float_bytes,
         best_time([&] { extract_int8(int8_codes.data(), scales.data(), floats.data(), kRows, kCodes); }),
         memset_floats);

  // The three function pointers are invalid from here on, so every call has to come before this.
  dlclose(library);
  std::printf("\n%s\n", failures == 0 ? "all checks passed" : "CHECKS FAILED");
  // A failed check also shows in the exit status, so a script can rely on it without reading the
  // output.
  return failures == 0 ? 0 : 1;
}
