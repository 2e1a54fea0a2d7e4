// Memory-only passes over a kernel's buffers, the limits its figures are
// judged against. Each writes the given output bytes and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

// A fill with a nonzero byte (a zero fill can take shortcuts real data
// cannot).
void fill_nonzero(void *out, size_t bytes);

// A read-only pass over `bytes` at `in` with vector loads where the target
// has them: the limit of a kernel that reads its input once. Returns a value
// formed from every byte, for the caller to keep.
uint64_t read_all(const void *in, size_t bytes);

#if defined(__SSE2__)
#define QK_HAVE_STREAMING_REFERENCES 1
// The single-thread write limit: non-temporal 16-byte stores. `out` must be
// 16-byte aligned and `bytes` a multiple of 16.
void stream_fill(void *out, size_t bytes);
// Packing's limit: reads 2 * `bytes` from `in` and streams `bytes` to `out`
// with no arithmetic between. Both 16-byte aligned, `bytes` a multiple of 16.
void stream_read_two_write_one(const void *in, void *out, size_t bytes);
#endif
