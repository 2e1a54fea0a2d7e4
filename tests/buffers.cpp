#include "buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

size_t round_up(size_t value, size_t to) { return (value + to - 1) / to * to; }

}  // namespace

GuardedBuffer::GuardedBuffer(size_t bytes, Flush flush) {
  const size_t page = page_size();
  const size_t inner = round_up(bytes == 0 ? 1 : bytes, page);
  mapping_bytes_ = inner + 2 * page;
  void *mapping = mmap(nullptr, mapping_bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) std::abort();
  mapping_ = static_cast<unsigned char *>(mapping);
  if (mprotect(mapping_ + page, inner, PROT_READ | PROT_WRITE) != 0) std::abort();
  data_ = flush == Flush::start ? mapping_ + page : mapping_ + page + inner - bytes;
}

GuardedBuffer::~GuardedBuffer() { munmap(mapping_, mapping_bytes_); }

RepeatedWindow::RepeatedWindow(size_t total_bytes, size_t window_bytes)
    : total_bytes_(round_up(total_bytes, window_bytes)) {
  const int fd = memfd_create("repeated-window", 0);
  if (fd < 0) return;
  void *reserved = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(window_bytes)) == 0) {
    reserved = mmap(nullptr, total_bytes_, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  if (reserved != MAP_FAILED) {
    auto *base = static_cast<unsigned char *>(reserved);
    bool mapped = true;
    for (size_t offset = 0; mapped && offset < total_bytes_; offset += window_bytes) {
      mapped = mmap(base + offset, window_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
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

std::vector<float> random_scales(size_t count, std::mt19937 &rng) {
  static const float kSpecial[] = {0.0f,
                                   -0.0f,
                                   1.0f,
                                   -1.0f,
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::max(),
                                   -std::numeric_limits<float>::max(),
                                   std::numeric_limits<float>::min(),
                                   std::numeric_limits<float>::denorm_min(),
                                   -std::numeric_limits<float>::denorm_min(),
                                   0x1.000002p0f};
  std::vector<float> scales(count);
  std::uniform_real_distribution<float> exponent(-140.0f, 120.0f);
  for (auto &scale : scales) {
    if (rng() % 4 == 0) {
      scale = kSpecial[rng() % (sizeof kSpecial / sizeof kSpecial[0])];
    } else {
      const float magnitude = std::ldexp(1.0f + static_cast<float>(rng() % 8388608) / 8388608.0f,
                                         static_cast<int>(exponent(rng)));
      scale = rng() % 2 != 0 ? magnitude : -magnitude;
    }
  }
  return scales;
}
