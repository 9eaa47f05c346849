// The stages `dctsuite denoise --method dct` overlaps, timed one after the
// other on a whole image: decoding the file, the DCTdenoising call (every
// thread) and encoding the result. Prints "decode_s denoise_s encode_s".
//   dctsuite_stages INPUT SIGMA OUTPUT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "denoise/DCTdenoising.h"
#include "imagefile/image_file.h"

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INPUT SIGMA OUTPUT\n", argv[0]);
    return 2;
  }
  try {
    auto t = std::chrono::steady_clock::now();
    imagefile::Image im = imagefile::read_image(argv[1]);
    const double decode = since(t);
    t = std::chrono::steady_clock::now();
    std::vector<float> out(im.colour.size());
    DCTdenoising(im.colour, out, static_cast<int>(im.header.width),
                 static_cast<int>(im.header.height), static_cast<int>(im.header.channels),
                 static_cast<float>(std::atof(argv[2])), 0);
    const double denoise = since(t);
    im.colour.swap(out);
    t = std::chrono::steady_clock::now();
    imagefile::write_image(argv[3], im);
    std::printf("%.3f %.3f %.3f\n", decode, denoise, since(t));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
