// The tarnel program end to end on generated PNG files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "io/io_png.h"
#include "tarnel/utilities.h"
#include "tarnel_fixtures.h"
#include "testutil.h"

namespace {

using testutil::file_exists;
using testutil::read_file;

// Builds the argument vector with the binary at index 0, so each index is the program's own
// argument position. Tests below replace entries 4 (noisy image) and 6 (denoised image) by number,
// so inserting or moving an argument here shifts what they change.
std::vector<std::string> args(const std::string &dir, const char *sigma, const char *noise,
                              const char *bias, const char *space) {
  return {TARNEL_BIN,
          dir + "/clean.png",
          sigma,
          noise,
          dir + "/noisy.png",
          dir + "/basic.png",
          dir + "/den.png",
          dir + "/diff.png",
          dir + "/bias.png",
          dir + "/diffbias.png",
          bias,
          "bior",
          "0",
          "dct",
          "0",
          space};
}

// The value after "label = " in measures.txt.
float measure(const std::string &report, const std::string &label) {
  // The label has to include its padding: "-PSNR            = " with the spaces cannot match the
  // "-PSNR_basic" or "-PSNR_bias" line, while a bare "-PSNR" would match whichever comes first.
  const size_t at = report.find(label);
  EXPECT_NE(at, std::string::npos) << label;
  // 19 is the length of a padded label: "-sigma" is 6 characters, 11 spaces follow, then "= ". A
  // label of another length would start the parse in the wrong place. strtof stops at the end of
  // the number, so the rest of the report does no harm. A missing label has already been recorded
  // as a failure and yields 0.
  return at == std::string::npos ? 0.f : std::strtof(report.c_str() + at + 19, nullptr);
}

// PSNR between two image files. A file that fails to load, or a nonzero result from compute_psnr,
// gives 0, which lies far outside the ranges the callers expect and so fails their checks.
float psnr_of(const std::string &a, const std::string &b) {
  std::vector<float> x, y;
  unsigned w, h, c;
  // Copies, because load_image is handed a pointer to modifiable characters and a and b are const.
  // The second load overwrites w, h and c, so the two sizes are not compared here.
  std::string pa = a, pb = b;
  if (load_image(&pa[0], x, &w, &h, &c) || load_image(&pb[0], y, &w, &h, &c)) return 0.f;
  float p, r;
  return compute_psnr(x, y, &p, &r) == 0 ? p : 0.f;
}

TEST(TarnelProgram, DenoisesGreyAndColourFiles) {
  // One channel and three channels go through the same checks; the report has the same eight lines
  // for both.
  for (unsigned chnls : {1u, 3u}) {
    const std::string dir = testutil::scratch_dir("tarnel_program");
    const std::vector<float> clean = tarnel_fixtures::picture(40, 32, chnls);
    ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), clean.data(), 40, 32, chnls), 0);
    testutil::RunResult r = testutil::run(args(dir, "20", "1", "0", "ycbcr"), "/dev/null", dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    const std::string report = read_file(dir + "/measures.txt");
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 8);
    EXPECT_EQ(measure(report, "-sigma           = "), 20.f);
    const float noisy = psnr_of(dir + "/clean.png", dir + "/noisy.png");
    const float basic = measure(report, "-PSNR_basic      = ");
    const float final_ = measure(report, "-PSNR            = ");
    EXPECT_NEAR(noisy, 22.1f, 0.5f);  // 20 log10(255 / 20)
    // The noise is seeded from the clock, so only margins that hold for any
    // draw; the order of the two stages is checked on fixed noise in the
    // core's tests (on this small picture it varies by a few 0.01 dB).
    EXPECT_GT(basic, noisy + 5.f);
    EXPECT_GT(final_, noisy + 5.f);
    // The saved estimate is the one measured (to the rounding to bytes).
    EXPECT_NEAR(psnr_of(dir + "/clean.png", dir + "/den.png"), final_, 0.2f);
    // The first four characters of the value, so 29.53 is looked up as "PSNR: 29.5": the printed
    // figure must agree with the report to one decimal for a two-digit PSNR.
    EXPECT_NE(r.out.find("PSNR: " + std::to_string(final_).substr(0, 4)), std::string::npos);
    // These paths were all passed on the command line, yet a run with the bias argument at 0 must
    // leave them unwritten.
    for (const char *unused : {"/basic.png", "/diff.png", "/bias.png", "/diffbias.png"})
      EXPECT_FALSE(file_exists(dir + unused)) << unused;
  }
}

