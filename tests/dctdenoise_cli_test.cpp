// The dctdenoise program run as a user runs it: arguments, messages, streams,
// exit statuses and the files it leaves behind.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/io_png.h"
#include "testutil.h"

using testutil::file_exists;
using testutil::run;
using testutil::RunResult;

namespace {

const std::string kBin = DCTDENOISE_BIN;

struct Image {
  size_t w = 0, h = 0, c = 0;
  std::vector<unsigned char> px;
};

Image read_png(const std::string &path) {
  Image im;
  unsigned char *p = io_png_read_u8(path.c_str(), &im.w, &im.h, &im.c);
  if (p) {
    im.px.assign(p, p + im.w * im.h * im.c);
    free(p);
  }
  return im;
}

// A textured test picture: 16x16 and 8x8 windows give visibly different results.
std::string make_png(const std::string &dir, const std::string &name, size_t w, size_t h,
                     size_t c) {
  std::vector<unsigned char> px(w * h * c);
  for (size_t k = 0; k < c; k++)
    for (size_t y = 0; y < h; y++)
      for (size_t x = 0; x < w; x++)
        px[k * w * h + y * w + x] =
            static_cast<unsigned char>((x * 7 + y * 13 + k * 50 + (x * y) % 23 * 5) % 256);
  const std::string path = dir + "/" + name;
  EXPECT_EQ(io_png_write_u8(path.c_str(), px.data(), static_cast<uint32_t>(w),
                            static_cast<uint32_t>(h), static_cast<uint8_t>(c)),
            0);
  return path;
}

RunResult dct(const std::vector<std::string> &args, const std::string &stdin_path = "/dev/null") {
  std::vector<std::string> argv{kBin};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, stdin_path);
}

std::string banner(const std::string &prog) {
  const std::string frame =
      " ************************************************************************** \n";
  return frame + " ***************************  DCT image denoising  ************************ \n" +
         frame + "Usage: " + prog + " ImClean.png sigma add_noise ImNoisy.png ImDenoised.png \n" +
         "Input\n"
         "ImClean: clean image, gray-level (1 channel) or color (3 channels) in PNG. \n"
         "sigma: standard deviation of i.i.d. Gaussian white noise to be added to ImClean. \n"
         "Output\n"
         "ImNoisy: noisy image in PNG. \n"
         "ImDenoised: denoised image in PNG. \n"
         "[optional 1/0]. 0: DCT window size 16x16 (default). 1: DCT window size 8x8.\n" +
         frame;
}

TEST(DctdenoiseCli, WrongArgumentCountPrintsBannerOnStderr) {
  const std::string dir = testutil::scratch_dir("cli_banner");
  for (int extra : {0, 1, 4, 7}) {
    std::vector<std::string> args;
    for (int i = 0; i < extra; i++) args.push_back(dir + "/arg" + std::to_string(i));
    const RunResult r = dct(args);
    EXPECT_EQ(r.status, 1) << extra;
    EXPECT_EQ(r.out, "") << extra;
    // Thirteen fixed lines around a credits line of the same framed width.
    const std::string b = banner(kBin);
    ASSERT_EQ(r.err.substr(0, b.size()), b) << extra;
    const std::string rest = r.err.substr(b.size());
    ASSERT_EQ(rest.size(), 2 * 77u);
    EXPECT_EQ(rest.substr(77),
              " ************************************************************************** \n");
    const std::string credits = rest.substr(0, 76);
    EXPECT_EQ(credits.substr(0, 2), " *");
    EXPECT_EQ(credits.substr(74), "* ");
    EXPECT_NE(credits.find("*  "), std::string::npos);
    EXPECT_NE(credits.find("  *"), std::string::npos);
  }
  EXPECT_FALSE(file_exists(dir + "/arg2"));
}

