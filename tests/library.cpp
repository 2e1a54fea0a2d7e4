#include "library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

void *handle = nullptr;
Library loaded{};
// Tests may make their first call from several threads at once.
std::mutex loading;

void *symbol(const char *name) {
  void *address = dlsym(handle, name);
  if (address == nullptr) {
    std::fprintf(stderr, "%s: no function %s\n", library_path().c_str(), name);
    std::abort();
  }
  return address;
}

void load() {
  handle = dlopen(library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", library_path().c_str(), dlerror());
    std::abort();
  }
  loaded.compress_int4_weight = reinterpret_cast<CompressFn>(symbol("compress_int4_weight"));
  loaded.extract_int8_weight_to_float =
      reinterpret_cast<ExtractFn>(symbol("extract_int8_weight_to_float"));
  loaded.extract_int4_weight_to_float =
      reinterpret_cast<ExtractFn>(symbol("extract_int4_weight_to_float"));
}

}  // namespace

std::string library_path() {
  const char *chosen = std::getenv("QUANTIZATION_KERNELS_LIBRARY");
  return chosen != nullptr && *chosen != '\0' ? chosen : QK_DEFAULT_LIBRARY;
}

const Library &library() {
  const std::lock_guard<std::mutex> lock(loading);
  if (handle == nullptr) load();
  return loaded;
}

bool reload_library() {
  library();
  dlclose(handle);
  handle = nullptr;
  loaded = Library{};
  const bool unloaded = dlopen(library_path().c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr;
  load();
  return unloaded;
}
