// Peak memory of reading and writing image files in bands of rows, to show
// that it follows the width and not the height.
//   imagefile_memory make OUT WIDTH HEIGHT u8|u16|f32 [CHANNELS [exif]]
//       writes a synthetic image (a gradient under noise) band by band,
//       with a small EXIF block when asked
//   imagefile_memory copy IN OUT [BAND_ROWS]
//       reads IN and writes OUT band by band, both with their metadata
// Each prints its peak resident memory (getrusage) and time on stdout.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagefile/image_file.h"

namespace {

long peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int usage() {
  std::fprintf(stderr,
               "usage: imagefile_memory make OUT WIDTH HEIGHT u8|u16|f32 [CHANNELS [exif]]\n"
               "       imagefile_memory copy IN OUT [BAND_ROWS]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace imagefile;
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  const auto start = std::chrono::steady_clock::now();
  try {
    if (mode == "make" && argc >= 6) {
      Header h;
      h.width = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
      h.height = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
      const std::string type = argv[5];
      h.type = type == "u8" ? SampleType::u8 : type == "u16" ? SampleType::u16 : SampleType::f32;
      h.bits = type == "u8" ? 8 : type == "u16" ? 16 : 32;
      h.channels = argc > 6 ? static_cast<unsigned>(std::atoi(argv[6])) : 1;
      Metadata m;
      if (argc > 7 && std::strcmp(argv[7], "exif") == 0) {
        // One IFD: Orientation = 1.
        const unsigned char exif[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3,
                                      0,   1,   0,  0, 0, 1, 0, 0, 0, 0, 0,    0,    0};
        m.exif.assign(exif, exif + sizeof exif);
      }
      auto w = Writer::create(argv[2], format_for_output(argv[2]), h, m);
      const std::uint32_t band = 64;
      std::vector<float> rows(std::size_t(h.width) * band * h.channels);
      std::uint32_t seed = 1;
      const float top = scale_max(h.type);
      for (std::uint32_t y = 0; y < h.height; y += band) {
        const std::uint32_t n = std::min(band, h.height - y);
        for (std::size_t i = 0; i < std::size_t(h.width) * n * h.channels; ++i) {
          seed = seed * 1664525u + 1013904223u;
          const float noise = float(seed >> 8) / float(1 << 24) - 0.5f;
          const float ramp = float(i % h.width) / float(h.width);
          rows[i] = top * (0.2f + 0.6f * ramp + 0.1f * noise);
        }
        w->write_rows(n, rows.data(), nullptr);
      }
      w->finish();
    } else if (mode == "copy") {
      auto r = Reader::open(argv[2]);
      const Header &h = r->header();
      const std::uint32_t band = argc > 4 ? static_cast<std::uint32_t>(std::atoi(argv[4])) : 64;
      auto w = Writer::create(argv[3], format_for_output(argv[3]), h, r->metadata());
      std::vector<float> colour(std::size_t(h.width) * band * h.channels),
          alpha(h.alpha ? std::size_t(h.width) * band : 0);
      for (std::uint32_t y = 0; y < h.height; y += band) {
        const std::uint32_t n = std::min(band, h.height - y);
        r->read_rows(n, colour.data(), h.alpha ? alpha.data() : nullptr);
        w->write_rows(n, colour.data(), h.alpha ? alpha.data() : nullptr);
      }
      w->finish();
    } else {
      return usage();
    }
  } catch (const Error &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: peak %ld KB, %.2f s\n", mode.c_str(), peak_kb(), seconds);
  return 0;
}
