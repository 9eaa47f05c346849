// Test doubles of the functions the two-stage driver calls. Each call is
// appended to calls.log in the working directory with its arguments; the
// file fake_control there may name one call to fail ("fail NAME N": the N-th
// call of NAME returns 1) and the dimensions load_image reports
// ("dims W H C"). The images are tiny and their first sample tells them
// apart: the reference starts at 20, add_noise adds 5, run_tarnel's basic
// estimate is its input + 1 and its final estimate its input + 2.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tarnel/tarnel.h"
#include "tarnel/utilities.h"

namespace {

struct Control {
  std::string fail_name;
  int fail_nth = 0;
  unsigned dims[3] = {3, 2, 1};
  Control() {
    std::ifstream in("fake_control");
    std::string word;
    while (in >> word) {
      if (word == "fail") in >> fail_name >> fail_nth;
      if (word == "dims") in >> dims[0] >> dims[1] >> dims[2];
    }
  }
};

const Control &control() {
  static const Control c;
  return c;
}

// Logs the call and tells whether it is the one to fail.
bool log_call(const std::string &name, const std::string &args) {
  static std::map<std::string, int> counts;
  const int nth = ++counts[name];
  std::ofstream("calls.log", std::ios::app) << name << ' ' << args << '\n';
  return control().fail_name == name && control().fail_nth == nth;
}

std::string bits(float f) {
  unsigned u;
  std::memcpy(&u, &f, sizeof u);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", u);
  return buf;
}

std::string first(const std::vector<float> &v) {
  std::ostringstream s;
  if (v.empty())
    s << "none";
  else
    s << v[0];
  return s.str() + "/" + std::to_string(v.size());
}

std::vector<float> plus(const std::vector<float> &v, float d) {
  std::vector<float> r(v);
  for (float &x : r) x += d;
  return r;
}

}  // namespace

int load_image(char *name, std::vector<float> &img, unsigned *width, unsigned *height,
               unsigned *chnls) {
  if (log_call("load_image", std::string(name) + " in=" + first(img))) return 1;
  const unsigned *d = control().dims;
  img.assign(d[0] * d[1] * d[2], 0.f);
  for (size_t i = 0; i < img.size(); i++) img[i] = 20.f + 0.5f * (float)i;
  *width = d[0];
  *height = d[1];
  *chnls = d[2];
  return 0;
}

void add_noise(const std::vector<float> &img, std::vector<float> &img_noisy, const float sigma) {
  log_call("add_noise",
           "ref=" + first(img) + " noisy=" + first(img_noisy) + " sigma=" + bits(sigma));
  img_noisy = plus(img, 5.f);
}

int run_tarnel(const float sigma, std::vector<float> &img_noisy, std::vector<float> &img_basic,
               std::vector<float> &img_denoised, const unsigned width, const unsigned height,
               const unsigned chnls, const bool useSD_h, const bool useSD_w,
               const unsigned tau_2D_hard, const unsigned tau_2D_wien, const unsigned color_space) {
  std::ostringstream a;
  a << "sigma=" << bits(sigma) << " noisy=" << first(img_noisy) << " basic=" << first(img_basic)
    << " final=" << first(img_denoised) << " dims=" << width << ',' << height << ',' << chnls
    << " sd=" << useSD_h << ',' << useSD_w << " codes=" << tau_2D_hard << ',' << tau_2D_wien << ','
    << color_space;
  if (log_call("run_tarnel", a.str())) return 1;
  img_basic = plus(img_noisy, 1.f);
  img_denoised = plus(img_noisy, 2.f);
  return 0;
}

int compute_psnr(const std::vector<float> &img_1, const std::vector<float> &img_2, float *psnr,
                 float *rmse) {
  if (log_call("compute_psnr", "ref=" + first(img_1) + " est=" + first(img_2))) return 1;
  *psnr = img_2[0] + 0.123456f;
  *rmse = img_2[0] * 1e-6f;
  return 0;
}

int compute_diff(const std::vector<float> &img, const std::vector<float> &img_denoised,
                 std::vector<float> &img_diff, const float sigma) {
  return log_call("compute_diff", "ref=" + first(img) + " est=" + first(img_denoised) +
                                      " diff=" + first(img_diff) + " sigma=" + bits(sigma))
             ? 1
             : 0;
}

int save_image(char *name, std::vector<float> &img, const unsigned width, const unsigned height,
               const unsigned chnls) {
  std::ostringstream a;
  a << name << " img=" << first(img) << " dims=" << width << ',' << height << ',' << chnls;
  return log_call("save_image", a.str()) ? 1 : 0;
}
