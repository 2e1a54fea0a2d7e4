/*
 * Opens the library file, looks up the three kernels by name and hands out their addresses.
 * library() loads on first use, while reload_library() closes the file and loads it again; both
 * hold one mutex over the shared handle and function table. A missing file or function aborts the
 * process.
 */
#include "library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// The platform's loader: open a file, find a function by name, close.
#if defined(_WIN32)
using Handle = HMODULE;
Handle open_library(const std::string &path) { return LoadLibraryA(path.c_str()); }
void *find_function(Handle handle, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(handle, name));
}
void close_library(Handle handle) { FreeLibrary(handle); }
bool still_loaded(const std::string &path) { return GetModuleHandleA(path.c_str()) != nullptr; }
std::string load_error() { return "error " + std::to_string(GetLastError()); }
#else
using Handle = void *;
Handle open_library(const std::string &path) {
  // RTLD_NOW makes an unresolved function fail the open here instead of a later kernel call.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void *find_function(Handle handle, const char *name) { return dlsym(handle, name); }
void close_library(Handle handle) { dlclose(handle); }
bool still_loaded(const std::string &path) {
  return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
}
std::string load_error() { return dlerror(); }
#endif

Handle handle = nullptr;
KernelSet loaded{};
// Tests may make their first call from several threads at once.
std::mutex loading;

void *symbol(const char *name) {
  void *address = find_function(handle, name);
  if (address == nullptr) {
    std::fprintf(stderr, "%s: no function %s\n", library_path().c_str(), name);
    std::abort();
  }
  return address;
}

void load() {
  handle = open_library(library_path());
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", library_path().c_str(), load_error().c_str());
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
  // An empty variable counts as unset and selects the default path.
  return chosen != nullptr && *chosen != '\0' ? chosen : QK_DEFAULT_LIBRARY;
}

const KernelSet &library() {
  // The lock is held through load(), so simultaneous first calls load once. The returned reference
  // outlives a reload, but function pointers copied from it do not.
  const std::lock_guard<std::mutex> lock(loading);
  if (handle == nullptr) load();
  return loaded;
}

bool reload_library() {
  // This guarantees a handle to close. It has to come before the lock below, since library() takes
  // the same non-recursive mutex.
  library();
  const std::lock_guard<std::mutex> lock(loading);
  close_library(handle);
  handle = nullptr;
  loaded = KernelSet{};
  // The check belongs between the close and the new load, which would map the file again.
  const bool unloaded = !still_loaded(library_path());
  load();
  return unloaded;
}
