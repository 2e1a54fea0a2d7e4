// Loads the library the way a host does: dlopen of the file and dlsym by name
// (LoadLibrary and GetProcAddress on Windows).
// QUANTIZATION_KERNELS_LIBRARY names another build of it to judge instead.
#pragma once

#include <cstdint>
#include <string>

using CompressFn = void (*)(const int8_t *weight, int8_t *out, int32_t n, int32_t m);
using ExtractFn = void (*)(const int8_t *weight, const float *scale_list, float *out, int32_t n,
                           int32_t m);

struct Library {
  CompressFn compress_int4_weight;
  ExtractFn extract_int8_weight_to_float;
  ExtractFn extract_int4_weight_to_float;
};

// The path of the library file under test.
std::string library_path();

// The loaded library; loads it on first use and aborts the test run if the
// file or one of its functions cannot be found.
const Library &library();

// Unloads the library, checks that the loader really dropped it, and loads it
// again. Returns false if it stayed mapped after the last dlclose.
bool reload_library();
