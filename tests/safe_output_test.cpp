// Safe outputs: what replaces a file, what survives a failure, links,
// permission bits, streams and devices, concurrent writers and signals.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "io/safe_output.h"
#include "testutil.h"

namespace {

using testutil::file_exists;
using testutil::read_file;
using testutil::write_file;

// Names in dir other than . and .. (a temporary left behind shows here).
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(SafeOutput, ReplacesFilesAndFollowsLinks) {
  const std::string dir = testutil::scratch_dir("safe_output_replace");
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0777), 0);
  const mode_t mask = umask(0);
  umask(mask);

  // A new file gets the usual bits of a new file.
  ASSERT_EQ(safe_output_write((dir + "/new").c_str(), "abc", 3), 0);
  EXPECT_EQ(read_file(dir + "/new"), "abc");
  EXPECT_EQ(mode_of(dir + "/new"), 0666 & ~mask);

  // An existing file keeps its bits.
  write_file(dir + "/old", "old contents");
  ASSERT_EQ(chmod((dir + "/old").c_str(), 0640), 0);
  ASSERT_EQ(safe_output_write((dir + "/old").c_str(), "x", 1), 0);
  EXPECT_EQ(read_file(dir + "/old"), "x");
  EXPECT_EQ(mode_of(dir + "/old"), 0640u);

  // Links, absolute and relative (to the link's own directory), stay links.
  write_file(dir + "/sub/target", "before");
  ASSERT_EQ(symlink("sub/target", (dir + "/rel").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/rel").c_str(), (dir + "/abs").c_str()), 0);
  ASSERT_EQ(safe_output_write((dir + "/abs").c_str(), "after", 5), 0);
  EXPECT_EQ(read_file(dir + "/sub/target"), "after");
  struct stat st;
  ASSERT_EQ(lstat((dir + "/abs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat((dir + "/rel").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A dangling link creates the file it names.
  ASSERT_EQ(symlink("sub/created", (dir + "/dangling").c_str()), 0);
  ASSERT_EQ(safe_output_write((dir + "/dangling").c_str(), "new", 3), 0);
  EXPECT_EQ(read_file(dir + "/sub/created"), "new");

  EXPECT_EQ(entries(dir),
            (std::vector<std::string>{"abs", "dangling", "new", "old", "rel", "sub"}));
  EXPECT_EQ(entries(dir + "/sub"), (std::vector<std::string>{"created", "target"}));
}

TEST(SafeOutput, FailuresLeaveTheOldFileAndNoTemporary) {
  const std::string dir = testutil::shared_scratch_dir("safe_output_fail");
  const std::string path = dir + "/keep.png";
  write_file(path, "precious");

  // Abandoned halfway.
  safe_output out;
  ASSERT_EQ(safe_output_open(&out, path.c_str()), 0);
  ASSERT_EQ(std::fputs("half", out.fp) >= 0, true);
  EXPECT_EQ(entries(dir).size(), 2u);  // the temporary sits beside the target
  safe_output_discard(&out);
  EXPECT_EQ(read_file(path), "precious");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"keep.png"});

  // Directories that are not there, or a directory as the target.
  EXPECT_EQ(safe_output_write((dir + "/no/such/x").c_str(), "a", 1), -1);
  ASSERT_EQ(mkdir((dir + "/d").c_str(), 0777), 0);
  EXPECT_EQ(safe_output_write((dir + "/d").c_str(), "a", 1), -1);
  EXPECT_EQ(safe_output_write(nullptr, "a", 1), -1);

  // A file its owner protected is refused, as opening it would be, even in
  // a directory where a rename would succeed (root may write it anyway, so
  // a child of root tries as another user).
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
    _exit(safe_output_write(path.c_str(), "a", 1) == -1 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(path), "precious");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"d", "keep.png"}));
}

