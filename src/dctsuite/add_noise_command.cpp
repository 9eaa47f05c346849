/*
 * Adds synthetic noise to an image file, holding a band of at most 64 rows in its own buffer at a
 * time. The command line is parsed and checked first, so a usage error there leaves both files
 * unopened. Then one generator state is prepared per channel, and the loop reads a band, adds
 * noise to its planes in place and writes it. The states outlive the bands: a plane's noise in one
 * band carries on where the band before stopped.
 */
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dctsuite/args.h"
#include "dctsuite/commands.h"
#include "dctsuite/file_rows.h"
#include "imagefile/image_file.h"
#include "noise/gaussian_noise.h"
#include "noise/mt19937ar.h"
#include "noise/poisson_gaussian_noise.h"

namespace dctsuite {

namespace {

const char kHelp[] =
    "Usage: dctsuite add-noise --sigma S [--seed N] INPUT OUTPUT\n"
    "       dctsuite add-noise --poisson-gaussian A,B [--seed N] INPUT OUTPUT\n"
    "\n"
    "Adds white Gaussian noise of standard deviation S (on the file's own scale:\n"
    "0..255 for 8-bit, 0..65535 for 16-bit, a float file's own) to every colour\n"
    "sample, drawn plane after plane from the suite's generator: the noise of\n"
    "dctsuite.add_noise(image, S, N). Integer outputs are rounded and clipped;\n"
    "alpha and metadata are kept.\n"
    "\n"
    "Options:\n"
    "  --sigma S      the noise's standard deviation\n"
    "  --poisson-gaussian A,B  instead of --sigma: noise of variance A * x + B at\n"
    "                 level x (on the file's own scale), drawn as\n"
    "                 A * Poisson(x / A) + N(0, B) (A = 0: Gaussian alone); each\n"
    "                 colour plane draws from its own generator, seeded N + plane\n"
    "  --seed N       0..4294967295 (default: from the clock, printed)\n"
    "  --quality Q    JPEG and WebP output quality, 1..100 (default 92)\n"
    "  --quiet        no report on standard error\n"
    "  -h, --help     this text\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

const std::vector<OptionSpec> kOptions = {{"sigma", true},  {"poisson-gaussian", true},
                                          {"seed", true},   {"quality", true},
                                          {"quiet", false}, {"help", false}};

// Moves st past the draws of `samples` samples (two each).
void skip_samples(mt_state &st, std::size_t samples) {
  // The numbers land in a scratch block and are dropped: 3000 samples need 6000 draws, taken as
  // 2048, 2048 and 1904. The two per sample must match what add_gaussian_noise consumes, or the
  // planes' sequences would overlap or leave gaps.
  double u[2048];
  for (std::size_t left = 2 * samples; left > 0;) {
    const std::size_t n = std::min<std::size_t>(left, 2048);
    mt_genrand_res53_block_r(&st, u, n);
    left -= n;
  }
}

int add_noise(const std::vector<std::string> &argv) {
  const Args a = parse_args(argv, kOptions);
  // Answered before the required options are looked for, so --help works alone. The flush turns a
  // failed write of the text into status 1.
  if (a.flag("help")) {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const bool pg = a.has("poisson-gaussian");
  // Past these two checks exactly one noise model was given, so pg alone tells which of sigma and
  // ab counts; the other stays zero.
  if (pg && a.has("sigma")) throw UsageError("--sigma and --poisson-gaussian exclude each other");
  if (!pg && !a.has("sigma")) throw UsageError("missing option --sigma (or --poisson-gaussian)");
  const double sigma = pg ? 0.0 : parse_number(a.value("sigma"), "--sigma", 0.0, 1e30);
  const std::pair<double, double> ab =
      pg ? parse_number_pair(a.value("poisson-gaussian"), "--poisson-gaussian")
         : std::pair<double, double>{0.0, 0.0};
  // The clock is masked to 32 bits, the range --seed takes, so a seed printed in the report can be
  // given back to repeat the noise.
  const unsigned long seed =
      a.has("seed")
          ? static_cast<unsigned long>(parse_integer(a.value("seed"), "--seed", 0, 4294967295LL))
          : static_cast<unsigned long>(std::time(nullptr)) & 0xffffffffUL;
  imagefile::WriteOptions w;
  if (a.has("quality"))
    w.quality = static_cast<int>(parse_integer(a.value("quality"), "--quality", 1, 100));
  expect_positional(a, {"INPUT", "OUTPUT"});
  const std::string &input = a.positional[0], &output = a.positional[1];

  const imagefile::Format format = imagefile::format_for_output(output);
  std::unique_ptr<imagefile::Reader> reader = imagefile::Reader::open(input);
  const imagefile::Header &h = reader->header();
  std::unique_ptr<imagefile::Writer> writer =
      imagefile::Writer::create(output, format, output_header(h), reader->metadata(), w, input);
  // Plane c's draws follow all of plane c - 1's, as in a whole-image call:
  // each plane has its own state, moved past the planes before it.
  const std::size_t plane = std::size_t{h.width} * h.height;
  // Poisson draws take a varying number of words: there each plane is
  // seeded on its own instead.
  std::vector<mt_state> states(h.channels);
  mt_init_genrand_r(&states[0], seed);
  for (unsigned c = 1; c < h.channels; ++c) {
    if (pg) {
      // The sum wraps within 32 bits: seed 4294967295 gives plane 1 the seed 0.
      mt_init_genrand_r(&states[c], (seed + c) & 0xffffffffUL);
      continue;
    }
    // The copy is taken before any noise is drawn, while the state still stands at the start of
    // plane c - 1, so one plane's skip is enough. With 1000 samples a plane, plane 1 starts 2000
    // draws in and plane 2 4000.
    states[c] = states[c - 1];
    skip_samples(states[c], plane);
  }
  const StreamShape shape = stream_shape(h);
  ReaderRows source(*reader);
  WriterRows sink(*writer);
  const std::uint32_t band = 64;
  std::vector<float> buf;
  // The last band may be shorter: 150 rows go as 64, 64 and 22.
  for (std::uint32_t y = 0; y < h.height; y += band) {
    const std::uint32_t n = std::min(band, h.height - y);
    const std::size_t len = std::size_t{h.width} * n;
    buf.resize(len * (shape.colour + shape.extra));
    source.read(n, buf.data());
    for (unsigned c = 0; c < h.channels; ++c) {
      // Planes lie one after another, len samples apart, and len follows the band's own row count:
      // at width 100, plane 2 starts at 12800 in a full band and at 4400 in one of 22 rows. Planes
      // from h.channels on are written as they were read.
      float *p = buf.data() + c * len;
      if (pg)
        add_poisson_gaussian_noise(states[c], p, p, len, ab.first, ab.second);
      else
        add_gaussian_noise(states[c], p, p, len, static_cast<float>(sigma));
    }
    sink.write(n, buf.data());
  }
  // Comes before the report, so an exception here leaves no line claiming success.
  writer->finish();
  if (!a.flag("quiet") && pg)
    std::fprintf(stderr, "dctsuite add-noise: %s -> %s: Poisson-Gaussian a %g, b %g, seed %lu\n",
                 input.c_str(), output.c_str(), ab.first, ab.second, seed);
  else if (!a.flag("quiet"))
    std::fprintf(stderr, "dctsuite add-noise: %s -> %s: sigma %g, seed %lu\n", input.c_str(),
                 output.c_str(), sigma, seed);
  return 0;
}

}  // namespace

int add_noise_command(const std::vector<std::string> &args) { return add_noise(args); }

}  // namespace dctsuite
