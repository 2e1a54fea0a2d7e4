/* The public header must compile as strict C as well as C++. */
#include "quantization_kernels.h"

typedef void (*compress_fn)(const int8_t *, int8_t *, int32_t, int32_t);
typedef void (*extract_fn)(const int8_t *, const float *, float *, int32_t, int32_t);

compress_fn header_is_c_compress = compress_int4_weight;
extract_fn header_is_c_int8 = extract_int8_weight_to_float;
extract_fn header_is_c_int4 = extract_int4_weight_to_float;
