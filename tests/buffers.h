// Memory for the tests: buffers at chosen misalignments, buffers flush against
// inaccessible guard pages, and huge virtual ranges backed by one small window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

// Storage whose data() sits `offset` bytes past a 64-byte boundary.
class OffsetBuffer {
 public:
  OffsetBuffer(size_t bytes, size_t offset) : storage_(bytes + offset + 64) {
    const auto base = reinterpret_cast<uintptr_t>(storage_.data());
    data_ = storage_.data() + ((64 - base % 64) % 64) + offset;
  }
  template <class T = unsigned char>
  T *data() {
    return reinterpret_cast<T *>(data_);
  }

 private:
  std::vector<unsigned char> storage_;
  unsigned char *data_;
};

enum class Flush { start, end };

// `bytes` readable and writable bytes with a PROT_NONE page right before and
// right after them; the bytes touch the guard on the side `flush` names.
class GuardedBuffer {
 public:
  GuardedBuffer(size_t bytes, Flush flush);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;
  template <class T = unsigned char>
  T *data() {
    return reinterpret_cast<T *>(data_);
  }

 private:
  unsigned char *mapping_;
  size_t mapping_bytes_;
  unsigned char *data_;
};

// A virtual range of `total_bytes` in which every `window_bytes` repeat the
// same physical memory, so a matrix far larger than the machine's memory can
// be read or written. Returns false from valid() where this cannot be mapped.
class RepeatedWindow {
 public:
  RepeatedWindow(size_t total_bytes, size_t window_bytes);
  ~RepeatedWindow();
  RepeatedWindow(const RepeatedWindow &) = delete;
  RepeatedWindow &operator=(const RepeatedWindow &) = delete;
  bool valid() const { return base_ != nullptr; }
  template <class T = unsigned char>
  T *data() {
    return reinterpret_cast<T *>(base_);
  }

 private:
  unsigned char *base_ = nullptr;
  size_t total_bytes_;
  size_t window_bytes_;
};

// memcpy of a whole vector; an empty one copies nothing (and has no data()).
template <class T>
void copy_into(void *destination, const std::vector<T> &source) {
  if (!source.empty()) std::memcpy(destination, source.data(), source.size() * sizeof(T));
}

inline std::vector<int8_t> random_codes(size_t count, std::mt19937 &rng) {
  std::vector<int8_t> codes(count);
  for (auto &code : codes) code = static_cast<int8_t>(rng());
  return codes;
}

// Mostly ordinary scales with every special kind mixed in.
std::vector<float> random_scales(size_t count, std::mt19937 &rng);

template <class T>
uint32_t bits_of(T value) {
  static_assert(sizeof(T) == 4, "floats only");
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

inline float float_of(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}