// The flush to the disk done ahead on another thread: the commit then puts
// the file in place; a flush that failed (here the file size limit) fails
// the commit too and keeps the old file.
TEST(SafeOutput, SyncAheadOfTheCommit) {
  const std::string dir = testutil::scratch_dir("safe_output_sync");
  const std::string path = dir + "/out.png";
  write_file(path, "old");
  safe_output out;
  ASSERT_EQ(safe_output_open(&out, path.c_str()), 0);
  ASSERT_EQ(std::fputs("new bytes", out.fp) >= 0, true);
  int synced = -1;
  std::thread([&] { synced = safe_output_sync(&out); }).join();
  EXPECT_EQ(synced, 0);
  EXPECT_EQ(read_file(path), "old");  // nothing in place before the commit
  EXPECT_EQ(safe_output_commit(&out), 0);
  EXPECT_EQ(read_file(path), "new bytes");

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    safe_output o;
    if (safe_output_open(&o, path.c_str()) != 0) _exit(3);
    const std::vector<char> big(100000, 'x');
    std::fwrite(big.data(), 1, big.size(), o.fp);
    const int sync = safe_output_sync(&o);
    _exit(sync == -1 && safe_output_commit(&o) == -1 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(path), "new bytes");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.png"});
}

TEST(SafeOutput, StreamsAndDevicesAreWrittenDirectly) {
  const std::string dir = testutil::scratch_dir("safe_output_direct");
  ASSERT_EQ(safe_output_write("/dev/null", "abc", 3), 0);
  EXPECT_EQ(safe_output_write("/dev/full", "abc", 3), -1);
  // A FIFO is written in place, not replaced by a file.
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = read_file(fifo); });
  EXPECT_EQ(safe_output_write(fifo.c_str(), "through", 7), 0);
  reader.join();
  EXPECT_EQ(got, "through");
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A link whose text is no path of its file, such as /proc/self/fd/N, is
  // written through: the open file receives the bytes.
  const int fd = open((dir + "/opened").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink((dir + "/opened").c_str()), 0);
  EXPECT_EQ(safe_output_write(("/proc/self/fd/" + std::to_string(fd)).c_str(), "kept", 4), 0);
  char buf[8] = {0};
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "kept");
  close(fd);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"fifo"});
}

// Writers racing for one path: the survivor is one of them, complete.
TEST(SafeOutput, ConcurrentWritersLeaveOneCompleteFile) {
  const std::string dir = testutil::scratch_dir("safe_output_race");
  const std::string path = dir + "/out";
  std::vector<std::string> contents;
  for (char c = 'a'; c < 'a' + 8; c++) contents.push_back(std::string(300000 + c, c));
  std::vector<std::thread> writers;
  std::vector<int> results(contents.size(), -2);
  for (size_t i = 0; i < contents.size(); i++)
    writers.emplace_back([&, i] {
      for (int k = 0; k < 5 && results[i] != -1; k++)
        results[i] = safe_output_write(path.c_str(), contents[i].data(), contents[i].size());
    });
  for (auto &t : writers) t.join();
  for (int r : results) EXPECT_EQ(r, 0);
  const std::string final_ = read_file(path);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_), contents.end());
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out"});
}

// Runs body in a child, as user 65534 when as_nobody (and the test runs as
// root, who may write anything); the child's exit status, or 128 + signal.
template <typename Body>
int in_child(bool as_nobody, Body body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A write interrupted by any signal whose default ends the process removes
// its temporary, and the signal still ends the process.
TEST(SafeOutput, SignalsRemoveTemporaries) {
  const std::string dir = testutil::scratch_dir("safe_output_signal");
  const std::string path = dir + "/keep";
  write_file(path, "precious");
  std::vector<int> sigs = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1,  SIGUSR2,
                           SIGALRM, SIGVTALRM, SIGXCPU, SIGABRT, SIGRTMIN, SIGRTMAX};
#ifdef SUITE_EMULATED
  sigs.pop_back();  // the user-mode emulator keeps the last real-time signal for itself
#endif
  for (int sig : sigs) {
    const int status = in_child(false, [&] {
      signal(SIGQUIT, SIG_DFL);  // no core files from the test
      const struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      safe_output_remove_temporaries_on_signals();
      safe_output out;
      if (safe_output_open(&out, path.c_str()) != 0) return 2;
      std::fputs("partial", out.fp);
      std::fflush(out.fp);
      raise(sig);
      return 3;
    });
    EXPECT_EQ(status, 128 + sig) << strsignal(sig);
    EXPECT_EQ(read_file(path), "precious");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"keep"}) << strsignal(sig);
  }
}

