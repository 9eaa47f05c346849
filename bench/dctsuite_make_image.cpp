// A large synthetic photograph-like image written in bands (bounded memory),
// for the dctsuite benchmarks:
//   dctsuite_make_image WIDTH HEIGHT CHANNELS u8|u16|f32 OUTPUT
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imagefile/image_file.h"

// Fills a header from the arguments, then alternates between computing a band of rows and passing
// it to the writer, from top to bottom, with finish() after the last band. Each sample depends
// only on its channel and absolute position, so bands join without seams. A wrong argument count
// returns 2 and an exception returns 1.
int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT CHANNELS u8|u16|f32 OUTPUT\n", argv[0]);
    return 2;
  }
  imagefile::Header h;
  h.width = static_cast<std::uint32_t>(std::atol(argv[1]));
  h.height = static_cast<std::uint32_t>(std::atol(argv[2]));
  h.channels = static_cast<unsigned>(std::atoi(argv[3]));
  const std::string type = argv[4];
  // Any word other than u16 or f32 selects u8; the bits line must make the same choice.
  h.type = type == "u16"   ? imagefile::SampleType::u16
           : type == "f32" ? imagefile::SampleType::f32
                           : imagefile::SampleType::u8;
  h.bits = type == "u16" ? 16 : type == "f32" ? 32 : 8;
  const double top = imagefile::scale_max(h.type);
  try {
    auto w = imagefile::Writer::create(argv[5], imagefile::format_for_output(argv[5]), h, {});
    const std::uint32_t band = 64;
    std::vector<float> buf;
    for (std::uint32_t y0 = 0; y0 < h.height; y0 += band) {
      // The last band may be short: height 150 gives 64, 64 and 22 rows.
      const std::uint32_t n = std::min(band, h.height - y0);
      buf.resize(std::size_t{h.width} * n * h.channels);
      // Planes are packed by n rows, not by band, so in a 22-row band channel 1 starts at 22 *
      // width.
      for (unsigned c = 0; c < h.channels; ++c)
        for (std::uint32_t r = 0; r < n; ++r)
          for (std::uint32_t x = 0; x < h.width; ++x) {
            const std::uint32_t y = y0 + r;
            // Soft shapes, edges and a fine texture, as in a photograph.
            const double s = 0.5 + 0.25 * std::sin(x * 0.004 + c) * std::cos(y * 0.003) +
                             ((x / 300 + y / 200) % 2 ? 0.1 : -0.1) +
                             0.03 * std::sin(x * 0.9) * std::sin(y * 0.7);
            // s stays within 0.12..0.88 (0.5 ± 0.25 ± 0.1 ± 0.03), so no clipping is needed.
            buf[(c * std::size_t{n} + r) * h.width + x] = static_cast<float>(s * top);
          }
      w->write_rows(n, buf.data(), nullptr);
    }
    w->finish();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