// With the noise argument at 0 and the bias argument at 1, the input is denoised as it stands. The
// report grows from eight lines to twelve, and the noise level it is held against is 20 log10(255
// / 15) = 24.6 dB, so the bound of 32 leaves a margin of more than 7 dB.
TEST(TarnelProgram, BiasRunOnTheCleanImage) {
  const std::string dir = testutil::scratch_dir("tarnel_program_bias");
  const std::vector<float> clean = tarnel_fixtures::picture(24, 20, 1);
  ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), clean.data(), 24, 20, 1), 0);
  testutil::RunResult r = testutil::run(args(dir, "15", "0", "1", "rgb"), "/dev/null", dir);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string report = read_file(dir + "/measures.txt");
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 12);
  // Denoising the clean image itself must change it far less than the noise
  // would have: the bias stays well above the noise's 24.6 dB.
  EXPECT_GT(measure(report, "-PSNR_bias       = "), 32.f);
  EXPECT_FALSE(file_exists(dir + "/noisy.png"));  // add_noise 0 saves no noisy image
  EXPECT_TRUE(file_exists(dir + "/den.png"));
}

// The denoised image and the report of a run on dir/clean.png under one
// environment setting.
std::pair<std::string, std::string> outputs_under(const std::string &dir,
                                                  const std::string &setting) {
  // Noise stays at 0 because added noise is seeded from the clock and would make two runs differ.
  // The bias argument is 1, so the bias figures are part of the comparison too.
  std::vector<std::string> a = args(dir, "25", "0", "1", "opp");
  // Going through env sets the variable for the child process alone; the test process and later
  // runs keep their own environment.
  a.insert(a.begin(), {"/usr/bin/env", setting});
  const testutil::RunResult r = testutil::run(a, "/dev/null", dir);
  // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. The contents
  // are returned instead of the paths because the next run in the same directory overwrites both
  // files.
  EXPECT_EQ(r.status, 0) << setting << r.out;
  return {read_file(dir + "/den.png"), read_file(dir + "/measures.txt")};
}

// DCTSUITE_THREADS changes nothing but the speed: the same output bytes and
// report for 1, 2, 3 and 7 threads.
TEST(TarnelProgram, SameOutputForEveryThreadCount) {
  const std::string dir = testutil::scratch_dir("tarnel_program_same_bits");
  std::vector<float> noisy;
  // The noise is put into the input beforehand with a fixed seed, so clean.png is really a noisy
  // picture here and every run starts from identical bytes.
  tarnel::add_noise_seeded(tarnel_fixtures::picture(72, 64, 3), noisy, 25.f, 9);
  ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), noisy.data(), 72, 64, 3), 0);
  const auto first = outputs_under(dir, "DCTSUITE_THREADS=1");
  // Without this, runs that wrote no image could compare equal as empty strings and the test would
  // pass on nothing.
  ASSERT_FALSE(first.first.empty());
  for (unsigned threads : testutil::thread_counts({2, 3, 7}, {3}))
    EXPECT_EQ(outputs_under(dir, "DCTSUITE_THREADS=" + std::to_string(threads)), first) << threads;
}

// DCTSUITE_SIMD picks the kernels and changes no byte: the plain path gives
// the widest path's image and report.
TEST(TarnelProgram, ThePlainKernelsWriteTheSameBytes) {
  const std::string dir = testutil::scratch_dir("tarnel_program_simd");
  std::vector<float> noisy;
  tarnel::add_noise_seeded(tarnel_fixtures::picture(40, 36, 3), noisy, 20.f, 4);
  ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), noisy.data(), 40, 36, 3), 0);
  const auto widest = outputs_under(dir, "DCTSUITE_SIMD=avx512");
  // Guards the comparison below against two missing images matching each other.
  ASSERT_FALSE(widest.first.empty());
  EXPECT_EQ(outputs_under(dir, "DCTSUITE_SIMD=scalar"), widest);
}

