// The PNG unit against files written and decoded by libpng directly: the
// reduction rules of every colour type and bit depth, the grey formulas,
// broken and hostile files, the writers' header and float conversion, and
// "-" for standard input and output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "io/io_png.h"
#include "io/png_rows.h"
#include "io_png_fixtures.h"
#include "parallel/parallel.h"
#include "testutil.h"

namespace {

using pngfix::Kind;
using testutil::file_exists;
using testutil::read_file;
using testutil::write_file;

constexpr size_t kUntouched = 7777;

// One reader's result, samples widened to float (bytes convert exactly).
struct Result {
  bool ok = false;
  size_t nx = kUntouched, ny = kUntouched, nc = kUntouched;
  std::vector<float> v;
};

struct Reader {
  const char *name;
  bool is_float;
  std::function<void *(const char *, size_t *, size_t *, size_t *)> call;
  int planes;  // 0: as decoded; 3 or 1 by construction
};

const std::vector<Reader> &readers() {
  static const std::vector<Reader> r = {
      {"io_png_read_u8", false,
       [](const char *f, size_t *x, size_t *y, size_t *c) -> void * {
         return io_png_read_u8(f, x, y, c);
       },
       0},
      {"io_png_read_f32", true,
       [](const char *f, size_t *x, size_t *y, size_t *c) -> void * {
         return io_png_read_f32(f, x, y, c);
       },
       0},
      {"io_png_read_u8_rgb", false,
       [](const char *f, size_t *x, size_t *y, size_t *) -> void * {
         return io_png_read_u8_rgb(f, x, y);
       },
       3},
      {"io_png_read_f32_rgb", true,
       [](const char *f, size_t *x, size_t *y, size_t *) -> void * {
         return io_png_read_f32_rgb(f, x, y);
       },
       3},
      {"io_png_read_u8_gray", false,
       [](const char *f, size_t *x, size_t *y, size_t *) -> void * {
         return io_png_read_u8_gray(f, x, y);
       },
       1},
      {"io_png_read_f32_gray", true,
       [](const char *f, size_t *x, size_t *y, size_t *) -> void * {
         return io_png_read_f32_gray(f, x, y);
       },
       1},
  };
  return r;
}

Result read_with(const Reader &rd, const std::string &path) {
  Result r;
  void *p = rd.call(path.c_str(), &r.nx, &r.ny, &r.nc);
  if (p == nullptr) return r;
  r.ok = true;
  if (rd.planes) r.nc = rd.planes;
  const size_t n = r.nx * r.ny * r.nc;
  if (rd.is_float) {
    const float *f = static_cast<float *>(p);
    r.v.assign(f, f + n);
  } else {
    const unsigned char *b = static_cast<unsigned char *>(p);
    r.v.assign(b, b + n);
  }
  std::free(p);
  return r;
}

// The grey formulas with their fixed arithmetic.
float ref_gray_u8(float r, float g, float b) {
  uint32_t v = (6968u * uint32_t(r) + 23434u * uint32_t(g) + 2366u * uint32_t(b) + 16384u) >> 15;
  return float(v);
}
float ref_gray_f32(float r, float g, float b) {
  return float((double(r) * 0.21263900587151 + double(g) * 0.715168678767756) +
               double(b) * 0.072192315360734);
}

// What a reader must return for a file of kind k holding samples s.
std::vector<float> expected(const Reader &rd, const Kind &k, size_t w, size_t h,
                            const std::vector<uint16_t> &s) {
  const size_t fc = pngfix::file_channels(k.color_type), n = w * h;
  std::vector<float> planar(fc * n);
  for (size_t c = 0; c < fc; c++)
    for (size_t i = 0; i < n; i++)
      planar[c * n + i] = float(k.bit_depth == 16 ? s[i * fc + c] >> 8 : s[i * fc + c]);
  if (rd.planes == 0) return planar;
  const bool colour = fc >= 3;
  if (rd.planes == 3) {
    std::vector<float> out(3 * n);
    for (size_t c = 0; c < 3; c++)
      for (size_t i = 0; i < n; i++) out[c * n + i] = planar[(colour ? c : 0) * n + i];
    return out;
  }
  std::vector<float> out(planar.begin(), planar.begin() + n);
  if (colour)
    for (size_t i = 0; i < n; i++)
      out[i] =
          (rd.is_float ? ref_gray_f32 : ref_gray_u8)(planar[i], planar[n + i], planar[2 * n + i]);
  return out;
}

// Runs body in a forked child with standard input and output redirected
// (an empty path keeps the stream, "closed" closes it); the child's return
// value is the exit status.
int in_child(const std::string &in, const std::string &out, const std::function<int()> &body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!in.empty()) {
      int fd = open(in.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0) _exit(90);
    }
    if (out == "closed") {
      close(1);
    } else if (!out.empty()) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(91);
    }
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int count(const std::string &hay, const std::string &needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

std::string fixture(const Kind &k, uint32_t w, uint32_t h, uint32_t seed,
                    std::vector<uint16_t> *samples = nullptr) {
  std::vector<uint16_t> s = pngfix::pattern(k, w, h, seed);
  if (samples) *samples = s;
  return pngfix::encode(k, w, h, s);
}

TEST(IoPngInfo, IdentificationText) { EXPECT_STREQ(io_png_info(), "using io_png 0.20110825"); }

// Every colour type and bit depth, plain and interlaced, through every
// reader: 16-bit samples give their high byte, 1/2/4-bit samples and
// palette indices their stored values, alpha kept or dropped as the reader
// says, and floats the very same whole numbers.
TEST(IoPngRead, EveryKindThroughEveryReader) {
  const std::string dir = testutil::scratch_dir("io_png_kinds");
  const uint32_t w = 13, h = 9;  // partial Adam7 blocks and packed bytes
  for (const Kind &k : pngfix::all_kinds()) {
    std::vector<uint16_t> s;
    const std::string path = dir + "/f.png";
    write_file(path, fixture(k, w, h, k.color_type * 100 + k.bit_depth, &s));
    for (const Reader &rd : readers()) {
      SCOPED_TRACE(pngfix::describe(k) + ", " + rd.name);
      Result r = read_with(rd, path);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.nx, w);
      EXPECT_EQ(r.ny, h);
      const std::vector<float> want = expected(rd, k, w, h, s);
      EXPECT_EQ(r.nc * w * h, want.size());
      EXPECT_EQ(testutil::first_bit_difference(r.v, want), -1);
      if (rd.planes == 0) {
        // Values are not rescaled: the largest sample is the depth's maximum.
        float top = 0;
        for (float v : r.v) top = std::max(top, v);
        EXPECT_EQ(top, k.bit_depth >= 8 ? 255.0f : float((1 << k.bit_depth) - 1));
      }
    }
  }
}

