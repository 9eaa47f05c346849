// The dctsuite program run as a user runs it: usage errors and their
// statuses, --help and --version, round trips of every file kind through
// `dctsuite denoise`, and its output against the library calls.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "dctsuite/image_denoise.h"
#include "imagefile/image_file.h"
#include "noise/gaussian_noise.h"
#include "noise/mt19937ar.h"
#include "testutil.h"

using namespace imagefile;
using testutil::run;
using testutil::RunResult;

namespace {

const std::string kBin = DCTSUITE_PROGRAM_BIN;

// Standard input defaults to /dev/null, so a run that reads "-" without being given a file sees an
// immediate end of input instead of waiting on the terminal.
RunResult suite(const std::vector<std::string> &args, const std::string &stdin_path = "/dev/null") {
  std::vector<std::string> argv{kBin};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, stdin_path);
}

// A noisy picture of the given kind, with metadata.
Image picture(std::uint32_t w, std::uint32_t h, unsigned channels, bool alpha, SampleType type) {
  // The generator seed is fixed, so two calls with equal arguments give equal samples.
  // UsageErrorsAndFailures relies on that when it rebuilds the picture to check that its input
  // file is intact.
  Image im;
  im.header.width = w;
  im.header.height = h;
  im.header.channels = channels;
  im.header.alpha = alpha;
  im.header.type = type;
  // These are the full depths of each sample type. LowBitGreyComesBackAsEightBits lowers the field
  // afterwards, once it has quantised the samples to match.
  im.header.bits = type == SampleType::u8 ? 8 : type == SampleType::u16 ? 16 : 32;
  const double top = scale_max(type);
  // Samples are stored plane after plane, not interleaved. In a 40x30 picture, channel 1, row 2,
  // column 5 is at (1 * 30 + 2) * 40 + 5 = 1285. Widening to size_t first keeps the product out of
  // 32-bit arithmetic.
  im.colour.resize(std::size_t{w} * h * channels);
  mt_state st;
  mt_init_genrand_r(&st, 3);
  for (unsigned c = 0; c < channels; ++c)
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        // A checkerboard of 19x13 blocks at 0.35 and 0.65 carries a sine of amplitude 0.2 whose
        // phase shifts with the channel. At x = 20, y = 0 the block sum is 1 + 0, giving 0.65; at
        // y = 13 it is 1 + 1, giving 0.35. The signal stays within 0.15 to 0.85 of full scale,
        // which leaves room for the noise.
        const double s = ((x / 19 + y / 13) % 2 ? 0.65 : 0.35) + 0.2 * std::sin(x * 0.3 + c);
        im.colour[(c * std::size_t{h} + y) * w + x] = static_cast<float>(s * top);
      }
  // The same buffer is source and destination, so the noise goes in place. Its deviation is 6% of
  // full scale, or 15.3 on a 0..255 scale.
  add_gaussian_noise(st, im.colour.data(), im.colour.data(), im.colour.size(),
                     static_cast<float>(0.06 * top));
  // Integer kinds are rounded and clamped to values a file can hold exactly; without this a
  // lossless write and read would not compare equal. Float samples stay unrounded and may leave
  // the nominal range.
  if (type != SampleType::f32)
    for (float &v : im.colour) v = std::fmin(top, std::fmax(0, std::round(v)));
  if (alpha) {
    im.alpha.resize(std::size_t{w} * h);
    // Alpha cycles through seven levels from transparent to opaque, so a lost or altered plane
    // shows. With a top of 255, i % 7 == 3 gives 127.5, stored as 128; float alpha runs from 0 to
    // 1 whatever the colour scale.
    for (std::size_t i = 0; i < im.alpha.size(); ++i)
      im.alpha[i] = type == SampleType::f32 ? float(i % 7) / 6 : std::round(float(i % 7) * top / 6);
  }
  im.metadata.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  im.metadata.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  im.metadata.text = {{"Comment", "kept"}};
  // The two densities differ so that swapped axes would fail the round trip.
  im.metadata.density = {300, 200, imagefile::Metadata::DensityUnit::inch};
  return im;
}

