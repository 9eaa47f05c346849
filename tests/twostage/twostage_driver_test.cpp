// The two-stage driver against test doubles of the functions it calls (see
// fake_outside.cpp): call order and arguments, the exact standard output and
// measures.txt, and every failure path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::read_file;
using testutil::run;
using testutil::RunResult;

// Runs the driver program in scratch directories and judges it by its exit status, its output, the
// calls its test doubles logged and the measures.txt it leaves. Args builds a valid command line,
// and run_fake plants the optional control file, launches the program and collects the log. The
// constants below describe one complete default run; most failure checks expect a prefix of them,
// so a change to the driver's messages or call order has to be made there first. The last test
// lets several runs compete for the same report file.
const std::string kUsage =
    "usage: Tarnel image sigma add_noise noisy basic denoised difference bias"
    "                  difference_bias computeBias tau_2d_hard useSD_hard"
    "                  tau_2d_wien useSD_wien color_space\n";

// Default options of a run. The two transforms differ, as do the two flags, so a driver that
// swapped the first stage's options with the second's would log different codes.
struct Args {
  std::string sigma = "10.1", add_noise = "1", bias = "0", hard = "bior", sd_h = "0", wien = "dct",
              sd_w = "1", space = "opp";
  // The program followed by its fifteen positional arguments. Each flag follows its own transform
  // word, so the order here is hard, sd_h, wien, sd_w.
  std::vector<std::string> argv() const {
    return {FAKE_TARNEL_BIN,
            "in.png",
            sigma,
            add_noise,
            "noisy.png",
            "basic.png",
            "den.png",
            "diff.png",
            "bias.png",
            "diffbias.png",
            bias,
            hard,
            sd_h,
            wien,
            sd_w,
            space};
  }
};

struct FakeRun {
  RunResult r;
  std::vector<std::string> calls;
  std::string dir;
};

// The control file has to exist before the launch, because the doubles read it once, at their
// first logged call. A non-empty argv replaces the command line built from a, which is then
// ignored.
FakeRun run_fake(const std::string &name, const Args &a, const std::string &control = "",
                 std::vector<std::string> argv = {}) {
  FakeRun out;
  out.dir = testutil::scratch_dir("twostage_" + name);
  if (!control.empty()) testutil::write_file(out.dir + "/fake_control", control);
  if (argv.empty()) argv = a.argv();
  out.r = run(argv, "/dev/null", out.dir);
  std::istringstream log(read_file(out.dir + "/calls.log"));
  for (std::string line; std::getline(log, line);) out.calls.push_back(line);
  return out;
}

// The float nearest to 10.1, as the fake logs it.
const std::string kSigmaBits = "4121999a";

// The first sample traces the data: the reference at 20 becomes 25 with noise, then 26 as basic
// and 27 as final estimate. The number after the slash is the sample count, 3 * 2 * 1 = 6. The
// noisy buffer arrives already sized and zeroed, while both estimates arrive empty.
const std::vector<std::string> kFullCalls = {
    "load_image in.png in=none/0",
    "add_noise ref=20/6 noisy=0/6 sigma=" + kSigmaBits,
    "run_tarnel sigma=" + kSigmaBits +
        " noisy=25/6 basic=none/0 final=none/0 dims=3,2,1 sd=0,1 codes=5,4,2",
    "compute_psnr ref=20/6 est=26/6",
    "compute_psnr ref=20/6 est=27/6",
    "compute_diff ref=20/6 est=27/6 diff=0/6 sigma=" + kSigmaBits,
    "save_image noisy.png img=25/6 dims=3,2,1",
    "save_image den.png img=27/6 dims=3,2,1",
};

// The doubles derive both figures from the estimate's first sample: 27 gives a PSNR of 27.123456,
// printed with six significant digits as 27.1235, and an RMSE of 27e-6, printed as 2.7e-05. The
// basic estimate is measured first but printed second.
const std::string kFullOut =
    "\nAdd noise [sigma = 10.1] ...done.\n"
    "\nFor noisy image :\nPSNR: 27.1235\nRMSE: 2.7e-05\n\n"
    "(basic image) :\nPSNR: 26.1235\nRMSE: 2.6e-05\n\n"
    "\n"
    "\nCompute difference...done.\n"
    "\nSave images...done.\n";