TEST(IoPngRead, SixteenBitSamplesGiveTheirHighByte) {
  const std::string path = testutil::scratch_dir("io_png_16") + "/g16.png";
  const Kind k{PNG_COLOR_TYPE_GRAY, 16, false};
  write_file(path, pngfix::encode(k, 6, 1, {255, 256, 511, 0x1234, 0xff00, 65535}));
  for (const Reader &rd : readers()) {
    SCOPED_TRACE(rd.name);
    Result r = read_with(rd, path);
    ASSERT_TRUE(r.ok);
    std::vector<float> want = {0, 1, 1, 0x12, 255, 255};
    if (rd.planes == 3) want.insert(want.end(), {0, 1, 1, 0x12, 255, 255, 0, 1, 1, 0x12, 255, 255});
    EXPECT_EQ(r.v, want);
  }
}

TEST(IoPngGray, FormulasGiveTheReferenceFigures) {
  const std::string path = testutil::scratch_dir("io_png_grey") + "/rgb.png";
  const Kind k{PNG_COLOR_TYPE_RGB, 8, false};
  write_file(path, pngfix::encode(k, 4, 1, {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30}));
  Result b = read_with(readers()[4], path);
  Result f = read_with(readers()[5], path);
  ASSERT_TRUE(b.ok && f.ok);
  EXPECT_EQ(b.v, (std::vector<float>{54, 182, 18, 19}));
  const double figures[] = {54.222946, 182.36801, 18.40904, 18.595533};
  const unsigned char px[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};
  for (int i = 0; i < 4; i++) {
    EXPECT_NEAR(f.v[i], figures[i], 5e-6) << i;
    EXPECT_EQ(testutil::float_bits(f.v[i]),
              testutil::float_bits(ref_gray_f32(px[i][0], px[i][1], px[i][2])));
  }
}

TEST(IoPngGray, EqualColourSamplesGiveTheirValue) {
  const std::string path = testutil::scratch_dir("io_png_grey_eq") + "/rgb.png";
  std::vector<uint16_t> s;
  for (uint16_t v = 0; v < 256; v++) s.insert(s.end(), {v, v, v});
  write_file(path, pngfix::encode({PNG_COLOR_TYPE_RGB, 8, true}, 256, 1, s));
  for (int i : {4, 5}) {
    Result r = read_with(readers()[i], path);
    ASSERT_TRUE(r.ok);
    for (int v = 0; v < 256; v++) ASSERT_EQ(r.v[v], float(v)) << readers()[i].name;
  }
}

// Every reader refuses the file: a null result, the size variables left
// alone, and the given number of libpng lines on standard error.
void expect_refused(const std::string &what, const std::string &dir, const std::string &bytes,
                    int libpng_lines) {
  const std::string path = dir + "/refused.png";
  write_file(path, bytes);
  for (const Reader &rd : readers()) {
    SCOPED_TRACE(what + ", " + rd.name);
    testing::internal::CaptureStderr();
    Result r = read_with(rd, path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.nx, kUntouched);
    EXPECT_EQ(r.ny, kUntouched);
    EXPECT_EQ(r.nc, kUntouched);
    EXPECT_EQ(count(err, "libpng error: "), libpng_lines) << err;
  }
}

