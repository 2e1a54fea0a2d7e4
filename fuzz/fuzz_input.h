// A fuzzer's input, read front to back; bytes past its end read as zero.

#ifndef QUANTIZATION_KERNELS_FUZZ_INPUT_H
#define QUANTIZATION_KERNELS_FUZZ_INPUT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "buffers.h"  // float_of

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  // The next sizeof(T) bytes as a little-endian integer, or a float from its
  // little-endian bits, whatever the machine's own byte order.
  template <class T>
  T take() {
    static_assert(sizeof(T) <= 8, "integers and floats");
    uint64_t bits = 0;
    for (size_t k = 0; k < sizeof(T); ++k) {
      const uint64_t byte = position_ < size_ ? data_[position_++] : 0;
      bits |= byte << (8 * k);
    }
    if constexpr (std::is_floating_point_v<T>) {
      return float_of(static_cast<uint32_t>(bits));
    } else {
      return static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
    }
  }

  // `count` values taken from the rest, repeated where it holds fewer;
  // zeros when nothing is left.
  template <class T>
  std::vector<T> repeated(size_t count) {
    const size_t given = std::min(count, (size_ - position_) / sizeof(T));
    std::vector<T> values(count);
    for (size_t k = 0; k < given; ++k) values[k] = take<T>();
    for (size_t k = given; given > 0 && k < count; ++k) values[k] = values[k % given];
    return values;
  }

  // `count` codes from the rest, repeated, leaving the rest as it is.
  std::vector<int8_t> codes(size_t count) const {
    std::vector<int8_t> codes(count, 0);
    const size_t given = size_ - position_;
    for (size_t k = 0; given > 0 && k < count; ++k) {
      codes[k] = static_cast<int8_t>(data_[position_ + k % given]);
    }
    return codes;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t position_ = 0;
};

#endif  // QUANTIZATION_KERNELS_FUZZ_INPUT_H
