// Writes the seed corpus: small PNGs of every colour type and bit depth,
// plain and interlaced, plus a few with ancillary chunks.
#include <cstdio>
#include <string>

#include "io_png_fixtures.h"

// Reports success only when the whole string was written and the file closed cleanly. fclose runs
// even after a short write, so the handle is freed, and its result counts because buffered bytes
// may only fail to reach the disk there.
static bool put(const std::string &path, const std::string &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 1;
  }
  const std::string dir = argv[1];
  int n = 0;
  bool ok = true;
  for (const pngfix::Kind &k : pngfix::all_kinds()) {
    for (uint32_t size : {1u, 5u, 9u}) {
      const uint32_t w = size, h = size + 2;
      std::string png = pngfix::encode(k, w, h, pngfix::pattern(k, w, h, size));
      // After a failure the short circuit skips both the write and n++, so numbering has no gaps.
      ok = ok && put(dir + "/seed" + std::to_string(n++) + ".png", png);
    }
  }
  // Ancillary chunks before the image data: text, gamma, transparency.
  const std::string base = pngfix::encode({PNG_COLOR_TYPE_PALETTE, 8, false}, 4, 4,
                                          pngfix::pattern({PNG_COLOR_TYPE_PALETTE, 8, false}, 4, 4, 1));
  // A PNG chunk starts with a four-byte length before its type, so stepping back 4 lands on the
  // chunk boundary.
  const size_t idat = base.find("IDAT") - 4;
  // The explicit length 12 keeps the zero byte that separates keyword from text: 7 + 1 + 4.
  const std::string extra = pngfix::chunk("tEXt", std::string("Comment\0seed", 12)) +
                            pngfix::chunk("gAMA", pngfix::be32(45455)) +
                            pngfix::chunk("tRNS", std::string("\x00\x80\xff", 3));
  ok = ok && put(dir + "/seed" + std::to_string(n++) + ".png",
                 base.substr(0, idat) + extra + base.substr(idat));
  if (!ok) {
    std::fprintf(stderr, "make_seeds: cannot write into %s\n", dir.c_str());
    return 1;
  }
  std::printf("%d seeds in %s\n", n, dir.c_str());
  return 0;
}
