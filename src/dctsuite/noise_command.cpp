/*
 * Measures an image's noise and reports it as text or JSON, with a plot on request. After the
 * arguments are checked, survey_model reads the file in bands and returns the estimate, which the
 * functions of noise_report turn into output. The report goes to standard output, while the
 * warning and the plot's axis ranges go to standard error, so that piped JSON stays whole.
 * Failures leave as exceptions, apart from a failed flush or write of standard output, which gives
 * status 1.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dctsuite/args.h"
#include "dctsuite/commands.h"
#include "dctsuite/file_rows.h"
#include "dctsuite/model_denoise.h"
#include "dctsuite/noise_report.h"
#include "imagefile/image_file.h"
#include "noise_model/estimate.h"

namespace dctsuite {

namespace {

const char kHelp[] =
    "Usage: dctsuite noise [--json] [--plot FILE.png] IMAGE\n"
    "\n"
    "Measures the noise of an image file as a Poisson-Gaussian model per colour\n"
    "channel: variance a * x + b at level x, on the file's own scale (0..255 for\n"
    "8-bit, 0..65535 for 16-bit, 0..1 for float; a float file whose samples reach\n"
    "past 2 is on 0..its largest sample), and prints the noise standard\n"
    "deviation at a few levels. White Gaussian noise reads as a = 0,\n"
    "b = sigma^2. When the image has too few flat places to measure (dense fine\n"
    "texture everywhere) a warning goes to standard error; the figures are then\n"
    "a guess, and the status is still 0.\n"
    "\n"
    "Options:\n"
    "  --json         one JSON object: {\"model\": \"poisson-gaussian\", \"a\": A,\n"
    "                 \"b\": B, \"scale\": TOP, \"patches\": N, \"trusted\": T,\n"
    "                 \"levels\": [...], \"std\": [...]}, numbers for grey images\n"
    "                 and lists of three for colour\n"
    "  --plot FILE    draw the noise level function into FILE (PNG, ...): the\n"
    "                 measured patches' mean across against their variance up,\n"
    "                 and the fitted line, per channel (the axes' ranges are\n"
    "                 printed on standard error)\n"
    "  -h, --help     this text\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// The second value tells whether an option takes an argument, as --plot does with its file.
const std::vector<OptionSpec> kOptions = {{"json", false}, {"plot", true}, {"help", false}};

int noise(const std::vector<std::string> &argv) {
  const Args a = parse_args(argv, kOptions);
  // Help is answered before the positional arguments are checked, so it needs no IMAGE.
  if (a.flag("help")) {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  expect_positional(a, {"IMAGE"});
  const std::string plot = a.has("plot") ? a.value("plot") : "";
  // The result is dropped: the call stands ahead of the reading so that anything it throws ends
  // the command before the measurement.
  if (a.has("plot")) imagefile::format_for_output(plot);
  // Read in bands, as dctsuite denoise reads it, for the model it runs under.
  std::unique_ptr<imagefile::Reader> reader = imagefile::Reader::open(a.positional[0]);
  const imagefile::Header &h = reader->header();
  // This is the default patch size, which survey_model uses too, as it sets nothing but `white` in
  // its options. The message below spells the limit out as 8x8 and has to follow a change of that
  // default.
  const unsigned patch = NoiseModelOptions{}.patch;
  if (h.width < patch || h.height < patch)
    throw std::runtime_error(a.positional[0] + ": too small to measure its noise (under 8x8)");
  ReaderRows source(*reader);
  // Only float files may lie on any scale, so only for them can a large sample replace the file's
  // top.
  const ModelSurvey sv = survey_model(source, stream_shape(h), file_top(h),
                                      h.type == imagefile::SampleType::f32, true);
  const NoiseModelEstimate &e = sv.estimate;
  if (a.flag("json"))
    std::printf("%s\n", noise_json(e).c_str());
  else
    std::fputs(noise_text(e).c_str(), stdout);
  // A poor estimate is still printed and leaves the exit status alone.
  if (!e.trusted)
    std::fprintf(stderr,
                 "dctsuite noise: warning: %s has too few flat places to measure its noise "
                 "(%zu patches); the model is a guess\n",
                 a.positional[0].c_str(), e.patches);
  if (!plot.empty()) {
    imagefile::Image pic;
    pic.header.width = 640;
    pic.header.height = 400;
    pic.header.channels = 3;
    pic.header.type = imagefile::SampleType::u8;
    pic.header.bits = 8;
    // noise_plot draws no figures on its axes, so the top of the variance axis is returned here
    // for the message below.
    double ymax = 0;
    pic.colour = noise_plot(e, pic.header.width, pic.header.height, &ymax);
    imagefile::write_image(plot, pic);
    std::fprintf(stderr, "dctsuite noise: plot %s: level 0..%g across, variance 0..%.4g up\n",
                 plot.c_str(), sv.top, ymax);
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace

int noise_command(const std::vector<std::string> &args) { return noise(args); }

}  // namespace dctsuite