// Broken files through every reader: one libpng line exactly when libpng saw
// the file.
TEST(IoPngRead, BrokenFilesFailCleanly) {
  const std::string dir = testutil::scratch_dir("io_png_broken");
  const std::string good = fixture({PNG_COLOR_TYPE_RGB, 8, false}, 40, 30, 3);
  const size_t idat = good.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  std::string bad_crc = good;
  bad_crc[idat + 10] ^= 0x55;
  std::string bad_sig = good;
  bad_sig[5] = 'X';
  const struct {
    const char *name;
    std::string bytes;
    int libpng_lines;
  } cases[] = {
      {"empty", "", 0},
      {"3 bytes", good.substr(0, 3), 0},
      {"not a PNG", "GIF89a" + good.substr(6), 0},
      {"bytes 5 to 8 wrong", bad_sig, 1},
      {"cut in the header", good.substr(0, 20), 1},
      {"cut in the image data", good.substr(0, idat + 60), 1},
      {"cut before the end chunk", good.substr(0, good.size() - 12), 1},
      {"image data corrupted", bad_crc, 1},
  };
  for (const auto &c : cases) expect_refused(c.name, dir, c.bytes, c.libpng_lines);
}

TEST(IoPngRead, NullArgumentsAndMissingFiles) {
  const std::string path = testutil::scratch_dir("io_png_null") + "/f.png";
  write_file(path, fixture({PNG_COLOR_TYPE_GRAY, 8, false}, 3, 3, 1));
  size_t x = kUntouched, y = kUntouched, c = kUntouched;
  EXPECT_EQ(io_png_read_u8(nullptr, &x, &y, &c), nullptr);
  EXPECT_EQ(io_png_read_f32(path.c_str(), nullptr, &y, &c), nullptr);
  EXPECT_EQ(io_png_read_f32(path.c_str(), &x, nullptr, &c), nullptr);
  EXPECT_EQ(io_png_read_u8(path.c_str(), &x, &y, nullptr), nullptr);
  EXPECT_EQ(io_png_read_u8_rgb(path.c_str(), nullptr, &y), nullptr);
  EXPECT_EQ(io_png_read_f32_gray(nullptr, &x, &y), nullptr);
  EXPECT_EQ(x + y + c, 3 * kUntouched);
  for (const Reader &rd : readers()) EXPECT_FALSE(read_with(rd, path + ".missing").ok) << rd.name;
}

// "-" alone is standard input, which stays usable afterwards; "-x.png" is a
// file like any other.
TEST(IoPngRead, DashReadsStandardInput) {
  const std::string dir = testutil::scratch_dir("io_png_stdin");
  std::vector<uint16_t> s;
  const std::string piped = fixture({PNG_COLOR_TYPE_GRAY_ALPHA, 8, true}, 5, 4, 9, &s);
  write_file(dir + "/in.bin", piped + "TAIL");
  write_file(dir + "/-x.png", fixture({PNG_COLOR_TYPE_GRAY, 8, false}, 2, 7, 1));
  const int status = in_child(dir + "/in.bin", "", [&]() {
    if (chdir(dir.c_str()) != 0) return 10;
    size_t x, y, c;
    unsigned char *f = io_png_read_u8("-x.png", &x, &y, &c);
    if (f == nullptr || x != 2 || y != 7 || c != 1) return 11;
    std::free(f);
    unsigned char *p = io_png_read_u8("-", &x, &y, &c);
    if (p == nullptr || x != 5 || y != 4 || c != 2) return 12;
    for (size_t i = 0; i < 20; i++)
      if (p[i] != s[2 * i] || p[20 + i] != s[2 * i + 1]) return 13;
    std::free(p);
    char tail[5] = {0};
    if (std::fread(tail, 1, 4, stdin) != 4 || std::string(tail) != "TAIL") return 14;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Files written: 8-bit, Adam7, the colour type of the channel count, and the
// planes interleaved in order (alpha from the last plane) as libpng sees them.
TEST(IoPngWrite, FilesAreEightBitAdam7InPlaneOrder) {
  const std::string dir = testutil::scratch_dir("io_png_write");
  const int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                       PNG_COLOR_TYPE_RGB_ALPHA};
  const uint32_t w = 11, h = 6, n = w * h;
  for (uint8_t nc = 1; nc <= 4; nc++) {
    SCOPED_TRACE(int(nc));
    std::vector<unsigned char> bytes(n * nc);
    std::vector<float> floats(n * nc);
    for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = static_cast<unsigned char>((i * 37 + nc) % 256);
      floats[i] = float(bytes[i]);
    }
    const std::string pu8 = dir + "/u8.png", pf32 = dir + "/f32.png";
    ASSERT_EQ(io_png_write_u8(pu8.c_str(), bytes.data(), w, h, nc), 0);
    ASSERT_EQ(io_png_write_f32(pf32.c_str(), floats.data(), w, h, nc), 0);
    EXPECT_EQ(read_file(pu8), read_file(pf32));
    pngfix::Decoded d = pngfix::decode(read_file(pu8));
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.bit_depth, 8);
    EXPECT_EQ(d.interlace, PNG_INTERLACE_ADAM7);
    EXPECT_EQ(d.color_type, types[nc]);
    ASSERT_EQ(d.samples.size(), bytes.size());
    for (size_t c = 0; c < nc; c++)
      for (size_t i = 0; i < n; i++) ASSERT_EQ(d.samples[i * nc + c], bytes[c * n + i]);
    size_t x, y, c;
    unsigned char *back = io_png_read_u8(pu8.c_str(), &x, &y, &c);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(back, back + n * nc), bytes);
    EXPECT_EQ(c, nc);
    std::free(back);
  }
}

