// mksample: writes a deterministic synthetic test picture with smooth areas,
// sharp edges and fine texture, so that denoisers can be tried and compared
// without downloading anything.
//
//   mksample OUT.png WIDTH HEIGHT CHANNELS [SEED]

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "io/io_png.h"

namespace {

// Small deterministic generator, independent of the process-wide MT state.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL) {}
  uint64_t next() {
    // The three xor-shifts advance the state; the multiplication at the end only scrambles the
    // returned value and is not fed back.
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
  // Keeping the top 53 bits and scaling by 2^-53 fits a double's mantissa exactly, so the result
  // lies in [0, 1) and never reaches 1.
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  double range(double a, double b) { return a + (b - a) * uniform(); }
};

// Hashes a grid point to a repeatable value in [0, 1]. The unsigned casts make overflow and
// negative coordinates wrap in a defined way, and the low 24 bits are divided by their own
// maximum, so both ends can occur.
double lattice(int x, int y, uint32_t seed) {
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u +
               seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  h ^= h >> 16;
  return (h & 0xffffff) / 16777215.0;
}

// Smoothly interpolated lattice noise in [0, 1].
double value_noise(double x, double y, uint32_t seed) {
  // floor, unlike a plain cast, rounds downwards for negative input too, which keeps fx and fy in
  // [0, 1).
  const int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
  double fx = x - xi, fy = y - yi;
  // The cubic has zero slope at 0 and 1, so neighbouring cells join without visible creases; 0.25
  // becomes 0.15625 while 0.5 stays 0.5.
  fx = fx * fx * (3 - 2 * fx);
  fy = fy * fy * (3 - 2 * fy);
  const double a = lattice(xi, yi, seed), b = lattice(xi + 1, yi, seed);
  const double c = lattice(xi, yi + 1, seed), d = lattice(xi + 1, yi + 1, seed);
  return (a + (b - a) * fx) * (1 - fy) + (c + (d - c) * fx) * fy;
}

// Sums octaves of halving amplitude and dividing by their total keeps the result in [0, 1]: three
// octaves weigh 0.5 + 0.25 + 0.125 = 0.875. At least one octave is needed, or the division is 0/0.
double fractal(double x, double y, uint32_t seed, int octaves) {
  double sum = 0, amp = 0.5, norm = 0;
  for (int o = 0; o < octaves; o++) {
    sum += amp * value_noise(x, y, seed + o);
    norm += amp;
    // A factor slightly off 2 keeps the grid points of successive octaves from lining up.
    x *= 2.03;
    y *= 2.03;
    amp *= 0.5;
  }
  return sum / norm;
}

struct Colour {
  double v[3];
};

Colour random_colour(Rng &rng) {
  return Colour{{rng.range(20, 235), rng.range(20, 235), rng.range(20, 235)}};
}

enum ShapeKind { kEllipse, kRectangle, kStripes, kGrass };

struct Shape {
  ShapeKind kind;
  double cx, cy, rx, ry, angle;
  Colour colour, colour2;
  double freq;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5 || argc > 6) {
    fprintf(stderr, "usage: %s OUT.png WIDTH HEIGHT CHANNELS [SEED]\n", argv[0]);
    return 1;
  }
  const long w = strtol(argv[2], NULL, 10), h = strtol(argv[3], NULL, 10);
  const long nc = strtol(argv[4], NULL, 10);
  const unsigned long seed = argc == 6 ? strtoul(argv[5], NULL, 10) : 1;
  // Text without leading digits parses as 0, so this range check rejects it as well.
  if (w < 1 || h < 1 || w > 65535 || h > 65535 || nc < 1 || nc > 4) {
    fprintf(stderr, "%s: WIDTH and HEIGHT must be 1..65535 and CHANNELS 1..4\n", argv[0]);
    return 1;
  }

