/*
 * Scores one image file against another and prints the result. Both files are read whole, and they
 * must agree in width, height and colour channels. The second is then brought to the first one's
 * sample scale, and compare_planes measures the two. The scores go to standard output as a table
 * or as one JSON object.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "dctsuite/args.h"
#include "dctsuite/commands.h"
#include "dctsuite/image_compare.h"
#include "imagefile/image_file.h"
#include "parallel/parallel.h"

namespace dctsuite {

namespace {

const char kHelp[] =
    "Usage: dctsuite compare [--json] REFERENCE IMAGE\n"
    "\n"
    "PSNR (dB) and SSIM of IMAGE against REFERENCE, per colour channel and over\n"
    "all of them, on the reference's sample scale (0..255 for 8-bit, 0..65535\n"
    "for 16-bit, 0..1 for float; an image of another depth is brought to it).\n"
    "Alpha is not compared. Both images must have the same size and channels.\n"
    "\n"
    "Options:\n"
    "  --json         one JSON object on standard output (an infinite PSNR,\n"
    "                 of equal images, as null)\n"
    "  -h, --help     this text\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

const std::vector<OptionSpec> kOptions = {{"json", false}, {"help", false}};

int compare(const std::vector<std::string> &argv) {
  const Args a = parse_args(argv, kOptions);
  if (a.flag("help")) {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  expect_positional(a, {"REFERENCE", "IMAGE"});
  const imagefile::Image ref = imagefile::read_image(a.positional[0]);
  imagefile::Image img = imagefile::read_image(a.positional[1]);
  const imagefile::Header &rh = ref.header, &ih = img.header;
  // compare_planes walks both buffers with the reference's dimensions, so a differing image has to
  // stop here, before its samples are indexed.
  if (rh.width != ih.width || rh.height != ih.height || rh.channels != ih.channels) {
    std::fprintf(stderr,
                 "dctsuite compare: %s is %ux%u with %u colour channel(s), %s is %ux%u with %u\n",
                 a.positional[0].c_str(), rh.width, rh.height, rh.channels, a.positional[1].c_str(),
                 ih.width, ih.height, ih.channels);
    return 1;
  }
  const double top = imagefile::scale_max(rh.type);
  if (ih.type != rh.type) {
    // With an 8-bit reference and a 16-bit image f is 255 / 65535 = 1/257, so a sample of 65535
    // becomes 255.
    const float f = static_cast<float>(top / imagefile::scale_max(ih.type));
    for (float &v : img.colour) v *= f;
  }
  const Comparison c = compare_planes(ref.colour.data(), img.colour.data(), rh.width, rh.height,
                                      rh.channels, top, default_threads());
  const std::vector<std::string> names =
      rh.channels == 3 ? std::vector<std::string>{"R", "G", "B"} : std::vector<std::string>{"grey"};
  if (a.flag("json")) {
    std::printf("%s\n", comparison_json(c, names).c_str());
  } else {
    std::printf("%-8s %10s %8s\n", "channel", "PSNR dB", "SSIM");
    for (std::size_t i = 0; i < names.size(); ++i)
      std::printf("%-8s %10.4f %8.5f\n", names[i].c_str(), c.channels[i].psnr, c.channels[i].ssim);
    // With a single grey channel this row would only repeat the one above.
    if (names.size() > 1) std::printf("%-8s %10.4f %8.5f\n", "all", c.all.psnr, c.all.ssim);
  }
  // The flush reports a failure to write what is still buffered, and ferror one from an earlier
  // write, so truncated output gives status 1.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace

int compare_command(const std::vector<std::string> &args) { return compare(args); }

}  // namespace dctsuite
