/*
 * Gives the tests fresh directories, a scoped environment variable, whole-file reads and writes,
 * and child processes started with fork and execv. run sends a child's output to temporary files
 * and reads them back through read_file after the child has ended, while run_all starts its
 * commands side by side and keeps just their statuses. Both turn a failed setup in the child into
 * 126, a failed execv into 127 and death by a signal into 128 plus its number.
 */
#include "testutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testutil {

// The path reaches the shell in single quotes, so it may hold spaces but must hold no single
// quote. With -f, a path that does not exist counts as removed.
static void remove_tree(const std::string &path) {
  std::string cmd = "rm -rf '" + path + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot clean " + path);
}

std::string scratch_dir(const std::string &name) {
  std::string dir = std::string(SUITE_TEST_TMP) + "/" + name;
  remove_tree(dir);
  // The parent directory stays from one call to the next, so finding it there is fine. The
  // directory itself was just removed, so for that one EEXIST is an error.
  if (mkdir(SUITE_TEST_TMP, 0777) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + std::string(SUITE_TEST_TMP));
  if (mkdir(dir.c_str(), 0777) != 0) throw std::runtime_error("cannot create " + dir);
  return dir;
}

static std::vector<std::string> &shared_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

std::string shared_scratch_dir(const std::string &name) {
  std::string pattern = "/tmp/dctsuite-test-" + name + "-XXXXXX";
  // mkdtemp fills in the X's in place and creates the directory with mode 0700; the chmod lets
  // other users enter and read it, but not write.
  if (mkdtemp(&pattern[0]) == nullptr || chmod(pattern.c_str(), 0755) != 0)
    throw std::runtime_error("cannot create " + pattern);
  // Registered once, at the first directory. Calling shared_dirs() beforehand constructs the list
  // before the handler is registered, so at exit the handler runs before the list is destroyed.
  if (shared_dirs().empty())
    std::atexit([] {
      for (const std::string &d : shared_dirs()) std::system(("rm -rf '" + d + "'").c_str());
    });
  shared_dirs().push_back(pattern);
  return pattern;
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  const char *was = std::getenv(name);
  // Kept apart from saved_ so that a variable that was set but empty comes back empty, not unset.
  had_ = was != nullptr;
  if (had_) saved_ = was;
  set(value);
}

ScopedEnv::~ScopedEnv() { set(had_ ? saved_.c_str() : nullptr); }

void ScopedEnv::set(const char *value) {
  if (value != nullptr)
    setenv(name_.c_str(), value, 1);
  else
    unsetenv(name_.c_str());
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives "", just as an empty one does.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

RunResult run(const std::vector<std::string> &argv, const std::string &stdin_path,
              const std::string &cwd) {
  char out_tpl[] = "/tmp/suite_out_XXXXXX";
  char err_tpl[] = "/tmp/suite_err_XXXXXX";
  int out_fd = mkstemp(out_tpl);
  int err_fd = mkstemp(err_tpl);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opened before chdir, so a relative stdin_path is taken from the caller's directory, whereas
    // a relative argv[0] is looked up in cwd.
    int in_fd = open(stdin_path.c_str(), O_RDONLY);
    if (in_fd < 0) _exit(126);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  RunResult r;
  // A child killed by SIGABRT (6), for example, gives 134.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  close(out_fd);
  close(err_fd);
  // Files, unlike pipes, cannot fill up and block a child that writes a lot while the parent sits
  // in waitpid.
  r.out = read_file(out_tpl);
  r.err = read_file(err_tpl);
  unlink(out_tpl);
  unlink(err_tpl);
  return r;
}

std::vector<int> run_all(const std::vector<std::vector<std::string>> &argvs,
                         const std::string &cwd) {
  std::vector<pid_t> pids;
  std::fflush(nullptr);
  for (const auto &argv : argvs) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      if (null_fd < 0 || (!cwd.empty() && chdir(cwd.c_str()) != 0)) _exit(126);
      dup2(null_fd, 0);
      // Standard error is left as it is, so messages from the commands still show in the test's
      // own output.
      dup2(null_fd, 1);
      std::vector<char *> args;
      for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  std::vector<int> statuses;
  // Waiting in starting order keeps statuses[i] matched to argvs[i], whichever command ends first.
  for (pid_t pid : pids) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    statuses.push_back(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus));
  }
  return statuses;
}

long first_bit_difference(const std::vector<float> &a, const std::vector<float> &b) {
  // Unequal lengths count as a difference at index 0, even when one vector is empty.
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (float_bits(a[i]) != float_bits(b[i])) return static_cast<long>(i);
  return -1;
}

std::string shared_dir() {
  std::string dir = SUITE_SHARED_DIR;
  return file_exists(dir) ? dir : "";
}

}  // namespace testutil
