/*
 * Turns a noise estimate into text, JSON or a picture, without touching files. The text and JSON
 * forms share number() and evaluate the model at kReportLevels times the scale's top, so their
 * deviations agree. The plot is built in memory in layers: white ground, axes, measured points,
 * then the model's lines, so that the lines stay visible over the points.
 */
#include "dctsuite/noise_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace dctsuite {

// A share of 0.25 is level 63.75 on the scale 0..255. noise_json's loops repeat the count 5 and
// must change with this table.
const double kReportLevels[5] = {0.05, 0.1, 0.25, 0.5, 0.9};

namespace {

// Six significant digits, without trailing zeros: 65535 stays "65535" and 0.01234567 becomes
// "0.0123457".
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// A number for grey, a list of three for colour.
template <typename F>
std::string per_channel(const NoiseModelEstimate &e, F value) {
  if (e.model.channels == 1) return number(value(0));
  std::string s = "[";
  for (std::size_t c = 0; c < e.model.channels; c++) s += (c ? ", " : "") + number(value(c));
  return s + "]";
}

const char *const kNames[3] = {"red", "green", "blue"};

}  // namespace

std::string noise_text(const NoiseModelEstimate &e) {
  const NoiseModel &m = e.model;
  std::ostringstream out;
  out << "noise variance a * x + b on the scale 0.." << number(m.white) << ", from " << e.patches
      << " patches" << (e.trusted ? "" : " (too few flat places: a guess)") << "\n";
  char buf[160];
  std::snprintf(buf, sizeof buf, "%-8s %12s %12s", "channel", "a", "b");
  out << buf;
  for (double l : kReportLevels) {
    // The heading reads "sd@5%" for the share 0.05; its width of 8 matches the figures printed
    // below it.
    std::snprintf(buf, sizeof buf, " %8s", ("sd@" + number(100 * l) + "%").c_str());
    out << buf;
  }
  out << "\n";
  for (std::size_t c = 0; c < m.channels; c++) {
    std::snprintf(buf, sizeof buf, "%-8s %12.6g %12.6g", m.channels == 1 ? "grey" : kNames[c],
                  m.a[c], m.b[c]);
    out << buf;
    for (double l : kReportLevels) {
      // The model gives a variance, so the root is taken: a = 0 and b = 25 read as 5 at each
      // level.
      std::snprintf(buf, sizeof buf, " %8.4g", std::sqrt(m.variance(c, l * m.white)));
      out << buf;
    }
    out << "\n";
  }
  // The figures as dctsuite denoise takes them back, for other images of
  // the same detector on the same scale.
  std::string a, b;
  // Slashes part the channels and the comma parts a from b: "0.5,4" for grey, "0.5/0.4/0.6,4/5/6"
  // for colour.
  for (std::size_t c = 0; c < m.channels; c++) {
    a += (c ? "/" : "") + number(m.a[c]);
    b += (c ? "/" : "") + number(m.b[c]);
  }
  out << "denoise with it: dctsuite denoise --noise-model " << a << "," << b << " INPUT OUTPUT\n";
  return out.str();
}

// The object is put together by hand. Its keys and its one string value are fixed text, so nothing
// needs escaping.
std::string noise_json(const NoiseModelEstimate &e) {
  const NoiseModel &m = e.model;
  std::string s = "{\"model\": \"poisson-gaussian\", \"a\": " +
                  per_channel(e, [&](std::size_t c) { return m.a[c]; }) +
                  ", \"b\": " + per_channel(e, [&](std::size_t c) { return m.b[c]; }) +
                  ", \"scale\": " + number(m.white) +
                  ", \"patches\": " + std::to_string(e.patches) +
                  ", \"trusted\": " + (e.trusted ? "true" : "false") + ", \"levels\": [";
  // Levels are given on the image's scale, not as shares: 0.5 on 0..255 is written as 127.5.
  for (std::size_t i = 0; i < 5; i++) s += (i ? ", " : "") + number(kReportLevels[i] * m.white);
  s += "], \"std\": [";
  for (std::size_t i = 0; i < 5; i++)
    s += (i ? ", " : "") + per_channel(e, [&](std::size_t c) {
           return std::sqrt(m.variance(c, kReportLevels[i] * m.white));
         });
  return s + "]}";
}