// Two kinds of unusable input: a valid PNG with a channel count the program does not take, and a
// file that is no PNG at all. Both must end with status 1, and the first must leave no report.
TEST(TarnelProgram, ImagesItCannotTake) {
  const std::string dir = testutil::scratch_dir("tarnel_program_refuse");
  const std::vector<float> two(8 * 8 * 2, 100.f);
  ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), two.data(), 8, 8, 2), 0);
  testutil::RunResult r = testutil::run(args(dir, "10", "1", "0", "opp"), "/dev/null", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("2 channels"), std::string::npos) << r.out;
  EXPECT_FALSE(file_exists(dir + "/measures.txt"));

  testutil::write_file(dir + "/clean.png", "not a png");
  r = testutil::run(args(dir, "10", "1", "0", "opp"), "/dev/null", dir);
  EXPECT_EQ(r.status, 1);
  // Exactly one newline: a one-line message with no figures or second error after it.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

TEST(TarnelProgram, HostileArgumentsFailWithoutResult) {
  const std::string dir = testutil::scratch_dir("tarnel_program_hostile");
  const std::vector<float> grey(16 * 16, 90.f);
  ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), grey.data(), 16, 16, 1), 0);
  const std::string clean = read_file(dir + "/clean.png");
  // The first three are not finite as written. 1e40 is an ordinary decimal number, but it exceeds
  // the largest float, about 3.4e38, so it has to be refused with the same message.
  for (const char *sigma : {"nan", "inf", "-inf", "1e40"}) {
    const testutil::RunResult r =
        testutil::run(args(dir, sigma, "1", "0", "opp"), "/dev/null", dir);
    EXPECT_EQ(r.status, 1) << sigma;
    EXPECT_NE(r.out.find("sigma must be a finite number"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(dir + "/den.png")) << sigma;
  }
  // An output naming the input image is refused before anything runs.
  for (size_t position : {4u, 6u}) {
    std::vector<std::string> a = args(dir, "10", "1", "0", "opp");
    // The extra "/./" spells the same file differently, so comparing the two path strings would
    // not notice the clash.
    a[position] = dir + "/./clean.png";
    const testutil::RunResult r = testutil::run(a, "/dev/null", dir);
    EXPECT_EQ(r.status, 1) << position;
    // The whole output is compared, so the message must quote the path as it was given, and
    // nothing may be printed before or after it.
    EXPECT_EQ(r.out,
              "Error: output " + a[position] + " is the input image; it would be overwritten.\n");
    EXPECT_EQ(read_file(dir + "/clean.png"), clean);
    EXPECT_FALSE(file_exists(dir + "/measures.txt"));
  }
  // An output directory that does not exist.
  std::vector<std::string> a = args(dir, "10", "1", "0", "opp");
  // The input and sigma are fine here; the failure comes from the denoised image's directory
  // alone.
  a[6] = dir + "/no/such/den.png";
  EXPECT_EQ(testutil::run(a, "/dev/null", dir).status, 1);
}

TEST(TarnelProgram, BadThreadCountIsRefusedBeforeAnythingRuns) {
  const std::string dir = testutil::scratch_dir("tarnel_program_threads");
  const std::vector<float> grey(16 * 16, 90.f);
  ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), grey.data(), 16, 16, 1), 0);
  // The empty string means the variable is set but has no value, which is refused as well and
  // differs from leaving it unset.
  for (const char *bad : {"0", "-3", "abc", ""}) {
    std::vector<std::string> a = args(dir, "10", "1", "0", "opp");
    a.insert(a.begin(), {"/usr/bin/env", std::string("DCTSUITE_THREADS=") + bad});
    const testutil::RunResult r = testutil::run(a, "/dev/null", dir);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.out.find("DCTSUITE_THREADS"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(dir + "/measures.txt")) << bad;
    EXPECT_FALSE(file_exists(dir + "/den.png")) << bad;
  }
}