const std::string kMeasures =
    "\n************\n"
    "-sigma           = 10.1\n"
    "-PSNR_basic      = 26.1235\n"
    "-RMSE_basic      = 2.6e-05\n"
    "-PSNR            = 27.1235\n"
    "-RMSE            = 2.7e-05\n"
    "\n";

TEST(TwostageDriver, CompleteRunCallsInOrderAndReports) {
  FakeRun f = run_fake("full", Args());
  EXPECT_EQ(f.r.status, 0);
  EXPECT_EQ(f.r.out, kFullOut);
  EXPECT_EQ(f.r.err, "");
  EXPECT_EQ(f.calls, kFullCalls);
  EXPECT_EQ(read_file(f.dir + "/measures.txt"), kMeasures);
}

TEST(TwostageDriver, ArgumentCount) {
  std::vector<std::string> argv = Args().argv();
  argv.pop_back();  // fourteen arguments
  FakeRun f = run_fake("fourteen", Args(), "", argv);
  // The count is checked before anything else: no call is logged, not even the load.
  EXPECT_EQ(f.r.status, 1);
  EXPECT_EQ(f.r.out, kUsage);
  EXPECT_TRUE(f.calls.empty());

  argv = Args().argv();
  // Arguments past the fifteenth are ignored, so output and calls must equal the complete run's.
  argv.push_back("extra");
  argv.push_back("more");
  f = run_fake("sixteen", Args(), "", argv);
  EXPECT_EQ(f.r.status, 0);
  EXPECT_EQ(f.r.out, kFullOut);
  EXPECT_EQ(f.calls, kFullCalls);
}

TEST(TwostageDriver, OptionWordsAndFlagsBecomeCodes) {
  // The codes are expected in the order hard, wien, space: dct is 4 and bior 5; yuv is 0, ycbcr 1,
  // opp 2 and rgb 3. Flags are read as leading numbers and reduced to 0 or 1, so "7" and "-2" give
  // 1, "1x" gives 1 and "abc" gives 0. A sigma that is no number becomes 0.
  struct Case {
    const char *hard, *wien, *space, *sd_h, *sd_w, *sigma, *codes, *sd, *sigma_bits;
  } cases[] = {
      {"dct", "dct", "ycbcr", "1", "0", "25", "4,4,1", "1,0", "41c80000"},
      {"bior", "bior", "opp", "7", "-2", "10.1", "5,5,2", "1,1", "4121999a"},
      {"dct", "bior", "yuv", "abc", "0", "abc", "4,5,0", "0,0", "00000000"},
      {"bior", "dct", "rgb", "0", "1x", "0.00001", "5,4,3", "0,1", "3727c5ac"},
      // A flag is its value as an int: 2^32 narrows to 0.
      {"dct", "dct", "opp", "4294967296", "4294967297", "25", "4,4,2", "0,1", "41c80000"},
  };
  for (const Case &c : cases) {
    Args a;
    a.hard = c.hard, a.wien = c.wien, a.space = c.space, a.sd_h = c.sd_h, a.sd_w = c.sd_w;
    a.sigma = c.sigma;
    FakeRun f = run_fake("codes", a);
    ASSERT_EQ(f.r.status, 0) << c.space;
    ASSERT_GE(f.calls.size(), 3u);
    // The third call is run_tarnel, after load_image and add_noise; this holds only while
    // add_noise keeps its default of 1.
    const std::string &call = f.calls[2];
    EXPECT_NE(call.find(std::string("sd=") + c.sd + " codes=" + c.codes), std::string::npos)
        << call;
    EXPECT_NE(call.find(std::string("sigma=") + c.sigma_bits), std::string::npos) << call;
  }
  // Numbers in the default stream format.
  Args a;
  a.sigma = "0.00001";
  EXPECT_EQ(run_fake("tiny_sigma", a).r.out.substr(0, 34), "\nAdd noise [sigma = 1e-05] ...done");
}

