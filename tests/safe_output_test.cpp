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
  const std::string dir = testutil::scratch_dir("safe_output_fail");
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

// A write interrupted by a signal removes its temporary and the signal still
// ends the process.
TEST(SafeOutput, SignalsRemoveTemporaries) {
  const std::string dir = testutil::scratch_dir("safe_output_signal");
  const std::string path = dir + "/keep";
  write_file(path, "precious");
  for (int sig : {SIGINT, SIGTERM}) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      safe_output_remove_temporaries_on_signals();
      safe_output out;
      if (safe_output_open(&out, path.c_str()) != 0) _exit(2);
      std::fputs("partial", out.fp);
      std::fflush(out.fp);
      raise(sig);
      _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(read_file(path), "precious");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"keep"});
  }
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