// The prefix keeps these directories apart from those of the dctdenoise tests, which use plain
// "cli_" names.
std::string scratch(const std::string &name) {
  return testutil::scratch_dir("dctsuite_cli_" + name);
}

// Status 2 marks a command line that cannot be accepted as written, status 1 a well-formed command
// that fails on its files or on values checked against the image. The seed 4294967296 is 2^32, one
// past the largest 32-bit value. The last row names the input as its own output, which must be
// refused.
TEST(DctsuiteCli, UsageErrorsAndFailures) {
  const std::string dir = scratch("usage");
  const std::string in = dir + "/in.png";
  write_image(in, picture(40, 30, 1, false, SampleType::u8));
  const struct {
    std::vector<std::string> args;
    int status;
    const char *message;
  } cases[] = {
      {{}, 2, "Usage: dctsuite COMMAND"},
      {{"frob"}, 2, "unknown command 'frob'"},
      {{"denoise", "--bogus", in, "o.png"}, 2, "unknown option '--bogus'"},
      {{"denoise", "--sigma", "abc", in, "o.png"}, 2, "--sigma: 'abc' is not a number"},
      {{"denoise", "--sigma", "12x", in, "o.png"}, 2, "--sigma: '12x' is not a number"},
      {{"denoise", "--sigma", "-1", in, "o.png"}, 2, "--sigma must be from 0"},
      {{"denoise", in, "o.png", "--sigma"}, 2, "option --sigma needs a value"},
      {{"denoise", "--method", "fast", in, "o.png"}, 2, "--method must be twostage or dct"},
      {{"denoise", "--method", "dct", "--window", "12", in, "o.png"},
       2,
       "--window must be 8 or 16"},
      {{"denoise", "--window", "8", in, "o.png"}, 2, "--window applies to --method dct only"},
      {{"denoise", "--threads", "0", in, "o.png"}, 2, "--threads must be from 1"},
      {{"denoise", "--quality", "101", in, "o.png"}, 2, "--quality must be from 1 to 100"},
      {{"denoise", in}, 2, "missing argument OUTPUT"},
      {{"denoise", in, "a.png", "b.png"}, 2, "unexpected argument 'b.png'"},
      {{"add-noise", in, "o.png"}, 2, "missing option --sigma"},
      {{"add-noise", "--sigma", "5", "--seed", "4294967296", in, "o.png"}, 2, "--seed must be"},
      {{"compare", in}, 2, "missing argument IMAGE"},
      {{"denoise", dir + "/absent.png", dir + "/o.png"}, 1, "absent.png"},
      {{"denoise", "--sigma", "300", in, dir + "/o.png"},
       1,
       "beyond the image's whole scale 0..255"},
      {{"denoise", in, dir + "/o.xyz"}, 1, "o.xyz"},
      {{"denoise", "--method", "dct", in, in}, 1, "in.png"},
  };
  // Messages are matched as substrings, so the wording around them may change freely. The rows
  // have no names, so the joined arguments identify a failing one.
  for (const auto &c : cases) {
    const RunResult r = suite(c.args);
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << line << r.err;
    EXPECT_EQ(r.out, "") << line;
  }
  // Nothing written on a failure, the input intact.
  EXPECT_FALSE(testutil::file_exists(dir + "/o.png"));
  // This holds only because 8-bit samples survive a PNG unchanged and picture() is repeatable.
  EXPECT_EQ(read_image(in).colour, picture(40, 30, 1, false, SampleType::u8).colour);
  // Set after the table has run, so that a bad thread count cannot be the cause of any failure
  // there. It counts as a failed run, status 1, not as a usage error.
  testutil::ScopedEnv env("DCTSUITE_THREADS", "abc");
  EXPECT_EQ(suite({"denoise", in, dir + "/o.png"}).status, 1);
}