TEST(TwostageDriver, UnknownWordsAfterLoading) {
  // Words are case-sensitive and checked in the order hard, wien, space. The first bad one ends
  // the run: the second row has two bad words, yet only tau_2d_wien is reported.
  struct Case {
    const char *hard, *wien, *space;
    std::string out;
  } cases[] = {
      {"DCT", "dct", "opp", "tau_2d_hard is not known. Choice is :\n -dct\n -bior\n"},
      {"dct", "Bior", "RGB", "tau_2d_wien is not known. Choice is :\n -dct\n -bior\n"},
      {"dct", "bior", "RGB",
       "color_space is not known. Choice is :\n -rgb\n -yuv\n -opp\n -ycbcr\n"},
      {"dct", "bior", "", "color_space is not known. Choice is :\n -rgb\n -yuv\n -opp\n -ycbcr\n"},
  };
  for (const Case &c : cases) {
    Args a;
    a.hard = c.hard, a.wien = c.wien, a.space = c.space;
    FakeRun f = run_fake("words", a);
    EXPECT_EQ(f.r.status, 1);
    EXPECT_EQ(f.r.out, c.out);
    // The words are checked between loading and adding noise, so the load is the only call.
    EXPECT_EQ(f.calls, std::vector<std::string>{"load_image in.png in=none/0"});
  }
  // Loading comes first: a failed load hides the bad word.
  Args a;
  a.hard = "DCT";
  FakeRun f = run_fake("load_fails", a, "fail load_image 1");
  EXPECT_EQ(f.r.status, 1);
  EXPECT_EQ(f.r.out, "");
  EXPECT_EQ(f.calls.size(), 1u);
}

TEST(TwostageDriver, AddNoiseArgument) {
  Args a;
  a.add_noise = "0";
  FakeRun f = run_fake("no_noise", a);
  EXPECT_EQ(f.r.status, 0);
  // The noise message appears even when no noise is added.
  EXPECT_EQ(f.r.out.substr(0, 35), "\nAdd noise [sigma = 10.1] ...done.\n");
  EXPECT_NE(f.r.out.find("\nSave images...done.\n"), std::string::npos);
  // Eight calls less add_noise and the saving of noisy.png. The denoiser then starts from the
  // plain reference, so its final estimate begins at 20 + 2 = 22.
  ASSERT_EQ(f.calls.size(), 6u);
  EXPECT_NE(f.calls[1].find("run_tarnel sigma=" + kSigmaBits + " noisy=20/6 "), std::string::npos);
  EXPECT_EQ(f.calls.back(), "save_image den.png img=22/6 dims=3,2,1");

  // Any value but 1 adds nothing; any non-zero one saves the copy.
  a.add_noise = "2";
  f = run_fake("noise_two", a);
  ASSERT_EQ(f.calls.size(), 7u);
  EXPECT_EQ(f.calls[1].find("add_noise"), std::string::npos);
  EXPECT_EQ(f.calls[5], "save_image noisy.png img=20/6 dims=3,2,1");
}