// The quality tool compares and denoises sample by sample with the clean
// image's size: a noisy image of any other size must be refused, not read.
TEST(TarnelQuality, RunRefusesANoisyImageOfAnotherSize) {
  const std::string dir = testutil::scratch_dir("tarnel_quality_sizes");
  const std::vector<float> clean = tarnel_fixtures::picture(24, 20, 3);
  ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), clean.data(), 24, 20, 3), 0);
  // The sizes differ from 24 x 20 x 3 in turn by all three dimensions, by channels alone, by one
  // column too few and by one row too many, so a check that skips one dimension or compares just
  // one of them is caught.
  const struct {
    unsigned w, h, c;
  } others[] = {{16, 16, 1}, {24, 20, 1}, {23, 20, 3}, {24, 21, 3}};
  for (const auto &o : others) {
    SCOPED_TRACE(std::to_string(o.w) + "x" + std::to_string(o.h) + "x" + std::to_string(o.c));
    const std::vector<float> noisy = tarnel_fixtures::picture(o.w, o.h, o.c);
    ASSERT_EQ(io_png_write_f32((dir + "/noisy.png").c_str(), noisy.data(), o.w, o.h, o.c), 0);
    const testutil::RunResult r = testutil::run(
        {TARNEL_QUALITY_BIN, "run", dir + "/clean.png", dir + "/noisy.png", "20", "group"});
    EXPECT_EQ(r.status, 1);
    // Standard output stays empty and the message goes to standard error, unlike the tarnel
    // program, whose refusals above are looked for on standard output.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("differ in size"), std::string::npos) << r.err;
  }
  // The same size is measured.
  ASSERT_EQ(io_png_write_f32((dir + "/noisy.png").c_str(), clean.data(), 24, 20, 3), 0);
  // noisy.png now holds the same picture as clean.png, so the mean squared error is 0 and the
  // first field printed, the noisy PSNR, is infinite.
  const testutil::RunResult r = testutil::run(
      {TARNEL_QUALITY_BIN, "run", dir + "/clean.png", dir + "/noisy.png", "20", "group"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::istringstream fields(r.out);
  std::string psnr_noisy;
  fields >> psnr_noisy;
  EXPECT_EQ(psnr_noisy, "inf") << r.out;
}

}  // namespace