TEST(DctsuiteCli, HelpAndVersion) {
  for (const std::string cmd : {"denoise", "compare", "add-noise"}) {
    for (const std::string flag : {"--help", "-h"}) {
      const RunResult r = suite({cmd, flag});
      EXPECT_EQ(r.status, 0) << cmd;
      // rfind with position 0 can match only at the start, so this tests for a prefix; a usage
      // line further down would not satisfy it.
      EXPECT_EQ(r.out.rfind("Usage: dctsuite " + cmd, 0), 0u) << r.out;
      EXPECT_NE(r.out.find("Exit status"), std::string::npos);
      EXPECT_EQ(r.err, "");
    }
  }
  const RunResult h = suite({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("add-noise"), std::string::npos);
  const RunResult v = suite({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("dctsuite ", 0), 0u);
  EXPECT_EQ(v.out.back(), '\n');
}

// One row of the round-trip table. The name labels failures and forms the file names; the
// extension is all that tells write_image which format is wanted, since the Image carries none.
struct Kind {
  const char *name, *ext;
  unsigned channels;
  bool alpha;
  SampleType type;
};

// Every kind of file comes back as it went in: size, channels, alpha (as
// it was), depth and metadata.
TEST(DctsuiteCli, RoundTripsKeepTheKindOfFile) {
  const std::string dir = scratch("kinds");
  const Kind kinds[] = {
      {"grey8", ".png", 1, false, SampleType::u8},
      {"grey_alpha8", ".png", 1, true, SampleType::u8},
      {"rgb8", ".png", 3, false, SampleType::u8},
      {"rgba8", ".png", 3, true, SampleType::u8},
      {"grey16", ".png", 1, false, SampleType::u16},
      {"rgba16", ".png", 3, true, SampleType::u16},
      {"grey_jpeg", ".jpg", 1, false, SampleType::u8},
      {"rgb_jpeg", ".jpg", 3, false, SampleType::u8},
      {"grey8_tiff", ".tif", 1, false, SampleType::u8},
      {"rgba8_tiff", ".tif", 3, true, SampleType::u8},
      {"grey16_tiff", ".tif", 1, false, SampleType::u16},
      {"rgb16_tiff", ".tif", 3, false, SampleType::u16},
      {"greyf_tiff", ".tif", 1, false, SampleType::f32},
      {"rgbaf_tiff", ".tif", 3, true, SampleType::f32},
      {"rgb_webp", ".webp", 3, false, SampleType::u8},
      {"rgba_webp", ".webp", 3, true, SampleType::u8},
  };
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string in = dir + "/" + k.name + k.ext, out = dir + "/" + k.name + "_d" + k.ext;
    const Image im = picture(48, 40, k.channels, k.alpha, k.type);
    write_image(in, im);
    // Expectations come from the file as read back, not from im: JPEG is lossy, and a format may
    // not hold all the metadata. Only what the input file really contains has to survive.
    const Image src = read_image(in);
    EXPECT_EQ(src.metadata.density.x > 0, std::string(k.ext) != ".webp");  // WebP holds none
    for (const char *method : {"dct", "twostage"}) {
      const RunResult r = suite({"denoise", "--quiet", "--method", method, in, out});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const Image got = read_image(out);
      EXPECT_EQ(got.header.width, src.header.width);
      EXPECT_EQ(got.header.height, src.header.height);
      EXPECT_EQ(got.header.channels, src.header.channels);
      EXPECT_EQ(got.header.alpha, src.header.alpha);
      EXPECT_EQ(got.header.type, src.header.type);
      EXPECT_EQ(got.header.bits, src.header.bits);
      EXPECT_EQ(got.metadata.exif, src.metadata.exif);
      EXPECT_EQ(got.metadata.xmp, src.metadata.xmp);
      EXPECT_EQ(got.metadata.text, src.metadata.text);
      EXPECT_EQ(got.metadata.icc, src.metadata.icc);
      EXPECT_EQ(got.metadata.density.x, src.metadata.density.x);
      EXPECT_EQ(got.metadata.density.y, src.metadata.density.y);
      EXPECT_EQ(got.metadata.density.unit, src.metadata.density.unit);
      EXPECT_EQ(got.alpha, src.alpha);
      // The colour must change, or a program that merely copied its input would pass every check
      // above.
      EXPECT_NE(got.colour, src.colour);
    }
  }
}

// A 1, 2 or 4-bit grey file comes back as 8 significant bits: the denoised
// values lie between its levels.
TEST(DctsuiteCli, LowBitGreyComesBackAsEightBits) {
  const std::string dir = scratch("lowbit");
  for (unsigned bits : {1u, 2u, 4u}) {
    SCOPED_TRACE(bits);
    Image im = picture(40, 40, 1, false, SampleType::u8);
    // The spacing of the levels is 255, 85 or 17 for 1, 2 or 4 bits. With 2 bits a sample of 100
    // becomes round(100 / 85) * 85 = 85, so each value is one that the low depth can represent.
    const float step = 255.f / float((1u << bits) - 1);
    for (float &v : im.colour) v = std::round(v / step) * step;
    im.header.bits = bits;
    const std::string in = dir + "/in.png", out = dir + "/out.png";
    write_image(in, im);
    // Confirms that the input really was stored at the low depth; otherwise the 8-bit result below
    // would prove nothing.
    ASSERT_EQ(read_image(in).header.bits, bits);
    const RunResult r = suite({"denoise", "--quiet", "--sigma", "20", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_image(out).header.bits, 8u);
  }
}

// The program's file holds the library call's result, written as the
// image-file unit writes it, whether the input was streamed in bands (a
// file) or read whole (standard input).
TEST(DctsuiteCli, OutputIsTheLibraryCallsForStreamedAndWholeInput) {
  const std::string dir = scratch("library");
  const std::string in = dir + "/in.png";
  write_image(in, picture(300, 700, 3, true, SampleType::u16));
  const Image src = read_image(in);
  // The two-stage runs take minutes under a sanitizer: natively only.
  const std::vector<const char *> methods = testutil::kSlowBuild
                                                ? std::vector<const char *>{"dct"}
                                                : std::vector<const char *>{"dct", "twostage"};
  for (const char *method : methods) {
    SCOPED_TRACE(method);
    dctsuite::DenoiseSettings s;
    s.method = std::string(method) == "dct" ? dctsuite::Method::dct : dctsuite::Method::twostage;
    // Sigma is in the image's own units: 3000 on the 0..65535 scale is about 4.6% of it. The
    // command line below must pass the same number.
    s.noise.sigma = 3000;
    Image expect = src;
    std::vector<float> planes = src.colour;
    // The library call takes all planes in one buffer, with alpha as the fourth after the three
    // colour planes: 4 * 300 * 700 = 840000 samples.
    planes.insert(planes.end(), src.alpha.begin(), src.alpha.end());
    dctsuite::denoise_image(s, 65535, planes, 300, 700, dctsuite::channel_layout(4));
    // Only the colour planes are taken back; expect keeps the source's alpha, as the program's
    // output does.
    expect.colour.assign(planes.begin(), planes.begin() + static_cast<long>(src.colour.size()));
    write_image(dir + "/expect.png", expect);
    // Writing and reading the expected image puts it through the same conversion to 16 bits as the
    // program's output, so the comparison can be exact.
    const Image want = read_image(dir + "/expect.png");
    // The file is supplied as standard input in both rounds, but only the "-" round names that
    // stream as its source.
    for (const std::string &source : {in, std::string("-")}) {
      const RunResult r = suite({"denoise", "--method", method, "--sigma", "3000", "--threads", "3",
                                 source, dir + "/out.png"},
                                in);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(std::string("method ") + method), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("sigma 3000 (given)"), std::string::npos) << r.err;
      EXPECT_EQ(read_image(dir + "/out.png").colour, want.colour) << source;
    }
  }
}

TEST(DctsuiteCli, AddNoiseIsTheSeededGeneratorPlaneAfterPlane) {
  const std::string dir = scratch("noise");
  const std::string in = dir + "/in.png";
  write_image(in, picture(50, 20, 3, true, SampleType::u16));
  Image expect = read_image(in);
  mt_state st;
  // One generator, seeded once, runs through all 3 * 50 * 20 colour samples in storage order.
  // Reseeding for each plane would repeat the same noise in every channel. Alpha receives none.
  mt_init_genrand_r(&st, 99);
  add_gaussian_noise(st, expect.colour.data(), expect.colour.data(), expect.colour.size(), 700.f);
  write_image(dir + "/expect.png", expect);
  // The second round shows that a given seed repeats its result. The counter hides testutil::run
  // inside the loop, while suite() still reaches the function.
  for (int run = 0; run < 2; ++run) {
    const RunResult r = suite({"add-noise", "--sigma", "700", "--seed", "99", in, dir + "/n.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("seed 99"), std::string::npos);
    const Image got = read_image(dir + "/n.png");
    EXPECT_EQ(got.colour, read_image(dir + "/expect.png").colour);
    EXPECT_EQ(got.alpha, expect.alpha);
  }
}

TEST(DctsuiteCli, CompareTextAndJson) {
  const std::string dir = scratch("compare");
  write_image(dir + "/a.png", picture(40, 30, 3, false, SampleType::u8));
  const RunResult same = suite({"compare", "--json", dir + "/a.png", dir + "/a.png"});
  ASSERT_EQ(same.status, 0) << same.err;
  // Identical images have an infinite PSNR, which JSON has no number for, hence null. The prefix
  // match also fixes the order and spacing of the first two keys.
  EXPECT_EQ(same.out.rfind("{\"psnr\": null, \"ssim\": 1,", 0), 0u) << same.out;
  const RunResult noisy = suite(
      {"add-noise", "--sigma", "10", "--seed", "1", "--quiet", dir + "/a.png", dir + "/b.png"});
  ASSERT_EQ(noisy.status, 0);
  const RunResult text = suite({"compare", dir + "/a.png", dir + "/b.png"});
  ASSERT_EQ(text.status, 0);
  // The leading newline ties each channel label to the start of a line, so a stray letter
  // elsewhere cannot match.
  for (const char *row : {"channel", "\nR ", "\nG ", "\nB ", "\nall "})
    EXPECT_NE(text.out.find(row), std::string::npos) << text.out;
  // Only the width differs from a.png, 20 against 40, and the error must name the second file.
  write_image(dir + "/small.png", picture(20, 30, 3, false, SampleType::u8));
  const RunResult bad = suite({"compare", dir + "/a.png", dir + "/small.png"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("small.png"), std::string::npos);
}

// Interrupted, the run leaves the old output as it was and nothing else.
TEST(DctsuiteCli, InterruptLeavesTheOldOutput) {
  const std::string dir = scratch("interrupt");
  const std::string in = dir + "/in.png", out = dir + "/out.png";
  write_image(in, picture(1200, 1200, 3, false, SampleType::u8));
  testutil::write_file(out, "old");
  // Forked by hand because run() returns only once the program has ended, and the signal has to
  // arrive while it is working.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(kBin.c_str(), kBin.c_str(), "denoise", "--quiet", "--threads", "2", in.c_str(),
          out.c_str(), static_cast<char *>(nullptr));
    // Reached only if execl fails. _exit ends the child without running the test program's exit
    // handlers, and the normal exit then fails the WIFSIGNALED check.
    _exit(127);
  }
  // The delay must outlast program start-up yet end before the denoising does; the 1200x1200
  // colour picture is there to make the run long enough. A faster denoiser may need a larger
  // picture.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // The program has to die of the signal itself; catching it and exiting with a status would fail
  // here.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the signal";
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(testutil::read_file(out), "old");
  // The -A option lists dot files too, so a hidden temporary left behind would show up.
  const RunResult ls = run({"/bin/ls", "-A", dir});
  EXPECT_EQ(ls.out, "in.png\nout.png\n");
}

}  // namespace