TEST(TwostageDriver, BiasRun) {
  Args a;
  a.bias = "1";
  // Two by one with three channels is still six samples, so the figures match the default run's
  // while the logged dimensions show whether their order is kept.
  FakeRun f = run_fake("bias", a, "dims 2 1 3");
  EXPECT_EQ(f.r.status, 0);
  // The second run_tarnel gets the noise-free reference, giving 21 as basic and 22 as final
  // estimate. Its output buffers arrive sized to the image, unlike the first run's, and its final
  // estimate is measured before the basic one, the reverse of the first pass.
  const std::vector<std::string> calls = {
      "load_image in.png in=none/0",
      "add_noise ref=20/6 noisy=0/6 sigma=" + kSigmaBits,
      "run_tarnel sigma=" + kSigmaBits +
          " noisy=25/6 basic=none/0 final=none/0 dims=2,1,3 sd=0,1 codes=5,4,2",
      "compute_psnr ref=20/6 est=26/6",
      "compute_psnr ref=20/6 est=27/6",
      "run_tarnel sigma=" + kSigmaBits +
          " noisy=20/6 basic=0/6 final=0/6 dims=2,1,3 sd=0,1 codes=5,4,2",
      "compute_psnr ref=20/6 est=22/6",
      "compute_psnr ref=20/6 est=21/6",
      "compute_diff ref=20/6 est=27/6 diff=0/6 sigma=" + kSigmaBits,
      "compute_diff ref=20/6 est=22/6 diff=0/6 sigma=" + kSigmaBits,
      "save_image noisy.png img=25/6 dims=2,1,3",
      "save_image den.png img=27/6 dims=2,1,3",
  };
  EXPECT_EQ(f.calls, calls);
  EXPECT_EQ(f.r.out,
            "\nAdd noise [sigma = 10.1] ...done.\n"
            "\nFor noisy image :\nPSNR: 27.1235\nRMSE: 2.7e-05\n\n"
            "(basic image) :\nPSNR: 26.1235\nRMSE: 2.6e-05\n\n"
            "For bias image :\nPSNR: 22.1235\nRMSE: 2.2e-05\n\n"
            "(basic bias image) :\nPSNR: 21.1235\nRMSE: 2.1e-05\n\n"
            "\n"
            "\nCompute difference...done.\n"
            "\nSave images...done.\n");
  EXPECT_EQ(read_file(f.dir + "/measures.txt"), kMeasures +
                                                    "-PSNR_basic_bias = 21.1235\n"
                                                    "-RMSE_basic_bias = 2.1e-05\n"
                                                    "-PSNR_bias       = 22.1235\n"
                                                    "-RMSE_bias       = 2.2e-05\n");
}

// Each failing call ends the run at once, silently, with status 1.
TEST(TwostageDriver, FailingCallsStopTheRun) {
  const std::string head = "\nAdd noise [sigma = 10.1] ...done.\n";
  // Everything printed up to the PSNR figures and the empty line after them; the cut falls just
  // before the newline that starts the "Compute difference" message, which the rows below add
  // back.
  const std::string measured = kFullOut.substr(0, kFullOut.find("\nCompute"));
  // The rows follow the call order and so pin down when things happen: the figures are printed
  // only after both compute_psnr calls succeed, and measures.txt is complete before the first
  // compute_diff. add_noise has no row because it returns nothing and cannot report failure.
  struct Case {
    const char *control;
    size_t calls;     // calls made, the failing one included
    std::string out;  // whole standard output
    bool measures;    // measures.txt written
  } cases[] = {
      {"fail run_tarnel 1", 3, head, false},
      {"fail compute_psnr 1", 4, head, false},
      {"fail compute_psnr 2", 5, head, false},
      {"fail compute_diff 1", 6, measured + "\nCompute difference...", true},
      {"fail save_image 1", 7, measured + "\nCompute difference...done.\n\nSave images...", true},
      {"fail save_image 2", 8, measured + "\nCompute difference...done.\n\nSave images...", true},
  };
  for (const Case &c : cases) {
    // The rows share one directory name, and the doubles append to calls.log, so scratch_dir has
    // to hand back an empty directory or old lines would inflate the counts.
    FakeRun f = run_fake("fail", Args(), c.control);
    EXPECT_EQ(f.r.status, 1) << c.control;
    EXPECT_EQ(f.r.out, c.out) << c.control;
    ASSERT_EQ(f.calls.size(), c.calls) << c.control;
    EXPECT_EQ(f.calls,
              std::vector<std::string>(kFullCalls.begin(), kFullCalls.begin() + (long)c.calls));
    EXPECT_EQ(testutil::file_exists(f.dir + "/measures.txt"), c.measures) << c.control;
    if (c.measures) {
      EXPECT_EQ(read_file(f.dir + "/measures.txt"), kMeasures);
    }
  }

  // The bias run's calls, likewise.
  Args a;
  a.bias = "1";
  const char *bias_fails[] = {"fail run_tarnel 2", "fail compute_psnr 3", "fail compute_psnr 4",
                              "fail compute_diff 2"};
  // Positions in the bias run's call list: the second run_tarnel is call 6 and the second
  // compute_diff call 10. The report is written between calls 8 and 9, so only the last case
  // leaves one.
  const size_t bias_calls[] = {6, 7, 8, 10};
  for (int i = 0; i < 4; i++) {
    FakeRun f = run_fake("fail_bias", a, bias_fails[i]);
    EXPECT_EQ(f.r.status, 1) << bias_fails[i];
    EXPECT_EQ(f.calls.size(), bias_calls[i]) << bias_fails[i];
    EXPECT_EQ(testutil::file_exists(f.dir + "/measures.txt"), i == 3) << bias_fails[i];
  }
}

