// Helpers shared by the tests: scratch directories, running programs,
// comparing floats bit for bit.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testutil {

// A fresh, empty directory for one test, below the build tree.
std::string scratch_dir(const std::string &name);

// A fresh, empty directory that every user can reach (in /tmp, removed when
// the test program ends), for tests that run a step as another user: the
// build tree may lie below a directory only its owner may enter.
std::string shared_scratch_dir(const std::string &name);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] with the given arguments (no shell), standard input from
// stdin_path (or /dev/null), in the directory cwd (or the current one).
RunResult run(const std::vector<std::string> &argv, const std::string &stdin_path = "/dev/null",
              const std::string &cwd = "");

// Runs every command at once (standard input and output /dev/null, in cwd or
// the current directory) and returns their exit statuses in order.
std::vector<int> run_all(const std::vector<std::vector<std::string>> &argvs,
                         const std::string &cwd = "");

bool file_exists(const std::string &path);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

inline uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Whether this build runs many times slower than a native optimised one
// (under a sanitizer or an emulator): the slowest thread-count tests then
// take fewer counts, which the native runs cover in full.
#if defined(SUITE_EMULATED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

// Thread counts for such a test: all of them, or only `few` in a slow build.
inline std::vector<unsigned> thread_counts(std::vector<unsigned> all, std::vector<unsigned> few) {
  return kSlowBuild ? few : all;
}

// Index of the first sample whose bits differ, or -1 when identical.
long first_bit_difference(const std::vector<float> &a, const std::vector<float> &b);

// An environment variable set (or, given null, unset) for a scope: what it
// was comes back when the scope ends, however the test leaves it.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;
  void set(const char *value);

 private:
  std::string name_, saved_;
  bool had_;
};

// Where ../shared lies, or "" when it is absent (tests that need it skip).
std::string shared_dir();

}  // namespace testutil