TEST(IoPngWrite, FloatsRoundHalfUpAndSaturate) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    unsigned char out;
  } table[] = {{-0.5f, 0},     {std::nextafter(0.5f, 0.0f), 0},
               {0.5f, 1},      {1.5f, 2},
               {2.5f, 3},      {254.5f, 255},
               {255.4f, 255},  {255.5f, 255},
               {300.0f, 255},  {-3.0f, 0},
               {-0.6f, 0},     {std::nanf(""), 0},
               {inf, 255},     {-inf, 0},
               {127.49f, 127}, {1e30f, 255}};
  std::vector<float> in;
  for (const auto &t : table) in.push_back(t.in);
  const std::string path = testutil::scratch_dir("io_png_f2b") + "/t.png";
  ASSERT_EQ(io_png_write_f32(path.c_str(), in.data(), uint32_t(in.size()), 1, 1), 0);
  Result r = read_with(readers()[0], path);
  ASSERT_TRUE(r.ok);
  for (size_t i = 0; i < in.size(); i++) EXPECT_EQ(r.v[i], table[i].out) << "input " << in[i];
}

// Calls bound to fail never create or truncate the file.
TEST(IoPngWrite, RefusedCallsTouchNoFile) {
  const std::string dir = testutil::scratch_dir("io_png_refused");
  const unsigned char px[5 * 4] = {0};
  const struct {
    const char *name;
    uint32_t w, h;
    uint8_t nc;
    bool null_data;
  } cases[] = {{"zero width", 0, 2, 1, false},     {"zero height", 2, 0, 1, false},
               {"zero channels", 2, 2, 0, false},  {"five channels", 2, 2, 5, false},
               {"255 channels", 2, 2, 255, false}, {"null data", 2, 2, 1, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fresh = dir + "/fresh.png", kept = dir + "/kept.png";
    write_file(kept, "keep me");
    const unsigned char *d = c.null_data ? nullptr : px;
    const std::vector<float> fpx(20, 0.0f);
    const float *fd = c.null_data ? nullptr : fpx.data();
    EXPECT_EQ(io_png_write_u8(fresh.c_str(), d, c.w, c.h, c.nc), -1);
    EXPECT_EQ(io_png_write_f32(fresh.c_str(), fd, c.w, c.h, c.nc), -1);
    EXPECT_FALSE(file_exists(fresh));
    EXPECT_EQ(io_png_write_u8(kept.c_str(), d, c.w, c.h, c.nc), -1);
    EXPECT_EQ(io_png_write_f32(kept.c_str(), fd, c.w, c.h, c.nc), -1);
    EXPECT_EQ(read_file(kept), "keep me");
  }
  EXPECT_EQ(io_png_write_u8(nullptr, px, 2, 2, 1), -1);
}

TEST(IoPngWrite, FailedWritesReportFailure) {
  const std::string dir = testutil::scratch_dir("io_png_wfail");
  std::vector<unsigned char> px(1000001, 7);
  EXPECT_EQ(io_png_write_u8((dir + "/no/such/dir.png").c_str(), px.data(), 4, 4, 1), -1);
  // A full disk: the data never reaches the file (small and large images,
  // failing in the stream's buffer or in libpng's own write).
  EXPECT_EQ(io_png_write_u8("/dev/full", px.data(), 4, 4, 1), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(io_png_write_u8("/dev/full", px.data(), 1000, 1000, 1), -1);
  testing::internal::GetCapturedStderr();
  // A header libpng refuses: one libpng line, and no file is left behind,
  // nor is an older one harmed.
  const std::string wide = dir + "/wide.png";
  testing::internal::CaptureStderr();
  EXPECT_EQ(io_png_write_u8(wide.c_str(), px.data(), 1000001, 1, 1), -1);
  EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "libpng error: "), 1);
  EXPECT_FALSE(file_exists(wide));
  write_file(wide, "old");
  testing::internal::CaptureStderr();
  EXPECT_EQ(io_png_write_u8(wide.c_str(), px.data(), 1000001, 1, 1), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(wide), "old");
}

// "-" alone is standard output, which stays open; a full or closed standard
// output is a failure.
TEST(IoPngWrite, DashWritesStandardOutput) {
  const std::string dir = testutil::scratch_dir("io_png_stdout");
  const unsigned char px[6] = {1, 2, 3, 4, 5, 6};
  const std::string out = dir + "/out.bin";
  EXPECT_EQ(in_child("", out,
                     [&]() {
                       if (io_png_write_u8("-", px, 3, 2, 1) != 0) return 1;
                       std::fputs("TAIL", stdout);
                       return std::fflush(stdout) == 0 ? 0 : 2;
                     }),
            0);
  const std::string bytes = read_file(out);
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "TAIL");
  Result r = read_with(readers()[0], out);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.v, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(file_exists(dir + "/-"));

  for (const char *target : {"/dev/full", "closed"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(
        in_child("", target, [&]() { return io_png_write_u8("-", px, 3, 2, 1) == -1 ? 0 : 1; }), 0);
  }
}

}  // namespace

