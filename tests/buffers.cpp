/*
 * Builds the memory the tests run on and draws random scales. GuardedBuffer reserves an
 * inaccessible range, opens the pages in its middle and places the data against one edge, so an
 * access that strays across that edge faults at once. RepeatedWindow maps one small block of
 * shared memory side by side until it fills the range; if a step fails, base_ stays null and what
 * was mapped is undone. The platform differences sit in four small helpers and in two versions of
 * RepeatedWindow.
 */
#include "buffers.h"

#include "reference.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdlib>

namespace {

// Rounds up to a multiple of `to`, which must not be zero: 4097 with 4096 gives 8192 / 4096 * 4096
// = 8192, while 4096 stays 4096.
size_t round_up(size_t value, size_t to) { return (value + to - 1) / to * to; }

// The platform's page-granular memory: reserve a range inaccessible, open up
// part of it, release it.
#if defined(_WIN32)
size_t page_size() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}
unsigned char *reserve_inaccessible(size_t bytes) {
  // Committed at once, because VirtualProtect can only change the protection of committed pages.
  return static_cast<unsigned char *>(
      VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
}
bool make_accessible(unsigned char *start, size_t bytes) {
  DWORD previous;
  return VirtualProtect(start, bytes, PAGE_READWRITE, &previous) != 0;
}
// MEM_RELEASE demands a size of zero and frees the whole reservation.
void release(unsigned char *start, size_t) { VirtualFree(start, 0, MEM_RELEASE); }
#else
size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
unsigned char *reserve_inaccessible(size_t bytes) {
  void *mapping = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapping == MAP_FAILED ? nullptr : static_cast<unsigned char *>(mapping);
}
bool make_accessible(unsigned char *start, size_t bytes) {
  return mprotect(start, bytes, PROT_READ | PROT_WRITE) == 0;
}
void release(unsigned char *start, size_t bytes) { munmap(start, bytes); }
#endif

}  // namespace

GuardedBuffer::GuardedBuffer(size_t bytes, Flush flush) {
  const size_t page = page_size();
  // A request for zero bytes still gets one open page between the guards.
  const size_t inner = round_up(bytes == 0 ? 1 : bytes, page);
  mapping_bytes_ = inner + 2 * page;
  mapping_ = reserve_inaccessible(mapping_bytes_);
  if (mapping_ == nullptr || !make_accessible(mapping_ + page, inner)) std::abort();
  // With 4096-byte pages, 100 bytes at Flush::end start at 4096 + 4096 - 100 = 8092 and stop at
  // 8192, where the trailing guard begins. The start is then only as aligned as the byte count
  // allows.
  data_ = flush == Flush::start ? mapping_ + page : mapping_ + page + inner - bytes;
}

GuardedBuffer::~GuardedBuffer() { release(mapping_, mapping_bytes_); }

#if defined(_WIN32)
// One page-file section mapped again and again into a range that was
// reserved and released just before: nothing else in the test process maps
// memory meanwhile, so the views land side by side.
RepeatedWindow::RepeatedWindow(size_t total_bytes, size_t window_bytes)
    : total_bytes_(round_up(total_bytes, window_bytes)), window_bytes_(window_bytes) {
  // The size goes in as two 32-bit halves; widening to 64 bits first keeps the shift by 32 defined
  // where size_t has 32 bits.
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                      static_cast<DWORD>(uint64_t{window_bytes} >> 32),
                                      static_cast<DWORD>(window_bytes), nullptr);
  if (section == nullptr) return;
  auto *base = static_cast<unsigned char *>(
      VirtualAlloc(nullptr, total_bytes_, MEM_RESERVE, PAGE_NOACCESS));
  bool mapped = base != nullptr && VirtualFree(base, 0, MEM_RELEASE) != 0;
  size_t views = 0;
  while (mapped && views * window_bytes < total_bytes_) {
    unsigned char *at = base + views * window_bytes;
    mapped = MapViewOfFileEx(section, FILE_MAP_WRITE, 0, 0, window_bytes, at) == at;
    // Counts successful views only, so the clean-up below unmaps exactly those.
    views += mapped;
  }
  if (mapped) {
    base_ = base;
  } else {
    while (views > 0) UnmapViewOfFile(base + --views * window_bytes);
  }
  // The mapped views keep the section alive without the handle.
  CloseHandle(section);
}

RepeatedWindow::~RepeatedWindow() {
  if (base_ == nullptr) return;
  for (size_t offset = 0; offset < total_bytes_; offset += window_bytes_) {
    UnmapViewOfFile(base_ + offset);
  }
}
#else

RepeatedWindow::RepeatedWindow(size_t total_bytes, size_t window_bytes)
    : total_bytes_(round_up(total_bytes, window_bytes)), window_bytes_(window_bytes) {
  const int fd = memfd_create("repeated-window", 0);
  if (fd < 0) return;
  void *reserved = MAP_FAILED;
  // A new memfd is empty, and touching a page past its end would raise SIGBUS.
  if (ftruncate(fd, static_cast<off_t>(window_bytes)) == 0) {
    reserved = mmap(nullptr, total_bytes_, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  if (reserved != MAP_FAILED) {
    auto *base = static_cast<unsigned char *>(reserved);
    bool mapped = true;
    for (size_t offset = 0; mapped && offset < total_bytes_; offset += window_bytes_) {
      // MAP_FIXED replaces the reserved pages in place, and MAP_SHARED makes each window show the
      // same memory.
      mapped = mmap(base + offset, window_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                    fd, 0) != MAP_FAILED;
    }
    if (mapped) {
      base_ = base;
    } else {
      munmap(base, total_bytes_);
    }
  }
  close(fd);
}

RepeatedWindow::~RepeatedWindow() {
  if (base_ != nullptr) munmap(base_, total_bytes_);
}
#endif

std::vector<float> random_scales(size_t count, std::mt19937 &rng) {
  std::vector<float> scales(count);
  std::uniform_real_distribution<float> exponent(-140.0f, 120.0f);
  for (auto &scale : scales) {
    if (rng() % 4 == 0) {
      scale = special_scale(rng() % kSpecialScaleCount);
    } else {
      // The significand has 23 random fraction bits; exponents below -126 make the result
      // subnormal.
      const float magnitude = std::ldexp(1.0f + static_cast<float>(rng() % 8388608) / 8388608.0f,
                                         static_cast<int>(exponent(rng)));
      scale = rng() % 2 != 0 ? magnitude : -magnitude;
    }
  }
  return scales;
}