TEST(TwostageDriver, ReportThatCannotBeWritten) {
  // A directory in its place: the file cannot be opened.
  FakeRun f;
  // Launched by hand instead of through run_fake, since measures.txt has to be occupied before the
  // driver starts.
  f.dir = testutil::scratch_dir("twostage_no_report");
  ASSERT_EQ(mkdir((f.dir + "/measures.txt").c_str(), 0777), 0);
  f.r = run(Args().argv(), "/dev/null", f.dir);
  EXPECT_EQ(f.r.status, 1);
  // The offset of 9 takes in the eight characters searched for and the empty line after them: the
  // figures are already printed when opening the report fails.
  EXPECT_EQ(f.r.out,
            kFullOut.substr(0, kFullOut.find("2.6e-05\n") + 9) + "Can't open measures.txt !\n");
  EXPECT_EQ(read_file(f.dir + "/calls.log").find("compute_diff"), std::string::npos);

  // Opened but not writable to the end: a lost report is not a success.
  f.dir = testutil::scratch_dir("twostage_full_disk");
  // On Linux /dev/full opens normally but fails each write for lack of space. With buffered output
  // the error may surface only at the flush, so checking the open alone would miss it.
  ASSERT_EQ(symlink("/dev/full", (f.dir + "/measures.txt").c_str()), 0);
  f.r = run(Args().argv(), "/dev/null", f.dir);
  EXPECT_EQ(f.r.status, 1);
  EXPECT_NE(f.r.out.find("Can't write measures.txt !\n"), std::string::npos);
  EXPECT_EQ(read_file(f.dir + "/calls.log").find("compute_diff"), std::string::npos);
}

}  // namespace

namespace {

// Runs in one directory at once: the report left is one run's, complete.
TEST(TwostageDriver, ConcurrentRunsLeaveOneCompleteReport) {
  // Reference reports from runs made alone. They differ only in the sigma line, 10 to 17, because
  // the doubles' figures do not depend on sigma.
  std::vector<std::string> reports;
  for (int i = 0; i < 8; i++) {
    Args a;
    a.sigma = std::to_string(10 + i);
    reports.push_back(read_file(run_fake("alone" + std::to_string(i), a).dir + "/measures.txt"));
    // A complete report without bias figures has eight newlines; this keeps a truncated reference
    // from matching a truncated result later.
    ASSERT_EQ(std::count(reports.back().begin(), reports.back().end(), '\n'), 8);
  }
  const std::string dir = testutil::scratch_dir("twostage_concurrent");
  // The directory is kept between rounds, so later rounds also have to replace an existing report.
  // Repeating gives the timing a chance to vary.
  for (int round = 0; round < 5; round++) {
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < 8; i++) {
      Args a;
      a.sigma = std::to_string(10 + i);
      runs.push_back(a.argv());
    }
    for (int status : testutil::run_all(runs, dir)) EXPECT_EQ(status, 0);
    const std::string left = read_file(dir + "/measures.txt");
    // An exact match with one reference is required, so a mixed, shortened or doubled report
    // fails. Which run wins is left open.
    EXPECT_NE(std::find(reports.begin(), reports.end(), left), reports.end()) << left;
  }
}

}  // namespace
