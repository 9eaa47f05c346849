/*
 * Runs a subcommand's body and turns a thrown std::exception or UsageError into a message on
 * standard error and a status, 2 for wrong usage and 1 otherwise.
 */
#include <cstdio>
#include <exception>
#include <new>

#include "dctsuite/args.h"
#include "dctsuite/commands.h"

namespace dctsuite {

int run_command(const std::string &name, const std::vector<std::string> &args,
                int (*body)(const std::vector<std::string> &args)) {
  try {
    return body(args);
  } catch (const UsageError &e) {
    std::fprintf(stderr, "dctsuite %s: %s\nTry 'dctsuite %s --help'.\n", name.c_str(), e.what(),
                 name.c_str());
    return 2;
  } catch (const std::bad_alloc &) {
    // bad_alloc is a std::exception too, so its handler must come first.
    std::fprintf(stderr, "dctsuite %s: not enough memory\n", name.c_str());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "dctsuite %s: %s\n", name.c_str(), e.what());
  }
  return 1;
}

}  // namespace dctsuite