TEST(DctdenoiseCli, LoadFailuresAndChannelErrors) {
  const std::string dir = testutil::scratch_dir("cli_load");
  const std::string missing = dir + "/missing.png";
  RunResult r = dct({missing, "10", "1", dir + "/n.png", dir + "/d.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to load image file " + missing + "\n");
  EXPECT_EQ(r.out, "");

  testutil::write_file(dir + "/text.png", "not a PNG at all");
  r = dct({dir + "/text.png", "10", "1", dir + "/n.png", dir + "/d.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to load image file " + dir + "/text.png\n");

  for (size_t c : {2u, 4u}) {
    const std::string in = make_png(dir, "c" + std::to_string(c) + ".png", 20, 20, c);
    r = dct({in, "10", "1", dir + "/n.png", dir + "/d.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Error: Input image should have 1 channel (gray-level) or 3  channels (color). \n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(file_exists(dir + "/n.png"));
  EXPECT_FALSE(file_exists(dir + "/d.png"));
}

TEST(DctdenoiseCli, RejectsBadArgumentsBeforeWritingAnything) {
  const std::string dir = testutil::scratch_dir("cli_reject");
  const std::string grey15 = make_png(dir, "g15.png", 15, 40, 1);
  const std::string grey8 = make_png(dir, "g8.png", 8, 9, 1);
  const std::string n = dir + "/n.png", d = dir + "/d.png";
  struct Case {
    std::vector<std::string> args;
    std::string message_part;
  } cases[] = {
      {{grey15, "10", "1", n, d}, "15x40"},       {{grey15, "10", "1", n, d, "0"}, "16x16"},
      {{grey8, "10", "1", n, d, "junk"}, "8x9"},  {{grey8, "nan", "1", n, d, "1"}, "nan"},
      {{grey8, "inf", "0", n, d, "1"}, "inf"},    {{grey8, "-inf", "1", n, d, "1"}, "-inf"},
      {{grey8, "1e40", "1", n, d, "1"}, "1e40"},  {{grey8, "10", "1", grey8, d, "1"}, grey8},
      {{grey8, "10", "1", n, grey8, "1"}, grey8},
  };
  const std::string before = testutil::read_file(grey8);
  for (const Case &c : cases) {
    const RunResult r = dct(c.args);
    EXPECT_EQ(r.status, 1) << c.message_part;
    EXPECT_EQ(r.out, "") << c.message_part;
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(file_exists(n)) << c.message_part;
    EXPECT_FALSE(file_exists(d)) << c.message_part;
  }
  EXPECT_EQ(testutil::read_file(grey8), before);
  // An 8x9 image is large enough for the 8x8 window.
  EXPECT_EQ(dct({grey8, "10", "1", n, d, "1"}).status, 0);
}

TEST(DctdenoiseCli, OutputsAreEightBitInterlacedAndNoisyWithoutNoiseIsTheInput) {
  const std::string dir = testutil::scratch_dir("cli_outputs");
  for (size_t c : {1u, 3u}) {
    const std::string in = make_png(dir, "in.png", 33, 20, c);
    for (const char *add : {"0", "2", "-1", "word"}) {
      const std::string n = dir + "/n.png", d = dir + "/d.png";
      const RunResult r = dct({in, "20", add, n, d});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out + r.err, "");
      for (const std::string &p : {n, d}) {
        const std::string bytes = testutil::read_file(p);
        ASSERT_GT(bytes.size(), 29u);
        EXPECT_EQ(bytes.substr(12, 4), "IHDR");
        EXPECT_EQ(bytes[24], 8) << "bit depth";
        EXPECT_EQ(bytes[25], c == 1 ? 0 : 2) << "colour type";
        EXPECT_EQ(bytes[28], 1) << "Adam7";
      }
      const Image original = read_png(in), noisy = read_png(n), denoised = read_png(d);
      EXPECT_EQ(noisy.px, original.px) << add;
      EXPECT_EQ(denoised.w, 33u);
      EXPECT_EQ(denoised.c, c);
      EXPECT_NE(denoised.px, original.px) << "sigma 20 smooths the texture";
    }
  }
}

TEST(DctdenoiseCli, NoiseIsAddedOnlyForOne) {
  const std::string dir = testutil::scratch_dir("cli_noise");
  const std::string in = make_png(dir, "in.png", 24, 24, 1);
  const std::string n = dir + "/n.png", d = dir + "/d.png";
  ASSERT_EQ(dct({in, "30", "1", n, d}).status, 0);
  const Image original = read_png(in), noisy = read_png(n);
  int changed = 0;
  for (size_t i = 0; i < noisy.px.size(); i++) changed += noisy.px[i] != original.px[i];
  EXPECT_GT(changed, static_cast<int>(noisy.px.size() * 9 / 10));
  // A sigma without leading digits is 0: no noise, and nothing to remove.
  ASSERT_EQ(dct({in, "abc", "1", n, d}).status, 0);
  EXPECT_EQ(read_png(n).px, original.px);
  EXPECT_EQ(read_png(d).px, original.px);
}

TEST(DctdenoiseCli, WindowFlagSelectsSixteenOrEight) {
  const std::string dir = testutil::scratch_dir("cli_window");
  const std::string in = make_png(dir, "in.png", 40, 36, 3);
  auto denoise = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{in, "25", "0", dir + "/n.png", dir + "/d.png"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = dct(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_png(dir + "/d.png").px;
  };
  const auto w16 = denoise({}), w8 = denoise({"1"});
  EXPECT_NE(w16, w8);
  for (const char *flag : {"0", "word", "00"}) EXPECT_EQ(denoise({flag}), w16) << flag;
  for (const char *flag : {"8", "-1", "2x"}) EXPECT_EQ(denoise({flag}), w8) << flag;
}

TEST(DctdenoiseCli, StandardStreamsAndWriteOrder) {
  const std::string dir = testutil::scratch_dir("cli_streams");
  const std::string in = make_png(dir, "in.png", 20, 18, 1);
  // Both images to standard output: the noisy stream comes first.
  RunResult r = dct({"-", "15", "0", "-", "-"}, in);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string sig = "\x89PNG\r\n\x1a\n";
  ASSERT_EQ(r.out.compare(0, sig.size(), sig), 0);
  const size_t second = r.out.find(sig, 1);
  ASSERT_NE(second, std::string::npos);
  testutil::write_file(dir + "/first.png", r.out.substr(0, second));
  testutil::write_file(dir + "/second.png", r.out.substr(second));
  ASSERT_EQ(dct({in, "15", "0", dir + "/n.png", dir + "/d.png"}).status, 0);
  EXPECT_EQ(read_png(dir + "/first.png").px, read_png(dir + "/n.png").px);
  EXPECT_EQ(read_png(dir + "/second.png").px, read_png(dir + "/d.png").px);
  EXPECT_NE(read_png(dir + "/n.png").px, read_png(dir + "/d.png").px);

  // The same path twice ends with the denoised image, the second write.
  ASSERT_EQ(dct({in, "15", "0", dir + "/same.png", dir + "/same.png"}).status, 0);
  EXPECT_EQ(read_png(dir + "/same.png").px, read_png(dir + "/d.png").px);
}

TEST(DctdenoiseCli, FailedWritesAreReportedAndTheOtherIsStillAttempted) {
  const std::string dir = testutil::scratch_dir("cli_write_fail");
  const std::string in = make_png(dir, "in.png", 20, 20, 3);
  const std::string nowhere = dir + "/no/such/dir/x.png";
  RunResult r = dct({in, "10", "1", nowhere, dir + "/d.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to write image file " + nowhere + "\n");
  EXPECT_EQ(read_png(dir + "/d.png").w, 20u);

  r = dct({in, "10", "1", dir + "/n.png", nowhere});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to write image file " + nowhere + "\n");
  EXPECT_EQ(read_png(dir + "/n.png").w, 20u);

  // Standard output on a full device, or closed.
  for (const char *redirect : {"> /dev/full", ">&-"}) {
    if (!file_exists("/dev/full")) break;
    const std::string out = dir + "/d2.png";
    std::vector<std::string> argv{"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + redirect,
                                  kBin,      in,   "10",
                                  "0",       "-",  out};
    r = run(argv);
    EXPECT_EQ(r.status, 1) << redirect;
    EXPECT_EQ(r.err.find("Unable to write image file -\n"), 0u) << r.err;
    EXPECT_TRUE(file_exists(out)) << redirect;
    std::remove(out.c_str());
  }
}

// DCTSUITE_THREADS: a bad value is refused before anything is written, and
// every good one gives the same files.
TEST(DctdenoiseCli, ThreadCountFromTheEnvironment) {
  const std::string dir = testutil::scratch_dir("cli_threads");
  const std::string in = make_png(dir, "in.png", 41, 37, 3);
  const std::string n = dir + "/n.png", d = dir + "/d.png";
  for (const char *bad : {"0", "-3", "abc", "", "99999999999999999999"}) {
    const RunResult r =
        run({"/usr/bin/env", std::string("DCTSUITE_THREADS=") + bad, kBin, in, "20", "0", n, d});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_NE(r.err.find("DCTSUITE_THREADS"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("\"") + bad + "\""), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(n) || file_exists(d)) << bad;
  }
  std::string first;
  for (const char *good : {"1", "2", "7", "40"}) {
    const RunResult r =
        run({"/usr/bin/env", std::string("DCTSUITE_THREADS=") + good, kBin, in, "20", "0", n, d});
    ASSERT_EQ(r.status, 0) << good << r.err;
    const std::string bytes = testutil::read_file(d);
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first) << good;
  }
}

// DCTSUITE_SIMD picks the kernels and changes no byte: the plain path and
// the build's own vectors write the files of the widest one, both windows.
TEST(DctdenoiseCli, EveryKernelPathWritesTheSameBytes) {
  const std::string dir = testutil::scratch_dir("cli_simd");
  const std::string in = make_png(dir, "in.png", 45, 38, 3);
  const std::string n = dir + "/n.png", d = dir + "/d.png";
  for (const char *flag : {"0", "1"}) {
    std::string widest;
    for (const char *simd : {"avx512", "scalar", "sse2"}) {
      const RunResult r = run(
          {"/usr/bin/env", std::string("DCTSUITE_SIMD=") + simd, kBin, in, "20", "0", n, d, flag});
      ASSERT_EQ(r.status, 0) << simd << r.err;
      const std::string bytes = testutil::read_file(d);
      if (widest.empty()) widest = bytes;
      EXPECT_EQ(bytes, widest) << simd << " window flag " << flag;
    }
  }
}

}  // namespace

namespace {

// Names in dir (a temporary left behind would show here).
std::vector<std::string> entries(const std::string &dir) {
  const RunResult r = run({"/bin/ls", "-A", dir});
  std::vector<std::string> names;
  size_t at = 0;
  for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    names.push_back(r.out.substr(at, nl - at));
  return names;
}

// Each way a run could lose a user's file, with the file that must survive.
TEST(DctdenoiseCli, TheFilesThatMustSurvive) {
  const std::string dir = testutil::scratch_dir("cli_survive");
  const std::string keep = make_png(dir, "keep.png", 64, 64, 3);
  const std::string keep_bytes = testutil::read_file(keep);
  const std::string fresh = dir + "/fresh.png";
  // 46341 x 46341 grey samples, one more than 2^31 - 1, in a few bytes: a
  // header and the start of the image data.
  auto chunk = [](const std::string &type, const std::string &data) {
    std::string c;
    for (int s = 24; s >= 0; s -= 8) c += static_cast<char>((data.size() >> s) & 255);
    c += type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(c.data() + 4), c.size() - 4);
    for (int s = 24; s >= 0; s -= 8) c += static_cast<char>((crc >> s) & 255);
    return c;
  };
  const unsigned char ihdr[] = {0, 0, 0xb5, 0x05, 0, 0, 0xb5, 0x05, 8, 0, 0, 0, 0};
  testutil::write_file(dir + "/huge.png",
                       std::string("\x89PNG\r\n\x1a\n", 8) +
                           chunk("IHDR", std::string(reinterpret_cast<const char *>(ihdr), 13)) +
                           chunk("IDAT", std::string("\x78\x9c\x03\x00", 4)));
  // 20000 x 20000 grey: within the limits, but not within the memory below.
  const unsigned char ihdr_20k[] = {0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20, 8, 0, 0, 0, 0};
  testutil::write_file(
      dir + "/mem.png",
      std::string("\x89PNG\r\n\x1a\n", 8) +
          chunk("IHDR", std::string(reinterpret_cast<const char *>(ihdr_20k), 13)) +
          chunk("IDAT", std::string("\x78\x9c\x03\x00", 4)));
  // Valid, one pixel wide and 2^20 rows tall: beyond the rows that are read.
  const std::string rows(2 << 20, '\0');  // a filter byte and a sample per row
  std::string idat(compressBound(rows.size()), '\0');
  uLongf idat_size = idat.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef *>(&idat[0]), &idat_size,
                     reinterpret_cast<const Bytef *>(rows.data()), rows.size()),
            Z_OK);
  idat.resize(idat_size);
  const unsigned char ihdr_tall[] = {0, 0, 0, 1, 0, 0x10, 0, 0, 8, 0, 0, 0, 0};
  testutil::write_file(
      dir + "/tall.png",
      std::string("\x89PNG\r\n\x1a\n", 8) +
          chunk("IHDR", std::string(reinterpret_cast<const char *>(ihdr_tall), 13)) +
          chunk("IDAT", idat) + chunk("IEND", ""));
  const std::string sh = "/bin/sh";
  const struct Case {
    const char *name;
    std::vector<std::string> argv;
    std::string stdin_path;
    int status;
    std::string message;  // part of standard error
  } cases[] = {
    // The disk fills up (a file size limit): no partial new file, and the
    // old file stays whole.
    {"failed write of a new file",
     {sh, "-c", "trap '' XFSZ; ulimit -f 4; exec \"$@\"", "sh", kBin, dir + "/big.png", "25", "1",
      keep + ".2", "/dev/null"},
     "/dev/null",
     1,
     "Unable to write image file " + keep + ".2"},
    {"failed write over the kept file",
     {sh, "-c", "trap '' XFSZ; ulimit -f 4; exec \"$@\"", "sh", kBin, dir + "/big.png", "25", "1",
      keep, "/dev/null"},
     "/dev/null",
     1,
     "Unable to write image file " + keep},
    // The input read on standard input is protected like a named one.
    {"stdin is the noisy output", {kBin, "-", "25", "1", keep, fresh}, keep, 1, "is the input"},
    {"stdin is the denoised output", {kBin, "-", "25", "1", fresh, keep}, keep, 1, "is the input"},
    {"/dev/stdin", {kBin, "/dev/stdin", "25", "1", fresh, keep}, keep, 1, "is the input"},
    // Sigmas whose noise or threshold overflow single precision.
    {"noise overflows", {kBin, keep, "3e38", "1", fresh, keep + ".2"}, "/dev/null", 1, "3e38"},
    {"threshold overflows",
     {kBin, keep, "2e38", "0", fresh, keep + ".2"},
     "/dev/null",
     1,
     "threshold"},
    {"too large, from the header",
     {kBin, dir + "/huge.png", "25", "1", fresh, keep},
     "/dev/null",
     1,
     "46341x46341 pixels of 1 channels, more than 2147483647 samples"},
    {"too tall",
     {kBin, dir + "/tall.png", "25", "1", fresh, keep},
     "/dev/null",
     1,
     "1x1048576 pixels, taller than the 1000000 rows that are read"},
    // The file size limit with its signal at its default action.
    {"size limit, no trap",
     {sh, "-c", "ulimit -f 4; exec \"$@\"", "sh", kBin, dir + "/big.png", "25", "1", keep,
      "/dev/null"},
     "/dev/null",
     1,
     "Unable to write image file " + keep},
    // Standard output appended to the input file.
    {"- is the input",
     {sh, "-c", "exec \"$@\" >> \"$0\"", keep, kBin, keep, "25", "0", "-", fresh},
     "/dev/null",
     1,
     "output - is the input"},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    {"memory runs out while reading",
     {sh, "-c", "ulimit -v 300000; exec \"$@\"", "sh", kBin, dir + "/mem.png", "25", "1", fresh,
      keep},
     "/dev/null",
     1,
     "not enough memory to read the image"},
#endif
  };
  // A larger picture for the failing writes (its noisy PNG exceeds the limit).
  make_png(dir, "big.png", 200, 200, 3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c.argv, c.stdin_path);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(testutil::read_file(keep), keep_bytes);
    EXPECT_FALSE(file_exists(fresh));
    std::remove((keep + ".2").c_str());
    EXPECT_EQ(entries(dir),
              (std::vector<std::string>{"big.png", "huge.png", "keep.png", "mem.png", "tall.png"}));
  }
}

// Outputs that a rename would not keep, known before the work: a file with
// another name, and one in a directory its user may not write, receive the
// complete image in place; a FIFO whose reader quits is a failed write, and
// the other output is still written.
TEST(DctdenoiseCli, OutputsARenameWouldNotKeep) {
  const std::string dir = testutil::shared_scratch_dir("cli_in_place");
  const std::string in = make_png(dir, "in.png", 30, 30, 1);
  testutil::write_file(dir + "/linked.png", "old");
  ASSERT_EQ(link((dir + "/linked.png").c_str(), (dir + "/alias.png").c_str()), 0);
  RunResult r = dct({in, "10", "0", "/dev/null", dir + "/linked.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_png(dir + "/linked.png").w, 30u);
  EXPECT_EQ(testutil::read_file(dir + "/alias.png"), testutil::read_file(dir + "/linked.png"));

  // As user 65534 when run by root, who may write any directory.
  ASSERT_EQ(mkdir((dir + "/ro").c_str(), 0755), 0);
  testutil::write_file(dir + "/ro/n.png", "old noisy");
  testutil::write_file(dir + "/ro/d.png", "old denoised");
  std::vector<std::string> argv{kBin, in, "10", "1", dir + "/ro/n.png", dir + "/ro/d.png"};
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir + "/ro/n.png").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((dir + "/ro/d.png").c_str(), 65534, 65534), 0);
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  ASSERT_EQ(chmod((dir + "/ro").c_str(), 0555), 0);
  if (geteuid() != 0 || file_exists(argv[0])) {
    r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_png(dir + "/ro/n.png").w, 30u);
    EXPECT_EQ(read_png(dir + "/ro/d.png").w, 30u);
    EXPECT_EQ(entries(dir + "/ro"), (std::vector<std::string>{"d.png", "n.png"}));
  }
  chmod((dir + "/ro").c_str(), 0755);

  // The noisy image is larger than a pipe holds.
  const std::string big = make_png(dir, "big.png", 256, 256, 3);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  r = run({"/bin/sh", "-c", "head -c 1 \"$0\" > /dev/null & exec \"$@\"", fifo, kBin, big, "40",
           "1", fifo, dir + "/d.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to write image file " + fifo + "\n");
  EXPECT_EQ(read_png(dir + "/d.png").w, 256u);

  // Neither output can be written: refused before the work.
  const std::string none = dir + "/no/such/dir/";
  r = dct({in, "10", "1", none + "n.png", none + "d.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to write image file " + none + "n.png\nUnable to write image file " +
                       none + "d.png\n");
}

// Outputs through links and onto devices: the link stays, the file it names
// is replaced with its permission bits; the null device is left alone.
TEST(DctdenoiseCli, LinksDevicesAndPermissions) {
  const std::string dir = testutil::scratch_dir("cli_links");
  const std::string in = make_png(dir, "in.png", 30, 30, 1);
  testutil::write_file(dir + "/target.png", "old");
  ASSERT_EQ(chmod((dir + "/target.png").c_str(), 0604), 0);
  ASSERT_EQ(symlink("target.png", (dir + "/link.png").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (dir + "/sink.png").c_str()), 0);
  const RunResult r = dct({in, "10", "1", dir + "/sink.png", dir + "/link.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat((dir + "/link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat((dir + "/sink.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat((dir + "/target.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(read_png(dir + "/target.png").w, 30u);
  // Both images on /dev/null: nothing to encode, nothing to fail.
  EXPECT_EQ(dct({in, "10", "1", "/dev/null", "/dev/null"}).status, 0);
}

// Concurrent runs writing one file leave one complete PNG.
TEST(DctdenoiseCli, ConcurrentRunsLeaveOneCompleteFile) {
  const std::string dir = testutil::scratch_dir("cli_concurrent");
  const std::string in = make_png(dir, "in.png", 96, 96, 3);
  const std::string out = dir + "/out.png";
  const std::vector<std::vector<std::string>> runs(6, {kBin, in, "30", "1", "/dev/null", out});
  for (int status : testutil::run_all(runs)) EXPECT_EQ(status, 0);
  EXPECT_EQ(read_png(out).px.size(), 96u * 96u * 3u);
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"in.png", "out.png"}));
}

}  // namespace

namespace {

// The noisy image, encoded while the denoiser runs, has the very bytes the
// writer gives, whether it goes to a file or to standard output.
TEST(DctdenoiseCli, OverlappedEncodingKeepsTheWritersBytes) {
  const std::string dir = testutil::scratch_dir("cli_overlap");
  const std::string in = make_png(dir, "in.png", 70, 50, 3);
  const Image im = read_png(in);
  const std::string ref = dir + "/ref.png";
  ASSERT_EQ(io_png_write_u8(ref.c_str(), im.px.data(), 70, 50, 3), 0);
  ASSERT_EQ(dct({in, "20", "0", dir + "/n.png", dir + "/d.png"}).status, 0);
  EXPECT_EQ(testutil::read_file(dir + "/n.png"), testutil::read_file(ref));
  const RunResult r = dct({in, "20", "0", "-", dir + "/d2.png"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, testutil::read_file(ref));
  EXPECT_EQ(testutil::read_file(dir + "/d2.png"), testutil::read_file(dir + "/d.png"));
}

}  // namespace
