// Loads the library the way a host does: dlopen of the file and dlsym by name
// (LoadLibrary and GetProcAddress on Windows).
// QUANTIZATION_KERNELS_LIBRARY names another build of it to judge instead.
#pragma once

#include <string>

#include "reference.h"

// The path of the library file under test.
std::string library_path();

// The three functions as found in the loaded library; loads it on first use
// and aborts the test run if the file or one of its functions is missing.
const KernelSet &library();

// Unloads the library, checks that the loader really dropped it, and loads it
// again. Returns false if it stayed mapped after the last dlclose.
bool reload_library();
