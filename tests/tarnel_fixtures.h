// Small deterministic test pictures for the two-stage denoiser's tests:
// smooth shading, edges, a periodic texture and a repeated motif, the kinds
// of content its blocks are meant to find and keep.
#pragma once

#include <cmath>
#include <vector>

namespace tarnel_fixtures {

inline std::vector<float> picture(unsigned w, unsigned h, unsigned chnls) {
  std::vector<float> img((size_t)w * h * chnls);
  for (unsigned c = 0; c < chnls; c++)
    for (unsigned y = 0; y < h; y++)
      for (unsigned x = 0; x < w; x++) {
        float v = 60.f + 80.f * (float)x / (float)w + 30.f * (float)c;
        if (x > w / 2 && y < h / 2) v += 60.f;                            // a block edge
        if (y > h / 2) v += 25.f * std::sin(0.7f * (float)x + 0.3f * c);  // texture
        if ((x / 6 + y / 6) % 3 == 0 && y > h / 2) v -= 30.f;             // repeated motif
        img[(size_t)c * w * h + (size_t)y * w + x] = v;
      }
  return img;
}

}  // namespace tarnel_fixtures
