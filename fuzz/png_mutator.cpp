// Mutations that mostly keep chunk checksums right, so that libpng looks
// past the CRC of a mutated chunk; every other input keeps wrong CRCs so
// that the checksum paths are still exercised.
#include <zlib.h>

#include <cstddef>
#include <cstdint>

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

static uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

static void fix_crcs(uint8_t *data, size_t size) {
  size_t pos = 8;  // past the signature
  while (pos + 12 <= size) {
    const uint32_t len = be32(data + pos);
    if (len > size - pos - 12) break;
    uLong crc = crc32(0, data + pos + 4, static_cast<uInt>(len + 4));
    uint8_t *out = data + pos + 8 + len;
    for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    pos += 12 + len;
  }
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (seed % 4 != 0) fix_crcs(data, size);
  return size;
}