namespace {

// Names in dir (a temporary left behind would show here).
std::vector<std::string> entries(const std::string &dir) {
  // -A lists hidden names but leaves out "." and "..". Since the output is not a terminal, ls
  // prints one sorted name per line, so two listings can be compared directly as vectors.
  const testutil::RunResult r = testutil::run({"/bin/ls", "-A", dir});
  std::vector<std::string> names;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

// Each way a run could lose a user's file, with the file that must survive:
// the input, or an earlier report. Runs in a directory of their own.
TEST(TarnelProgram, TheFilesThatMustSurvive) {
  const std::string dir = testutil::scratch_dir("tarnel_program_survive");
  const std::vector<float> grey = tarnel_fixtures::picture(24, 20, 1);
  const std::string clean = dir + "/clean.png";
  ASSERT_EQ(io_png_write_f32(clean.c_str(), grey.data(), 24, 20, 1), 0);
  const std::string clean_bytes = read_file(clean);
  const std::string old_report = "an earlier report\n";
  const std::string tarnel = TARNEL_BIN;
  // Same argument order as args, but with paths relative to dir, where the program is run, and "-"
  // for the outputs these runs do not write. The noisy and denoised paths stay free because the
  // cases aim them at the files in danger.
  auto with = [&](const std::string &image, const std::string &noise, const std::string &noisy,
                  const std::string &denoised, const std::string &sigma = "10") {
    return std::vector<std::string>{tarnel, image, sigma, noise, noisy, "-",   denoised, "-",
                                    "-",    "-",   "0",   "dct", "0",   "dct", "0",      "opp"};
  };
  // The clashes are made by equal names, a symbolic link, another spelling, a report that does not
  // exist yet, and standard input opened on the file named as output, so comparing names alone
  // would miss some. In the last two cases 3e38 and 1e18 both fit in a float, so a test for a
  // finite sigma lets them through and a separate message is expected.
  const struct Case {
    const char *name;
    std::string setup;  // shell commands run in dir first
    std::vector<std::string> argv;
    std::string stdin_path;
    std::string message;  // part of standard output
    std::string survivor, survivor_bytes;
  } cases[] = {
      {"report is the input", "cp clean.png measures.txt",
       with("measures.txt", "1", "n.png", "d.png"), "/dev/null", "measures.txt is the input image",
       "measures.txt", clean_bytes},
      {"report links to the input", "ln -s clean.png measures.txt",
       with("clean.png", "1", "n.png", "d.png"), "/dev/null", "measures.txt is the input image",
       "clean.png", clean_bytes},
      {"noisy image is the report", "printf 'an earlier report\\n' > measures.txt",
       with("clean.png", "1", "measures.txt", "d.png"), "/dev/null", "is measures.txt",
       "measures.txt", old_report},
      {"denoised image is the report, not yet there", "",
       with("clean.png", "0", "-", "./measures.txt"), "/dev/null", "is measures.txt", "clean.png",
       clean_bytes},
      {"denoised image on standard output", "", with("clean.png", "0", "n.png", "-"), "/dev/null",
       "denoised cannot be -", "clean.png", clean_bytes},
      {"noisy image on standard output", "", with("clean.png", "2", "-", "d.png"), "/dev/null",
       "noisy cannot be -", "clean.png", clean_bytes},
      {"input on standard input is an output", "", with("-", "1", "n.png", clean), clean,
       "is the input image", "clean.png", clean_bytes},
      {"noise overflows single precision", "", with("clean.png", "1", "n.png", "d.png", "3e38"),
       "/dev/null", "3e38 is too large", "clean.png", clean_bytes},
      {"thresholds overflow single precision", "", with("clean.png", "0", "n.png", "d.png", "1e18"),
       "/dev/null", "1e18 is too large", "clean.png", clean_bytes},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // dir is passed as $0, so the script needs no quoting of the path's characters. rm clears the
    // report of the case before; if that was a symbolic link, the link goes and clean.png stays.
    // An empty setup becomes ":", since a script ending in "&&" is a syntax error.
    ASSERT_EQ(testutil::run(
                  {"/bin/sh", "-c",
                   "cd \"$0\" && rm -f measures.txt && " + (c.setup.empty() ? ":" : c.setup), dir})
                  .status,
              0);
    // Taken after the setup, so files the setup made count as already there and any output or
    // temporary left by the run shows up as a difference.
    const std::vector<std::string> before = entries(dir);
    const testutil::RunResult r = testutil::run(c.argv, c.stdin_path, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(read_file(dir + "/" + c.survivor), c.survivor_bytes);
    EXPECT_EQ(read_file(clean), clean_bytes);
    EXPECT_EQ(entries(dir), before) << "nothing written";
  }
  // "-" for the paths it does not write stays accepted (noisy with add_noise
  // 0), and the report then replaces an earlier one.
  testutil::write_file(dir + "/measures.txt", old_report);
  const testutil::RunResult r =
      testutil::run(with("clean.png", "0", "-", "d.png"), "/dev/null", dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(read_file(dir + "/measures.txt"), old_report);
  // With noise at 0 and "-" as its path, the noisy image adds no entry, and no temporary remains
  // beside the finished files.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"clean.png", "d.png", "measures.txt"}));
}

// A reader of the figures that quits, and the file size limit, are failed
// writes with status 1, not deaths by signal; no temporary is left.
TEST(TarnelProgram, QuittingReaderAndFileSizeLimitAreFailures) {
  const std::string dir = testutil::scratch_dir("tarnel_program_signals");
  std::vector<float> noisy;
  tarnel::add_noise_seeded(tarnel_fixtures::picture(64, 64, 3), noisy, 25.f, 4);
  ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), noisy.data(), 64, 64, 3), 0);
  // Expanded by the shell, where $0 is the program's path, handed over as the first argument after
  // the script.
  const std::string run_it = "\"$0\" clean.png 25 1 n.png - d.png - - - 0 dct 0 dct 0 opp";
  // head quits after one byte, so later writes meet a closed pipe. A pipeline's own status is that
  // of its last command, so the program's status is saved in a file inside the braces and printed
  // afterwards. Death by SIGPIPE would show there as 128 + 13 = 141 instead of 1.
  testutil::RunResult r = testutil::run(
      {"/bin/sh", "-c",
       "cd \"$1\" && { " + run_it + "; echo $? > status; } | head -c 1 > /dev/null; cat status",
       TARNEL_BIN, dir});
  EXPECT_EQ(r.out, "1\n");
  EXPECT_NE(r.err.find("could not be written to standard output"), std::string::npos) << r.err;
  // The status file belongs to the shell script; left in place it would break the exact listing at
  // the end.
  std::remove((dir + "/status").c_str());
  // The limit counts blocks of 512 or 1024 bytes depending on the shell, so a file may hold 2 KB
  // at most, while the 64 x 64 colour image has 12288 bytes of noisy samples that compress poorly.
  // exec puts the program in the shell's place, so the status seen is its own.
  r = testutil::run({"/bin/sh", "-c",
                     "cd \"$1\" && rm -f n.png d.png && ulimit -f 2 && exec " + run_it, TARNEL_BIN,
                     dir});
  EXPECT_EQ(r.status, 1);
  // measures.txt is still listed because the rm above removes the two images but not the report of
  // the first run.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"clean.png", "measures.txt"}));
}

// Standard output that cannot be written, and memory that runs out, are
// failures with a message.
TEST(TarnelProgram, LostFiguresAndExhaustedMemoryFail) {
  const std::string dir = testutil::scratch_dir("tarnel_program_lost");
  const std::vector<float> grey = tarnel_fixtures::picture(24, 20, 1);
  ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), grey.data(), 24, 20, 1), 0);
  const std::string tarnel = TARNEL_BIN;
  // /dev/full accepts being opened and fails writes as a full disk would. ">&-" closes the
  // descriptor, so a file opened later could be given number 1 and receive the figures. In both
  // cases the message has to come on standard error.
  for (const char *redirect : {"> /dev/full", ">&-"}) {
    const testutil::RunResult r =
        testutil::run({"/bin/sh", "-c",
                       std::string("cd \"$1\" && exec \"$0\" clean.png 10 1 n.png - "
                                   "d.png - - - 0 dct 0 dct 0 opp ") +
                           redirect,
                       tarnel, dir});
    EXPECT_EQ(r.status, 1) << redirect;
    EXPECT_NE(r.err.find("could not be written to standard output"), std::string::npos) << r.err;
    // The files themselves are complete.
    const std::string report = read_file(dir + "/measures.txt");
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 8);
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The skip comes after the checks on standard output, so those still run in such builds; just
  // the memory part is left out.
  GTEST_SKIP() << "an address-space limit cannot hold a sanitizer's shadow memory";