  // Every draw below comes from this one sequence, so adding, removing or reordering a draw
  // changes the picture for a given seed.
  Rng rng(seed);
  const double scale = static_cast<double>(std::max(w, h));
  // Sky-like background: a vertical gradient between two colours.
  const Colour top = random_colour(rng), bottom = random_colour(rng);
  std::vector<Shape> shapes;
  // uniform() stays below 1, so this gives 10 to 17 shapes.
  const int count = 10 + static_cast<int>(rng.uniform() * 8);
  for (int i = 0; i < count; i++) {
    Shape s;
    const double u = rng.uniform();
    s.kind = u < 0.4 ? kEllipse : u < 0.7 ? kRectangle : u < 0.85 ? kStripes : kGrass;
    s.cx = rng.range(0, w);
    s.cy = rng.range(0, h);
    s.rx = rng.range(0.05, 0.3) * scale;
    s.ry = rng.range(0.05, 0.3) * scale;
    s.angle = rng.range(0, M_PI);
    s.colour = random_colour(rng);
    s.colour2 = random_colour(rng);
    s.freq = rng.range(0.08, 0.35);
    shapes.push_back(s);
  }
  const uint32_t nseed = static_cast<uint32_t>(seed * 7919u);

  std::vector<float> img(static_cast<size_t>(w) * h * nc);
  for (long y = 0; y < h; y++) {
    for (long x = 0; x < w; x++) {
      // The divisor makes t exactly 1 on the last row, and max avoids dividing by zero when the
      // picture is one row high.
      const double t = static_cast<double>(y) / std::max(1L, h - 1);
      Colour px;
      for (int k = 0; k < 3; k++) px.v[k] = top.v[k] * (1 - t) + bottom.v[k] * t;
      // Soft large-scale shading over everything.
      const double shade = 0.8 + 0.4 * fractal(x / (0.25 * scale), y / (0.25 * scale), nseed, 3);
      for (int k = 0; k < 3; k++) px.v[k] *= shade;
      // Shapes are painted in list order and each one replaces the pixel's colour, so later shapes
      // cover earlier ones and the shaded background.
      for (const Shape &s : shapes) {
        const double dx = x - s.cx, dy = y - s.cy;
        const double ca = std::cos(s.angle), sa = std::sin(s.angle);
        // Offsets are rotated into the shape's own axes and divided by its radii, so the outline
        // is the unit circle or the square from -1 to 1.
        const double u = (dx * ca + dy * sa) / s.rx, v = (-dx * sa + dy * ca) / s.ry;
        bool inside = false;
        if (s.kind == kEllipse || s.kind == kGrass)
          inside = u * u + v * v <= 1.0;
        else
          inside = std::fabs(u) <= 1.0 && std::fabs(v) <= 1.0;
        if (!inside) continue;
        double mix;
        switch (s.kind) {
          case kStripes:
            // The distance here is in pixels, not divided by rx, so the stripe period is pi / freq
            // whatever the shape's size: about 39 pixels at 0.08 and 9 at 0.35.
            mix = 0.5 + 0.5 * std::sin((dx * ca + dy * sa) * s.freq * 2.0);
            break;
          case kGrass:
            // Scaling y by a further 0.35 stretches the noise vertically, giving upright blades
            // that ignore the shape's angle.
            mix = fractal(x * s.freq, y * s.freq * 0.35, nseed + 101, 4);
            break;
          default:
            mix = 0.5 + 0.5 * u;  // a smooth shading ramp across the shape
        }
        for (int k = 0; k < 3; k++) px.v[k] = s.colour.v[k] * (1 - mix) + s.colour2.v[k] * mix;
      }
      // A faint fine-grained texture, as film grain or surface detail.
      const double grain = 6.0 * (fractal(x * 0.7, y * 0.7, nseed + 7, 2) - 0.5);
      // Samples are stored plane by plane: in a 4 by 2 picture, x = 1, y = 1 gives i = 5, and
      // channel 2 of that pixel sits at 2 * 8 + 5 = 21.
      const size_t plane = static_cast<size_t>(w) * h, i = static_cast<size_t>(y) * w + x;
      const double grey = 0.299 * px.v[0] + 0.587 * px.v[1] + 0.114 * px.v[2];
      for (long c = 0; c < nc; c++) {
        // One or two channels take the grey value, three or four take the colour, and a fourth
        // channel starts from 255.
        double value = nc < 3 ? grey : c < 3 ? px.v[c] : 255.0;
        if (nc == 2 && c == 1) value = 255.0;
        // Shading can lift a background value to 235 * 1.2 = 282, so clamping to 0..255 has to
        // wait until here.
        img[c * plane + i] = static_cast<float>(std::min(255.0, std::max(0.0, value + grain)));
      }
    }
  }
  if (io_png_write_f32(argv[1], img.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                       static_cast<uint8_t>(nc)) != 0) {
    fprintf(stderr, "%s: unable to write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
