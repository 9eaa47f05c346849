// Image data deflated in pieces: files that libpng decodes to the samples
// given, with the same bytes for every thread count, for every filter,
// channel count and a piece size from one row to the whole image.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/io_png.h"
#include "io/png_pieces.h"
#include "testutil.h"

namespace {

std::vector<unsigned char> encode(const float *f32, const unsigned char *u8, size_t nx, size_t ny,
                                  size_t nc, const png_pieces_options &opt) {
  std::vector<unsigned char> out;
  const bool ok =
      png_pieces_encode(f32, u8, nx, ny, nc, opt, [&](const unsigned char *b, size_t n) {
        out.insert(out.end(), b, b + n);
        return true;
      });
  if (!ok) out.clear();
  return out;
}

// The samples libpng decodes from the file's bytes, planar.
std::vector<unsigned char> decode(const std::string &path, const std::vector<unsigned char> &png,
                                  size_t *nx, size_t *ny, size_t *nc) {
  testutil::write_file(path, std::string(png.begin(), png.end()));
  unsigned char *px = io_png_read_u8(path.c_str(), nx, ny, nc);
  if (px == nullptr) return {};
  std::vector<unsigned char> v(px, px + *nx * *ny * *nc);
  std::free(px);
  return v;
}

TEST(PngPieces, DecodeToTheSamplesWithTheSameBytesForEveryThreadCount) {
  const std::string dir = testutil::scratch_dir("png_pieces");
  const size_t sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {13, 17}, {100, 77}};
  uint32_t seed = 99;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (const auto &s : sizes)
    for (size_t nc = 1; nc <= 4; nc++) {
      const size_t nx = s[0], ny = s[1];
      // Smooth rows with noise and samples beyond 0..255 (saturated).
      std::vector<float> px(nx * ny * nc);
      for (size_t i = 0; i < px.size(); i++)
        px[i] = float((i % nx) * 2 + (i / nx) % ny) + float(next() % 40) - 20.f + 0.5f;
      std::vector<unsigned char> want(px.size());
      for (size_t i = 0; i < px.size(); i++) want[i] = png_sample_from_f32(px[i]);
      for (int f = PNG_ROWS_NONE; f <= PNG_ROWS_PAETH; f++)
        for (size_t piece : {size_t(1), size_t(200), kPngPieceBytes}) {
          png_pieces_options opt = {png_filter_type(f), f == PNG_ROWS_NONE ? 0 : 1, 1, piece};
          const std::vector<unsigned char> one = encode(px.data(), nullptr, nx, ny, nc, opt);
          ASSERT_FALSE(one.empty());
          size_t gx = 0, gy = 0, gc = 0;
          EXPECT_EQ(decode(dir + "/p.png", one, &gx, &gy, &gc), want)
              << nx << "x" << ny << "x" << nc << " filter " << f << " piece " << piece;
          EXPECT_EQ(gx * 10000 + gy * 10 + gc, nx * 10000 + ny * 10 + nc);
          for (unsigned threads : {2u, 7u}) {
            opt.threads = threads;
            EXPECT_EQ(encode(px.data(), nullptr, nx, ny, nc, opt), one) << threads;
          }
          // Byte samples give the bytes of their floats.
          opt.threads = 3;
          EXPECT_EQ(encode(nullptr, want.data(), nx, ny, nc, opt), one);
        }
    }
}

// Through the writer: tarnel-like settings decode to the default writer's
// samples; the pieces need rows in order and one filter.
TEST(PngPieces, WriterOptions) {
  const std::string dir = testutil::scratch_dir("png_pieces_writer");
  const size_t nx = 301, ny = 1203, nc = 3;  // over a megabyte: several pieces
  std::vector<float> px(nx * ny * nc);
  for (size_t i = 0; i < px.size(); i++) px[i] = float((i * 7919) % 300);
  const std::string ref = dir + "/ref.png", got = dir + "/got.png";
  ASSERT_EQ(io_png_write_f32(ref.c_str(), px.data(), nx, ny, nc), 0);
  io_png_write_options opt = {false, 1, IO_PNG_FILTER_UP, 1, true};
  ASSERT_EQ(io_png_write_f32_with(got.c_str(), px.data(), nx, ny, nc, &opt), 0);
  const std::string one = testutil::read_file(got);
  opt.threads = 5;
  io_png_buffer buf;
  ASSERT_EQ(io_png_encode_f32(&buf, px.data(), nx, ny, nc, &opt), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data), buf.size), one);
  io_png_buffer_free(&buf);
  size_t ax, ay, ac, bx, by, bc;
  unsigned char *a = io_png_read_u8(ref.c_str(), &ax, &ay, &ac);
  unsigned char *b = io_png_read_u8(got.c_str(), &bx, &by, &bc);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  EXPECT_EQ(std::memcmp(a, b, nx * ny * nc), 0);
  std::free(a);
  std::free(b);

  const io_png_write_options bad[] = {{true, 1, IO_PNG_FILTER_UP, 1, true},
                                      {false, 1, IO_PNG_FILTER_UP | IO_PNG_FILTER_SUB, 1, true},
                                      {false, 1, 0, 1, true}};
  for (const auto &o : bad) {
    EXPECT_EQ(io_png_write_f32_with((dir + "/bad.png").c_str(), px.data(), nx, ny, nc, &o), -1);
    EXPECT_FALSE(testutil::file_exists(dir + "/bad.png"));
  }
}

// A sink that refuses ends the encoding there.
TEST(PngPieces, RefusingSinkStopsTheEncoding) {
  std::vector<unsigned char> px(40 * 30, 7);
  int calls = 0;
  const png_pieces_options opt = {PNG_ROWS_UP, 1, 2, 64};
  EXPECT_FALSE(png_pieces_encode(nullptr, px.data(), 40, 30, 1, opt,
                                 [&](const unsigned char *, size_t) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
}

// A row too long for one piece is refused before any sample is read or any
// byte is emitted.
TEST(PngPieces, RowLongerThanAPieceCanHoldIsRefused) {
  const unsigned char px = 0;
  const png_pieces_options opt = {PNG_ROWS_UP, 1, 2, kPngPieceBytes};
  bool emitted = false;
  EXPECT_FALSE(png_pieces_encode(nullptr, &px, (size_t(1) << 28) + 1, 1, 4, opt,
                                 [&](const unsigned char *, size_t) { return emitted = true; }));
  EXPECT_FALSE(emitted);
}

}  // namespace