namespace {

// Headers that declare what cannot be held or data that ends early: a null
// result from every reader, sizes untouched, and no crash. Images beyond the
// limits are refused from the header, before libpng decodes a row, so that
// libpng says nothing about them; the others give one libpng line.
TEST(IoPngHostile, ImpossibleOrUnfinishedImagesFailCleanly) {
  const std::string dir = testutil::scratch_dir("io_png_hostile");
  const std::string row16(1 + 6 * 4, '\0');  // one filter byte, 4 RGB pixels
  const struct {
    const char *name;
    std::string bytes;
    io_png_status status;
  } cases[] = {
      // 8 TB of decoded rows from a few bytes of data
      {"10^6 x 10^6 RGBA 16-bit",
       pngfix::craft(1000000, 1000000, 16, 6, std::string(5000, '\0'), false), IO_PNG_TOO_LARGE},
      {"10^6 x 10^6 grey, complete stream",
       pngfix::craft(1000000, 1000000, 8, 0, std::string(1000001, '\0')), IO_PNG_TOO_LARGE},
      {"width 2^31-1, one 16-bit row", pngfix::craft(0x7fffffffu, 1, 16, 0, row16),
       IO_PNG_TOO_LARGE},
      {"width 2^32-1", pngfix::craft(0xffffffffu, 1, 8, 0, row16), IO_PNG_DECODE_ERROR},
      {"width 0", pngfix::craft(0, 1, 8, 0, row16), IO_PNG_DECODE_ERROR},
      {"fewer rows than declared", pngfix::craft(4, 100, 16, 2, row16 + row16),
       IO_PNG_DECODE_ERROR},
      {"no image data",
       pngfix::signature() + pngfix::ihdr(4, 4, 8, 0, 0) + pngfix::chunk("IEND", ""),
       IO_PNG_DECODE_ERROR},
      // A text chunk that declares 1.8 GB in a file of a few hundred bytes.
      {"huge text chunk",
       pngfix::signature() + pngfix::ihdr(4, 4, 8, 0, 0) + pngfix::be32(1860567052) + "tEXt" +
           std::string(300, 'a'),
       IO_PNG_DECODE_ERROR},
  };
  for (const auto &c : cases) {
    expect_refused(c.name, dir, c.bytes, c.status == IO_PNG_DECODE_ERROR ? 1 : 0);
    io_png_status status = IO_PNG_OK;
    size_t x, y, n;
    testing::internal::CaptureStderr();
    EXPECT_EQ(io_png_read_f32_ex((dir + "/refused.png").c_str(), &x, &y, &n, nullptr, &status),
              nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.name;
  }
}

// The limits are the caller's, checked on the header: what they refuse is
// reported with the declared size, what they admit reads as usual.
TEST(IoPngLimits, CallerLimitsDecideFromTheHeader) {
  const std::string path = testutil::scratch_dir("io_png_limits") + "/rgb.png";
  write_file(path, fixture({PNG_COLOR_TYPE_RGB_ALPHA, 8, true}, 40, 30, 5));
  const io_png_limits def = io_png_default_limits();
  EXPECT_EQ(def.max_samples, 2147483647u);
  const struct {
    const char *name;
    size_t io_png_limits::*field;
    size_t value;
    io_png_status status;
  } cases[] = {
      {"samples exactly", &io_png_limits::max_samples, 40 * 30 * 4, IO_PNG_OK},
      {"one sample fewer", &io_png_limits::max_samples, 40 * 30 * 4 - 1, IO_PNG_TOO_LARGE},
      {"width exactly", &io_png_limits::max_width, 40, IO_PNG_OK},
      {"narrower", &io_png_limits::max_width, 39, IO_PNG_TOO_LARGE},
      {"lower", &io_png_limits::max_height, 29, IO_PNG_TOO_LARGE},
      // libpng cannot even set up its structures in this
      {"decoder memory", &io_png_limits::max_decoder_bytes, 100, IO_PNG_NO_MEMORY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    io_png_limits lim = def;
    lim.*c.field = c.value;
    size_t x = kUntouched, y = kUntouched, n = kUntouched;
    io_png_status status = IO_PNG_DECODE_ERROR;
    testing::internal::CaptureStderr();
    unsigned char *p = io_png_read_u8_ex(path.c_str(), &x, &y, &n, &lim, &status);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(p != nullptr, c.status == IO_PNG_OK);
    std::free(p);
    if (c.status == IO_PNG_NO_MEMORY) continue;  // sizes untouched
    EXPECT_EQ(x, 40u);
    EXPECT_EQ(y, 30u);
    EXPECT_EQ(n, 4u);
  }
  // 46341^2 grey samples, one more than 2^31 - 1, from a small file: refused
  // at once by default.
  const std::string big = path + ".big";
  write_file(big, pngfix::craft(46341, 46341, 8, 0, std::string(46342, '\0'), false));
  size_t x, y, n;
  io_png_status status = IO_PNG_OK;
  EXPECT_EQ(io_png_read_f32_ex(big.c_str(), &x, &y, &n, nullptr, &status), nullptr);
  EXPECT_EQ(status, IO_PNG_TOO_LARGE);
  EXPECT_EQ(x * y * n, 2147488281u);
}

}  // namespace

namespace {

// The widest row libpng accepts, 16-bit colour: read whole, high bytes kept.
TEST(IoPngHostile, WidestSixteenBitRowReads) {
  const uint32_t w = 1000000;
  std::string raw(1 + size_t(w) * 6, '\0');
  for (size_t i = 0; i < size_t(w) * 3; i++) {
    raw[1 + 2 * i] = static_cast<char>((i * 7) & 255);
    raw[2 + 2 * i] = static_cast<char>(i & 255);
  }
  const std::string path = testutil::scratch_dir("io_png_wide") + "/w.png";
  write_file(path, pngfix::craft(w, 1, 16, PNG_COLOR_TYPE_RGB, raw));
  for (int i : {0, 1, 3, 4}) {
    SCOPED_TRACE(readers()[i].name);
    Result r = read_with(readers()[i], path);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.nx, w);
    ASSERT_EQ(r.ny, 1u);
    if (r.nc == 3) {
      for (size_t c = 0; c < 3; c++)
        for (size_t x = 0; x < w; x += 997)
          ASSERT_EQ(r.v[c * w + x], float(((x * 3 + c) * 7) & 255)) << x;
    } else {
      ASSERT_EQ(r.v[5], ref_gray_u8(105, 112, 119));  // samples 15..17
    }
  }
}

}  // namespace

namespace {

// The _rgb readers enlarge the decoded grey buffer to three planes. Under an
// address-space limit that admits the decoding but not the enlargement, they
// must give null (and free the buffer) rather than write through a failed
// reallocation. The sanitizers reserve address space of their own.
TEST(IoPngRead, FailedEnlargementGivesNull) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot hold a sanitizer's shadow memory";
#elif defined(SUITE_EMULATED)
  GTEST_SKIP() << "a user-mode emulator does not apply the program's address-space limit";
#else
  const char *preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr)
    GTEST_SKIP() << "valgrind manages the address space itself";
  const std::string dir = testutil::scratch_dir("io_png_enlarge");
  // 16 MB of bytes, or 16 MB of floats, grow to 48 MB
  const struct {
    uint32_t side;
    bool is_float;
  } cases[] = {{4000, false}, {2000, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.is_float ? "io_png_read_f32_rgb" : "io_png_read_u8_rgb");
    const std::string path = dir + "/grey.png";
    write_file(path, pngfix::craft(c.side, c.side, 8, PNG_COLOR_TYPE_GRAY,
                                   std::string((c.side + 1) * size_t(c.side), '\0')));
    const int status = in_child("", "", [&]() {
      unsigned long pages = 0;
      FILE *statm = std::fopen("/proc/self/statm", "r");
      if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) return 10;
      std::fclose(statm);
      struct rlimit rl;
      rl.rlim_cur = rl.rlim_max = pages * sysconf(_SC_PAGESIZE) + (40ul << 20);
      if (setrlimit(RLIMIT_AS, &rl) != 0) return 11;
      size_t x, y, n;
      void *plain = c.is_float ? static_cast<void *>(io_png_read_f32(path.c_str(), &x, &y, &n))
                               : static_cast<void *>(io_png_read_u8(path.c_str(), &x, &y, &n));
      if (plain == nullptr) return 12;  // the limit must admit the decoding
      std::free(plain);
      void *rgb = c.is_float ? static_cast<void *>(io_png_read_f32_rgb(path.c_str(), &x, &y))
                             : static_cast<void *>(io_png_read_u8_rgb(path.c_str(), &x, &y));
      return rgb == nullptr ? 0 : 13;
    });
    EXPECT_EQ(status, 0);
  }