// A reader that quits and the file size limit are failed writes, not the end
// of the process: the old file stays, no temporary is left.
TEST(SafeOutput, BrokenPipeAndFileSizeLimitAreWriteFailures) {
  const std::string dir = testutil::scratch_dir("safe_output_fail_signals");
  const std::string path = dir + "/keep";
  write_file(path, "precious");
  const std::vector<char> big(1 << 20, 'x');
  EXPECT_EQ(in_child(false,
                     [&] {
                       safe_output_remove_temporaries_on_signals();
                       const struct rlimit limit = {4096, 4096};
                       if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
                       return safe_output_write(path.c_str(), big.data(), big.size()) == -1 ? 0 : 1;
                     }),
            0);
  EXPECT_EQ(read_file(path), "precious");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"keep"});
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(
      in_child(false,
               [&] {
                 safe_output_remove_temporaries_on_signals();
                 std::thread reader([&] { close(open(fifo.c_str(), O_RDONLY)); });  // quits at once
                 const int r = safe_output_write(fifo.c_str(), big.data(), big.size());
                 reader.join();
                 return r == -1 && errno == EPIPE ? 0 : 1;
               }),
      0);
}

// Temporaries that dead processes left beside a target go at its next
// write; those of living processes, other targets and other names stay.
TEST(SafeOutput, StaleTemporariesOfDeadProcessesAreRemoved) {
  const std::string dir = testutil::scratch_dir("safe_output_stale");
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string d = std::to_string(dead), hex = "-0123456789abcdef";
  const std::vector<std::string> kept = {
      ".keep.tmp-1" + hex,                    // a living process
      ".keep.tmp-" + d + "-0123456789abcde",  // not our naming
      ".keep.tmp-" + d + hex + "0",
      ".keep.tmp-+" + d + hex,
      ".keep.tmp" + d + hex,
      ".other.tmp-" + d + hex,  // another target
      "keep.tmp-" + d + hex,
  };
  for (const std::string &name : kept) write_file(dir + "/" + name, "x");
  write_file(dir + "/.keep.tmp-" + d + hex, "left by a killed run");
  ASSERT_EQ(safe_output_write((dir + "/keep").c_str(), "new", 3), 0);
  std::vector<std::string> expected = kept;
  expected.push_back("keep");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir), expected);
}