#elif defined(SUITE_EMULATED)
  GTEST_SKIP() << "an address-space limit would hold the emulator, not the program";
#else
  // valgrind loads its own libraries through LD_PRELOAD, with vgpreload in their names, which is
  // how a run under it is recognised.
  const char *preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr)
    GTEST_SKIP() << "valgrind manages the address space itself";
  // 2000 x 1500 colour under 150 MB of address space, on one thread.
  const std::vector<float> big(2000u * 1500u * 3u, 128.f);
  ASSERT_EQ(io_png_write_f32((dir + "/big.png").c_str(), big.data(), 2000, 1500, 3), 0);
  // ulimit -v counts in 1024 bytes, so the limit is 153.6 million bytes. One copy of the image as
  // floats takes 2000 x 1500 x 3 x 4 = 36 million, so not even five copies fit. One thread keeps
  // further thread stacks out of the sum.
  const testutil::RunResult r =
      testutil::run({"/bin/sh", "-c",
                     "cd \"$1\" && ulimit -v 150000 && DCTSUITE_THREADS=1 exec \"$0\" big.png 10 1 "
                     "n.png - d.png - - - 0 dct 0 dct "
                     "0 opp",
                     tarnel, dir});
  EXPECT_EQ(r.status, 1);
  // Running out of memory must end in an ordinary error that names the input as it was given, with
  // status 1 instead of an abort.
  EXPECT_NE(r.out.find("Error: not enough memory to denoise big.png."), std::string::npos) << r.out;
#endif
}

}  // namespace