#endif
}

// Threads reading, writing and failing at once share nothing (checked under
// ThreadSanitizer): each gets its own image back and its own failure.
TEST(IoPng, ConcurrentCallsAreIndependent) {
  const std::string dir = testutil::scratch_dir("io_png_threads");
  write_file(dir + "/broken.png", std::string("\x89PNG\r\n\x1a\n", 8) + "not a png");
  const int kThreads = 8;
  std::vector<int> ok(kThreads, 0);
  dctsuite::parallel_for(kThreads, kThreads, [&](size_t b, size_t e) {
    for (size_t t = b; t < e; ++t) {
      const uint32_t w = 17 + static_cast<uint32_t>(t), h = 9;
      std::vector<unsigned char> px(size_t(w) * h * 3);
      for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 7 + t);
      const std::string path = dir + "/t" + std::to_string(t) + ".png";
      bool good = true;
      for (int round = 0; round < 4; ++round) {
        good = good && io_png_write_u8(path.c_str(), px.data(), w, h, 3) == 0;
        size_t x = 0, y = 0, c = 0;
        unsigned char *back = io_png_read_u8(path.c_str(), &x, &y, &c);
        good = good && back != nullptr && x == w && y == h && c == 3 &&
               std::memcmp(back, px.data(), px.size()) == 0;
        std::free(back);
        good = good && io_png_read_u8((dir + "/broken.png").c_str(), &x, &y, &c) == nullptr;
      }
      ok[t] = good ? 1 : 0;
    }
  });
  EXPECT_EQ(ok, std::vector<int>(kThreads, 1));
}

}  // namespace

