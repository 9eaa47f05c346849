/*
 * Denoises one image file into another. The options become a DenoiseSettings and a ModelChoice,
 * and contradictory ones are refused before either file is opened. The reader and writer are then
 * wrapped as a row source and sink and handed to one of two engines: streamed_denoise for white
 * Gaussian noise, model_denoise for the other kinds. The output is finished before the report is
 * printed.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dctsuite/args.h"
#include "dctsuite/commands.h"
#include "dctsuite/file_rows.h"
#include "dctsuite/image_denoise.h"
#include "dctsuite/model_denoise.h"
#include "dctsuite/progress.h"
#include "dctsuite/streamed_denoise.h"
#include "imagefile/image_file.h"
#include "parallel/parallel.h"

namespace dctsuite {

namespace {

const char kHelp[] =
    "Usage: dctsuite denoise [OPTIONS] INPUT OUTPUT\n"
    "\n"
    "Removes the noise of an image file and writes the result in the format of\n"
    "OUTPUT's extension (.png, .jpg/.jpeg, .tif/.tiff, .webp), with the input's\n"
    "bit depth where the format holds it, its alpha (not denoised) and its\n"
    "metadata. '-' is standard input or output.\n"
    "\n"
    "Options:\n"
    "  --method M     twostage (default: grouped blocks, two stages) or dct\n"
    "                 (hard thresholding of overlapping DCT windows; faster)\n"
    "  --sigma S      the noise is white Gaussian of standard deviation S on the\n"
    "                 file's own scale (0..255 for 8-bit, 0..65535 for 16-bit,\n"
    "                 a float file's own); default: --noise auto\n"
    "  --noise K      auto (default: the noise model of 'dctsuite noise' estimated\n"
    "                 from the image; where it finds white noise or cannot be\n"
    "                 trusted, gaussian's), gaussian (white noise of one\n"
    "                 estimated sigma) or poisson-gaussian (always the model:\n"
    "                 the image is stabilised, denoised and mapped back exactly)\n"
    "  --noise-model A,B  the noise has variance A * x + B at level x, on the\n"
    "                 file's own scale (a detector's own figures); A and B each\n"
    "                 one number for every channel or three, R/G/B: 2/1.8/2.6,4\n"
    "  --window N     dct: window side, 16 (default) or 8\n"
    "  --threads N    threads (default: DCTSUITE_THREADS, else every CPU)\n"
    "  --quality Q    JPEG and WebP output quality, 1..100 (default 92)\n"
    "  --quiet        no progress bar and no report on standard error\n"
    "  -h, --help     this text\n"
    "\n"
    "Large images are read and denoised in bands of rows (memory follows the\n"
    "width, not the height), with the same result as a whole-image run; under\n"
    "a noise model that is not white the image is read whole.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

const std::vector<OptionSpec> kOptions = {
    {"method", true}, {"sigma", true},       {"window", true}, {"threads", true}, {"quality", true},
    {"noise", true},  {"noise-model", true}, {"quiet", false}, {"help", false}};

// --noise and --noise-model; none of them with --sigma but --noise gaussian.
ModelChoice model_choice(const Args &a) {
  ModelChoice m;
  // Both a missing --noise and --noise auto leave m.kind at its default.
  if (a.has("noise")) {
    const std::string &k = a.value("noise");
    if (k == "gaussian")
      m.kind = NoiseKind::gaussian;
    else if (k == "poisson-gaussian")
      m.kind = NoiseKind::poisson_gaussian;
    else if (k != "auto")
      throw UsageError("--noise must be auto, gaussian or poisson-gaussian, not '" + k + "'");
  }
  if (a.has("noise-model")) {
    // Only an explicit gaussian conflicts with given figures. After auto or poisson-gaussian, or
    // with no --noise, the kind becomes poisson_gaussian below.
    if (m.kind == NoiseKind::gaussian)
      throw UsageError("--noise-model goes with --noise poisson-gaussian or auto");
    const auto ab = parse_channel_pair(a.value("noise-model"), "--noise-model");
    m.given = true;
    // For 2/1.8/2.6,4 the lists have three and one entries, so this is 3; for 2,4 it is 1.
    m.given_channels = std::max(ab.first.size(), ab.second.size());
    m.kind = NoiseKind::poisson_gaussian;
    // One figure stands for every channel.
    for (std::size_t c = 0; c < 3; c++) {
      // A list of one is read at index 0 for each channel. 2/1.8/2.6,4 gives a = 2, 1.8, 2.6 and b
      // = 4, 4, 4.
      m.model.a[c] = ab.first[ab.first.size() == 1 ? 0 : c];
      m.model.b[c] = ab.second[ab.second.size() == 1 ? 0 : c];
      // Tested per channel, so a single channel with both figures zero refuses the whole option.
      if (m.model.a[c] == 0 && m.model.b[c] == 0)
        throw UsageError("--noise-model: a = b = 0 is no noise");
    }
  }
  if (a.has("sigma")) {
    if (a.has("noise-model")) throw UsageError("--sigma and --noise-model exclude each other");
    // Without --noise the kind still holds its default here, which says nothing about the user's
    // wish, so the presence of the option is tested first. --sigma alone passes, while --sigma
    // with --noise auto is a usage error.
    if (a.has("noise") && m.kind != NoiseKind::gaussian)
      throw UsageError("--sigma is white Gaussian noise: it goes with --noise gaussian only");
    // This sends denoise down the streamed white-noise path, where the sigma stored by
    // noise_choice is used.
    m.kind = NoiseKind::gaussian;
  }
  return m;
}

// Every way of naming the noise on the command line ends here.
NoiseChoice noise_choice(const Args &a) {
  NoiseChoice n;
  // Without --sigma the field keeps its default of -1, which NoiseChoice reads as "estimate it".
  // The lower bound of 0 keeps a typed number from taking on that meaning. The upper bound is wide
  // because the file's scale is not known yet.
  if (a.has("sigma")) n.sigma = parse_number(a.value("sigma"), "--sigma", 0.0, 1e30);
  return n;
}

std::string describe_noise(const DenoiseReport &r) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "white Gaussian noise, sigma %.4g (%s)", r.sigma,
                r.estimated ? "estimated" : "given");
  return buf;
}

DenoiseSettings settings_of(const Args &a) {
  DenoiseSettings s;
  if (a.has("method")) {
    const std::string &m = a.value("method");
    if (m == "dct")
      s.method = Method::dct;
    else if (m != "twostage")
      throw UsageError("--method must be twostage or dct, not '" + m + "'");
  }
  if (a.has("window")) {
    // The method has to be settled before this test. As twostage is the default, --window without
    // --method dct is refused too.
    if (s.method != Method::dct) throw UsageError("--window applies to --method dct only");
    const long long w = parse_integer(a.value("window"), "--window", 8, 16);
    // The parser bounds the range and this picks its two ends: 12 passes the line above and is
    // refused here.
    if (w != 8 && w != 16) throw UsageError("--window must be 8 or 16, not " + a.value("window"));
    s.window = static_cast<int>(w);
  }
  s.noise = noise_choice(a);
  // When the option is absent threads stays 0, which denoise takes as the sign to ask the
  // environment.
  if (a.has("threads"))
    s.threads =
        static_cast<unsigned>(parse_integer(a.value("threads"), "--threads", 1, kMaxThreads));
  return s;
}

const char *type_name(const imagefile::Header &h) {
  switch (h.type) {
    case imagefile::SampleType::u8:
      return "8-bit";
    case imagefile::SampleType::u16:
      return "16-bit";
    default:
      return "float";
  }
}

int denoise(const std::vector<std::string> &argv) {
  const Args a = parse_args(argv, kOptions);
  if (a.flag("help")) {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  DenoiseSettings s = settings_of(a);
  const ModelChoice model = model_choice(a);
  imagefile::WriteOptions w;
  if (a.has("quality"))
    w.quality = static_cast<int>(parse_integer(a.value("quality"), "--quality", 1, 100));
  expect_positional(a, {"INPUT", "OUTPUT"});
  const std::string &input = a.positional[0], &output = a.positional[1];
  const bool quiet = a.flag("quiet");
  // An explicit --threads is at least 1, so it takes precedence over the environment. A bad
  // environment value is thrown as runtime_error, not UsageError, and so ends as status 1.
  if (s.threads == 0) {
    const std::string bad = threads_from_environment(&s.threads);
    if (!bad.empty()) throw std::runtime_error(bad);
  }

  // Started before the files are opened, so the reported seconds include reading and writing as
  // well as denoising.
  const auto start = std::chrono::steady_clock::now();
  const imagefile::Format format = imagefile::format_for_output(output);
  std::unique_ptr<imagefile::Reader> reader = imagefile::Reader::open(input);
  // A reference into the reader, used up to the final report, so the reader has to live until
  // then.
  const imagefile::Header &h = reader->header();
  // The writer is created from the reader's header and metadata, so the input has to be open
  // first. output_header may raise the bit depth of a low-bit grey file.
  std::unique_ptr<imagefile::Writer> writer =
      imagefile::Writer::create(output, format, output_header(h), reader->metadata(), w, input);

  // On a redirected standard error the bar stays off, while the closing report is still printed
  // unless --quiet is given.
  Progress bar(!quiet && stderr_is_terminal());
  StreamOptions o;
  o.settings = s;
  o.top = file_top(h);
  // Float samples may run over a range of their own, so their nominal top of 1 is no measure for a
  // given sigma.
  o.check_scale = h.type != imagefile::SampleType::f32;
  // The callback holds bar by reference, so bar must outlive both engine calls below.
  o.progress = [&](double f) { bar.update(f); };
  ReaderRows source(*reader);
  WriterRows sink(*writer);
  std::string noise_used;
  // Auto also takes the second branch, since its model has to be estimated first. Each engine
  // returns what it used, which becomes the text of the report.
  if (model.kind == NoiseKind::gaussian) {
    noise_used = describe_noise(streamed_denoise(o, stream_shape(h), source, sink));
  } else {
    noise_used = describe_model(model_denoise(o, model, stream_shape(h), source, sink));
  }
  // Finishing comes before the report, so an exception thrown here leaves through run_command and
  // no success line is printed.
  writer->finish();
  bar.finish();
  if (!quiet) {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "dctsuite denoise: %s -> %s: %ux%u %s %s%s, method %s", input.c_str(),
                 output.c_str(), h.width, h.height, type_name(h), h.channels == 3 ? "RGB" : "grey",
                 h.alpha ? " + alpha" : "", method_name(s.method));
    if (s.method == Method::dct) std::fprintf(stderr, " %dx%d", s.window, s.window);
    std::fprintf(stderr, ", %s, %.2f s\n", noise_used.c_str(), secs);
  }
  return 0;
}

}  // namespace

int denoise_command(const std::vector<std::string> &args) { return denoise(args); }

}  // namespace dctsuite
