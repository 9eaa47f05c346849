// dctsuite: one program for denoising photographs and measuring the result,
// with a subcommand per task.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dctsuite/commands.h"
#include "io/safe_output.h"

namespace {

const char kUsage[] =
    "Usage: dctsuite COMMAND [OPTIONS] ARGUMENTS\n"
    "\n"
    "Commands:\n"
    "  denoise [OPTIONS] INPUT OUTPUT        remove the noise of an image file\n"
    "  compare [--json] REFERENCE IMAGE      PSNR and SSIM of an image against a reference\n"
    "  add-noise --sigma S [--seed N] INPUT OUTPUT\n"
    "                                        add white Gaussian noise, reproducibly\n"
    "  add-noise --poisson-gaussian A,B [--seed N] INPUT OUTPUT\n"
    "                                        add noise of variance A x + B, reproducibly\n"
    "  noise [--json] [--plot FILE] IMAGE    measure the noise as a Poisson-Gaussian model\n"
    "\n"
    "Files: PNG, JPEG, TIFF and WebP (the output's format from its extension);\n"
    "'-' is standard input or output. 'dctsuite COMMAND --help' describes a command.\n"
    "\n"
    "  -h, --help     this text\n"
    "  --version      the version\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// A subcommand's name as typed, and the function that gets the arguments after it and returns the
// exit status.
struct Command {
  const char *name;
  int (*body)(const std::vector<std::string> &args);
};

// A new subcommand needs its row here, its lines in kUsage and its name in main's unknown-command
// message, since both texts are written out by hand.
const Command kCommands[] = {{"denoise", dctsuite::denoise_command},
                             {"compare", dctsuite::compare_command},
                             {"add-noise", dctsuite::add_noise_command},
                             {"noise", dctsuite::noise_command}};

}  // namespace

int main(int argc, char **argv) {
  // Both calls come before anything is printed or a command runs, so what they set up holds for
  // the whole run.
  safe_output_guard_standard_streams();
  safe_output_remove_temporaries_on_signals();
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string first = argv[1];
  if (first == "-h" || first == "--help" || first == "help") {
    std::fputs(kUsage, stdout);
    // Output is buffered, so a full disk may show only at the flush; ferror also catches a write
    // that failed earlier.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  if (first == "--version") {
    std::printf("dctsuite %s\n", DCTSUITE_VERSION);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  // argc is at least 2 here, so the range is valid; a command typed alone gives an empty list.
  const std::vector<std::string> rest(argv + 2, argv + argc);
  // The comparison is by content, as first is a std::string. run_command takes the name for its
  // messages and turns exceptions into an exit status.
  for (const Command &c : kCommands)
    if (first == c.name) return dctsuite::run_command(c.name, rest, c.body);
  std::fprintf(stderr, "dctsuite: unknown command '%s' (denoise, compare, add-noise, noise)\n",
               first.c_str());
  std::fputs("Try 'dctsuite --help'.\n", stderr);
  return 2;
}