namespace {

// Encoding into memory or into an open stream gives the bytes of the file.
TEST(IoPngEncode, MemoryAndStreamGiveTheFileBytes) {
  const std::string dir = testutil::scratch_dir("io_png_encode");
  std::vector<float> px(61 * 47 * 3);
  for (size_t i = 0; i < px.size(); i++) px[i] = float((i * 37) % 300) - 20.5f;
  const std::string file = dir + "/f.png", streamed = dir + "/s.png";
  ASSERT_EQ(io_png_write_f32(file.c_str(), px.data(), 61, 47, 3), 0);
  io_png_buffer buf;
  ASSERT_EQ(io_png_encode_f32(&buf, px.data(), 61, 47, 3), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data), buf.size), read_file(file));
  io_png_buffer_free(&buf);
  EXPECT_EQ(buf.data, nullptr);
  FILE *fp = std::fopen(streamed.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(io_png_encode_f32_to(fp, px.data(), 61, 47, 3), 0);
  std::fclose(fp);
  EXPECT_EQ(read_file(streamed), read_file(file));
  // Refused calls leave an empty buffer.
  EXPECT_EQ(io_png_encode_f32(&buf, px.data(), 61, 47, 5), -1);
  EXPECT_EQ(buf.size, 0u);
  EXPECT_EQ(buf.data, nullptr);
}

// Other encoder settings give other bytes but the same samples; settings
// libpng has not are refused before a file is made.
TEST(IoPngEncode, WriteOptions) {
  const std::string dir = testutil::scratch_dir("io_png_options");
  std::vector<float> px(33 * 20 * 3);
  for (size_t i = 0; i < px.size(); i++) px[i] = float((i * 53) % 256);
  const std::string ref = dir + "/ref.png", fast = dir + "/fast.png";
  const io_png_write_options def = io_png_default_write_options();
  ASSERT_EQ(io_png_write_f32_with(ref.c_str(), px.data(), 33, 20, 3, &def), 0);
  ASSERT_EQ(io_png_write_f32(fast.c_str(), px.data(), 33, 20, 3), 0);
  EXPECT_EQ(read_file(ref), read_file(fast));  // the defaults are the writers'
  // A caller who sets one field gets the defaults in all the others.
  io_png_write_options one;
  one.threads = 3;
  ASSERT_EQ(io_png_write_f32_with(fast.c_str(), px.data(), 33, 20, 3, &one), 0);
  EXPECT_EQ(read_file(ref), read_file(fast));
  EXPECT_TRUE(one.interlace && one.compression_level == -1 && one.filters == 0 && !one.pieces);
  const io_png_write_options plain = {false, 1, IO_PNG_FILTER_UP};
  ASSERT_EQ(io_png_write_f32_with(fast.c_str(), px.data(), 33, 20, 3, &plain), 0);
  EXPECT_EQ(read_file(fast)[28], 0) << "not interlaced";
  EXPECT_NE(read_file(fast), read_file(ref));
  EXPECT_EQ(read_with(readers()[1], fast).v, read_with(readers()[1], ref).v);
  const io_png_write_options bad[] = {{false, 10, 0}, {false, 1, 0x01}};
  for (const auto &o : bad)
    EXPECT_EQ(io_png_write_f32_with((dir + "/bad.png").c_str(), px.data(), 33, 20, 3, &o), -1);
  EXPECT_EQ(io_png_write_f32_with((dir + "/bad.png").c_str(), px.data(), 33, 20, 3, nullptr), -1);
  EXPECT_FALSE(file_exists(dir + "/bad.png"));
}

}  // namespace