std::vector<float> noise_plot(const NoiseModelEstimate &e, std::uint32_t width,
                              std::uint32_t height, double *ymax) {
  const NoiseModel &m = e.model;
  const std::size_t plane = std::size_t{width} * height;
  std::vector<float> img(3 * plane, 255.0f);
  // The variance axis holds the lines and 98 % of the points.
  double top = 0;
  std::vector<float> vs;
  for (std::size_t c = 0; c < m.channels; c++) {
    top = std::max(top, m.variance(c, m.white));
    for (const LevelPoint &p : e.points[c]) vs.push_back(p.variance);
  }
  // The points of all channels are pooled, and nth_element finds the one at the 98 % place without
  // a full sort: of 100 points, index 97, leaving two at or above it. The emptiness check matters
  // because size() - 1 would wrap at zero.
  if (!vs.empty()) {
    const auto at =
        vs.begin() + static_cast<std::ptrdiff_t>(0.98 * static_cast<double>(vs.size() - 1));
    std::nth_element(vs.begin(), at, vs.end());
    top = std::max(top, static_cast<double>(*at));
  }
  // A tenth of headroom is added; a top of zero becomes 1, since py divides by it.
  top = top > 0 ? 1.1 * top : 1.0;
  *ymax = top;
  // The picture must be wider than 50 and taller than 40 pixels, as the subtractions are unsigned.
  // At 640 x 400 the plot area is 590 x 360.
  const std::uint32_t left = 40, bottom = 30, right = 10, up = 10;
  const double pw = width - left - right, ph = height - bottom - up;
  // Points past the variance axis's top can fall outside the picture, so pixels beyond its edges
  // are dropped.
  auto put = [&](long x, long y, const float rgb[3]) {
    if (x < 0 || y < 0 || x >= static_cast<long>(width) || y >= static_cast<long>(height)) return;
    for (int k = 0; k < 3; k++) img[k * plane + static_cast<std::size_t>(y) * width + x] = rgb[k];
  };
  // At 640 pixels wide, half the scale lands on column 40 + 295 = 335.
  auto px = [&](double level) { return static_cast<long>(left + level / m.white * pw); };
  // Rows count downwards, so variance is subtracted: at 400 pixels high, 0 lies on row 370 and top
  // on row 10.
  auto py = [&](double var) { return static_cast<long>(height - bottom - var / top * ph); };
  const float black[3] = {0, 0, 0};
  for (long x = left; x < static_cast<long>(width - right); x++) put(x, height - bottom, black);
  for (long y = up; y <= static_cast<long>(height - bottom); y++) put(left, y, black);
  const float grey_dot[3] = {110, 110, 110},
              dots[3][3] = {{235, 120, 120}, {110, 200, 110}, {120, 140, 235}},
              lines[3][3] = {{190, 0, 0}, {0, 130, 0}, {0, 40, 200}};
  for (std::size_t c = 0; c < m.channels; c++) {
    const float *dot = m.channels == 1 ? grey_dot : dots[c];
    // Each point is a square of 2 x 2 pixels.
    for (const LevelPoint &p : e.points[c]) {
      const long x = px(p.mean), y = py(p.variance);
      put(x, y, dot);
      put(x + 1, y, dot);
      put(x, y + 1, dot);
      put(x + 1, y + 1, dot);
    }
  }
  for (std::size_t c = 0; c < m.channels; c++) {
    const float *line = m.channels == 1 ? black : lines[c];
    for (long x = left; x < static_cast<long>(width - right); x++) {
      const double level = (static_cast<double>(x) - left) / pw * m.white;
      // The column is filled from its own height to the next column's, so a steep line has no
      // gaps. Rising variance makes y1 the smaller, hence min and max; the extra pixel at y - 1
      // thickens the line.
      const long y0 = py(m.variance(c, level)), y1 = py(m.variance(c, level + m.white / pw));
      for (long y = std::min(y0, y1); y <= std::max(y0, y1); y++) {
        put(x, y, line);
        put(x, y - 1, line);
      }
    }
  }
  return img;
}

}  // namespace dctsuite