// Where a rename would part the file from what it is, the complete bytes go
// over it in place at the commit; before that it stays whole. What cannot be
// written at all is refused at the open. All decided beforehand by the plan.
TEST(SafeOutput, PlanAndWritesInPlace) {
  const std::string dir = testutil::shared_scratch_dir("safe_output_plan");
  ASSERT_EQ(mkdir((dir + "/locked").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/sticky").c_str(), 01777), 0);
  ASSERT_EQ(mkdir((dir + "/open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir + "/sticky").c_str(), 01777), 0);  // past the umask
  ASSERT_EQ(chmod((dir + "/open").c_str(), 0777), 0);
  write_file(dir + "/open/linked", "old linked");
  ASSERT_EQ(link((dir + "/open/linked").c_str(), (dir + "/open/other_name").c_str()), 0);
  write_file(dir + "/locked/mine", "old mine");
  write_file(dir + "/sticky/theirs", "old theirs");
  write_file(dir + "/open/plain", "old plain");
  write_file(dir + "/open/readonly", "old readonly");
  ASSERT_EQ(chmod((dir + "/sticky/theirs").c_str(), 0666), 0);
  ASSERT_EQ(chmod((dir + "/open/readonly").c_str(), 0444), 0);
  ASSERT_EQ(chmod((dir + "/open/linked").c_str(), 0666), 0);
  ASSERT_EQ(chmod((dir + "/open/plain").c_str(), 0666), 0);
  const bool root = geteuid() == 0;
  if (root) {  // the child runs as 65534: the locked directory's file is its own
    ASSERT_EQ(chown((dir + "/locked").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((dir + "/locked/mine").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod((dir + "/locked").c_str(), 0555), 0);
  const struct {
    std::string path;
    safe_output_kind kind;
    int error;           // of a refusal
    std::string second;  // another name of the same file, "" for none
  } cases[] = {
      {dir + "/open/plain", SAFE_OUTPUT_REPLACE, 0, ""},
      {dir + "/open/new", SAFE_OUTPUT_REPLACE, 0, ""},
      {dir + "/open/linked", SAFE_OUTPUT_IN_PLACE, 0, dir + "/open/other_name"},
      {dir + "/locked/mine", SAFE_OUTPUT_IN_PLACE, 0, ""},
      {dir + "/sticky/theirs", SAFE_OUTPUT_IN_PLACE, 0, ""},
      {dir + "/locked/new", SAFE_OUTPUT_REFUSED, EACCES, ""},
      {dir + "/open/readonly", SAFE_OUTPUT_REFUSED, EACCES, ""},
      {dir + "/open", SAFE_OUTPUT_REFUSED, EISDIR, ""},
      {"-", SAFE_OUTPUT_DIRECT, 0, ""},
      {"/dev/null", SAFE_OUTPUT_DIRECT, 0, ""},
  };
  for (const auto &c : cases) {
    const bool mine = c.path.find("/locked/") != std::string::npos;
    if (!root && (c.path.find("/sticky/") != std::string::npos || mine)) continue;
    const int status = in_child(true, [&] {
      errno = 0;
      if (safe_output_plan(c.path.c_str()) != c.kind) return 1;
      if (c.kind == SAFE_OUTPUT_REFUSED) {
        if (errno != c.error) return 2;
        safe_output out;
        return safe_output_open(&out, c.path.c_str()) == -1 && errno == c.error ? 0 : 3;
      }
      if (c.kind == SAFE_OUTPUT_DIRECT) return 0;
      const std::string before = file_exists(c.path) ? read_file(c.path) : "";
      safe_output out;
      if (safe_output_open(&out, c.path.c_str()) != 0) return 4;
      std::fputs("new bytes", out.fp);
      std::fflush(out.fp);
      if (file_exists(c.path) && read_file(c.path) != before) return 5;  // nothing truncated
      if (safe_output_commit(&out) != 0) return 6;
      if (read_file(c.path) != "new bytes") return 7;
      if (!c.second.empty() && read_file(c.second) != "new bytes") return 8;
      return 0;
    });
    EXPECT_EQ(status, 0) << c.path;
  }
  chmod((dir + "/locked").c_str(), 0755);
  // No temporary anywhere.
  EXPECT_EQ(entries(dir + "/open"),
            (std::vector<std::string>{"linked", "new", "other_name", "plain", "readonly"}));
  EXPECT_EQ(entries(dir + "/locked"), std::vector<std::string>{"mine"});
  EXPECT_EQ(entries(dir + "/sticky"), std::vector<std::string>{"theirs"});
}

// Root replacing another user's private file leaves it theirs.
TEST(SafeOutput, ReplacementKeepsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  const std::string dir = testutil::scratch_dir("safe_output_owner");
  const std::string path = dir + "/theirs";
  write_file(path, "old");
  ASSERT_EQ(chown(path.c_str(), 65534, 65533), 0);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(safe_output_write(path.c_str(), "new", 3), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path), "new");
}

TEST(SafeOutput, WhichPathsNameTheSameFile) {
  const std::string dir = testutil::scratch_dir("safe_output_same");
  write_file(dir + "/in.png", "x");
  ASSERT_EQ(symlink("in.png", (dir + "/link.png").c_str()), 0);
  ASSERT_EQ(link((dir + "/in.png").c_str(), (dir + "/hard.png").c_str()), 0);
  ASSERT_EQ(symlink("later.png", (dir + "/to_later.png").c_str()), 0);
  const std::string in = dir + "/in.png";
  const struct {
    std::string a, b;
    bool same_file, same_target;
  } cases[] = {
      {in, in, true, true},
      {dir + "/./in.png", in, true, true},
      {dir + "/link.png", in, true, true},
      {dir + "/hard.png", in, true, true},
      {dir + "/other.png", in, false, false},
      {"-", in, false, false},
      {dir + "/later.png", dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/later.png", false,
       true},
      {dir + "/to_later.png", dir + "/later.png", false, true},
      {dir + "/later.png", dir + "/sooner.png", false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(safe_output_same_file(c.a.c_str(), c.b.c_str()), c.same_file) << c.a << " " << c.b;
    EXPECT_EQ(safe_output_same_target(c.a.c_str(), c.b.c_str()), c.same_target)
        << c.a << " " << c.b;
  }
  EXPECT_TRUE(safe_output_is_null_device("/dev/null"));
  EXPECT_FALSE(safe_output_is_null_device("/dev/zero"));
  EXPECT_FALSE(safe_output_is_null_device(in.c_str()));
  ASSERT_EQ(symlink("/dev/null", (dir + "/sink").c_str()), 0);
  EXPECT_TRUE(safe_output_is_null_device((dir + "/sink").c_str()));
}

}  // namespace