namespace {

// Rows prepared on several threads must give exactly the bytes of libpng's
// own adaptive filtering: images whose rows favour each filter, tie between
// filters, or leave libpng fewer filters (one row, one column), at widths
// where some Adam7 passes are one pixel wide or empty.
TEST(IoPngEncode, PreparedRowsGiveTheDefaultBytes) {
  const size_t sizes[][2] = {{1, 1}, {1, 9},   {9, 1},  {2, 2},    {3, 5},   {5, 3},
                             {8, 8}, {13, 17}, {64, 3}, {100, 77}, {1031, 7}};
  enum Pattern { kNoise, kFlat, kGradient, kEdges, kChecker, kSparse, kOutOfRange };
  uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  auto sample = [&](Pattern p, size_t x, size_t y, size_t c, size_t nx, size_t ny) -> float {
    switch (p) {
      case kNoise:
        return float(next() % 256);
      case kFlat:
        return 77.0f;
      case kGradient:  // Sub, Up, Avg and Paeth tie on many rows
        return float(x * 3 + y * 2 + c * 40);
      case kEdges:
        return (x > nx / 2) != (y > ny / 3) ? 250.0f : 3.0f;
      case kChecker:
        return (x + y + c) % 2 ? 128.0f : 127.0f;
      case kSparse:
        return 100.0f + float(next() % 5) + (next() % 97 == 0 ? 150.0f : 0.0f);
      case kOutOfRange:
        return float(int(next() % 400) - 70) + 0.5f;
    }
    return 0.0f;
  };
  int cases = 0;
  for (const auto &s : sizes)
    for (size_t nc = 1; nc <= 4; nc++)
      for (int p = kNoise; p <= kOutOfRange; p++) {
        const size_t nx = s[0], ny = s[1];
        std::vector<float> px(nx * ny * nc);
        for (size_t c = 0; c < nc; c++)
          for (size_t y = 0; y < ny; y++)
            for (size_t x = 0; x < nx; x++)
              px[(c * ny + y) * nx + x] = sample(Pattern(p), x, y, c, nx, ny);
        for (bool interlace : {true, false}) {
          io_png_write_options opt = io_png_default_write_options();
          opt.interlace = interlace;
          io_png_buffer ref, got;
          ASSERT_EQ(io_png_encode_f32(&ref, px.data(), nx, ny, nc, &opt), 0);
          for (unsigned threads : {2u, 7u}) {
            opt.threads = threads;
            ASSERT_EQ(io_png_encode_f32(&got, px.data(), nx, ny, nc, &opt), 0);
            EXPECT_TRUE(got.size == ref.size && std::memcmp(got.data, ref.data, ref.size) == 0)
                << nx << "x" << ny << "x" << nc << " pattern " << p << " interlace " << interlace
                << " threads " << threads;
            io_png_buffer_free(&got);
            cases++;
          }
          io_png_buffer_free(&ref);
        }
      }
  EXPECT_EQ(cases, 11 * 4 * 7 * 2 * 2);

  // Byte samples, a stream, and the plain writer's file.
  const std::string dir = testutil::scratch_dir("io_png_prepared");
  std::vector<unsigned char> u8(97 * 41 * 3);
  for (size_t i = 0; i < u8.size(); i++) u8[i] = static_cast<unsigned char>(next());
  ASSERT_EQ(io_png_write_u8((dir + "/ref.png").c_str(), u8.data(), 97, 41, 3), 0);
  io_png_write_options opt = io_png_default_write_options();
  opt.threads = 3;
  FILE *fp = std::fopen((dir + "/got.png").c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(io_png_encode_u8_to(fp, u8.data(), 97, 41, 3, &opt), 0);
  std::fclose(fp);
  EXPECT_EQ(read_file(dir + "/got.png"), read_file(dir + "/ref.png"));
}

// The choice itself: smallest sum of signed magnitudes, the lower filter
// type on a tie, a pass's first row against zeros.
TEST(IoPngEncode, FilterChoiceRule) {
  struct Case {
    std::vector<unsigned char> row, prev;  // prev empty: a pass's first row
    size_t bpp;
    png_filter_type want;
  };
  const Case cases[] = {
      {{10, 20, 30}, {0, 10, 20}, 1, PNG_ROWS_SUB},               // Sub, Up, Avg, Paeth all 30
      {{5, 5, 5, 5}, {5, 5, 5, 5}, 1, PNG_ROWS_UP},               // Up 0 before Paeth 0
      {{200, 200}, {}, 1, PNG_ROWS_SUB},                          // 200 weighs 56 (as -56)
      {{0, 0, 0}, {9, 9, 9}, 1, PNG_ROWS_NONE},                   // zeros: None first
      {{9, 9, 9, 1, 1, 1}, {}, 3, PNG_ROWS_NONE},                 // Sub: 9,9,9, 248,248,248
      {{100, 50, 100, 50}, {90, 40, 90, 40}, 2, PNG_ROWS_PAETH},  // Paeth 20, Up 40
      {{0, 100, 0, 100}, {100, 0, 100, 0}, 1, PNG_ROWS_NONE},     // None 200, Sub 300, Avg 350
  };
  for (const Case &c : cases)
    EXPECT_EQ(png_rows_choose_filter(c.row.data(), c.prev.empty() ? nullptr : c.prev.data(),
                                     c.row.size(), c.bpp),
              c.want)
        << int(c.row[0]) << "," << int(c.row[1]) << " bpp " << c.bpp;
}

}  // namespace

namespace {

// Rows prepared in ranges of any length by helpers, or one by one by the
// encoder itself, are the same rows with the same filters.
TEST(IoPngEncode, RowsPreparedInRangesOrOneByOneAgree) {
  const size_t nx = 29, ny = 23, nc = 3;
  std::vector<float> px(nx * ny * nc);
  for (size_t i = 0; i < px.size(); i++) px[i] = float((i * i * 7 + i / 29 * 13) % 263);
  for (bool interlace : {true, false}) {
    png_rows whole, ranged;
    ASSERT_TRUE(png_rows_init(&whole, nx, ny, nc, interlace, px.data(), nullptr));
    ASSERT_TRUE(png_rows_init(&ranged, nx, ny, nc, interlace, px.data(), nullptr));
    std::vector<unsigned char> scratch(nx * nc);
    png_rows_prepare(&whole, 0, whole.count, scratch.data());
    for (size_t step : {1, 3, 8}) {
      // Last range first: no range may rely on the row before it being there.
      std::memset(ranged.bytes, 0x5a, nx * ny * nc);
      for (size_t b = (ranged.count - 1) / step * step;; b -= step) {
        png_rows_prepare(&ranged, b, std::min(ranged.count, b + step), scratch.data());
        if (b == 0) break;
      }
      EXPECT_EQ(std::memcmp(ranged.bytes, whole.bytes, nx * ny * nc), 0) << step;
      EXPECT_EQ(std::memcmp(ranged.filters, whole.filters, whole.count), 0) << step;
    }
    std::vector<unsigned char> own[2] = {scratch, scratch};
    const unsigned char *prev = nullptr;
    for (size_t r = 0; r < whole.count; r++) {
      size_t bytes;
      bool first;
      const unsigned char *row = png_rows_row(&whole, r, &bytes, &first);
      EXPECT_EQ(png_rows_prepare_one(&whole, r, own[r & 1].data(), prev), whole.filters[r]) << r;
      EXPECT_EQ(std::memcmp(own[r & 1].data(), row, bytes), 0) << r;
      prev = own[r & 1].data();
    }
    png_rows_free(&whole);
    png_rows_free(&ranged);
  }
}

}  // namespace
