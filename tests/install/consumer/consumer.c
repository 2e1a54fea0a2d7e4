/* A host linked to an installed quantization_kernels.so: packs four codes,
 * converts them back and converts an int8 pair, checking every value. */
#include <quantization_kernels.h>

#include <stdio.h>

int main(void) {
  const int8_t codes[4] = {7, -8, 1, -2};
  const int8_t int8_codes[2] = {-128, 127};
  const float half = 0.5f;
  const float quarter = 0.25f;
  int8_t packed[2];
  float int4_floats[4];
  float int8_floats[2];

  compress_int4_weight(codes, packed, 1, 2);
  extract_int4_weight_to_float(packed, &half, int4_floats, 1, 2);
  extract_int8_weight_to_float(int8_codes, &quarter, int8_floats, 1, 2);

  if ((uint8_t)packed[0] != 0x78 || (uint8_t)packed[1] != 0x1E || int4_floats[0] != 3.5f ||
      int4_floats[1] != -4.0f || int4_floats[2] != 0.5f || int4_floats[3] != -1.0f ||
      int8_floats[0] != -32.0f || int8_floats[1] != 31.75f) {
    fprintf(stderr, "consumer: wrong results\n");
    return 1;
  }
  puts("consumer: ok");
  return 0;
}
