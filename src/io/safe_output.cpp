// Safe outputs: temporary file beside the target, flushed, then renamed.
#include "io/safe_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Temporaries being written, for the signal handler to remove. This table is
// the one piece of shared state: slots are claimed and released atomically,
// and the handler only reads them.
constexpr int kSlots = 64;
std::atomic<const char *> g_pending[kSlots];

int claim_slot(const char *temp) {
  for (int i = 0; i < kSlots; i++) {
    const char *expected = nullptr;
    if (g_pending[i].compare_exchange_strong(expected, temp)) return i;
  }
  return -1;  // not removed on a signal, otherwise handled as usual
}

void release_slot(int slot) {
  if (slot >= 0) g_pending[slot].store(nullptr);
}

void remove_pending(int sig) {
  for (auto &slot : g_pending) {
    const char *p = slot.load();
    if (p != nullptr) unlink(p);
  }
  // SA_RESETHAND restored the default action: the signal, blocked while
  // this runs, takes effect on return.
  raise(sig);
}

char *copy_of(const std::string &s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

std::string dir_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path that writing through `path` lands in: symbolic links followed
// (relative ones against their own directory). The result may not exist.
bool follow_links(const char *path, std::string *out) {
  std::string p = path;
  for (int depth = 0; depth < 40; depth++) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = p;
      return true;
    }
    std::string link(PATH_MAX, '\0');
    const ssize_t n = readlink(p.c_str(), &link[0], link.size());
    if (n < 0 || static_cast<size_t>(n) >= link.size()) return false;
    link.resize(static_cast<size_t>(n));
    if (link[0] != '/') link.insert(0, dir_of(p) + "/");
    p = link;
  }
  errno = ELOOP;
  return false;
}

// Creates a fresh file beside target with the permission bits given.
int create_temp(const std::string &target, mode_t mode, std::string *temp, const void *salt) {
  std::string base = base_of(target);
  if (base.size() > 200) base.resize(200);  // room for the suffix in NAME_MAX
  const std::string stem = dir_of(target) + "/." + base + ".tmp-";
  for (int attempt = 0; attempt < 100; attempt++) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t mix = (static_cast<uint64_t>(getpid()) << 40) ^
                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(salt)) ^
                         static_cast<uint64_t>(ts.tv_nsec) ^
                         (static_cast<uint64_t>(ts.tv_sec) << 20) ^
                         static_cast<uint64_t>(attempt) * 0x9e3779b97f4a7c15ull;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(mix));
    *temp = stem + suffix;
    const int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void sync_dir(const std::string &dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);  // durability of the rename; the data is already safe
  close(fd);
}

void forget(safe_output *out) {
  release_slot(out->slot);
  std::free(out->temp);
  std::free(out->target);
  out->fp = nullptr;
  out->temp = out->target = nullptr;
  out->slot = -1;
  out->synced = 0;
}

int open_direct(safe_output *out, const char *path) {
  out->fp = std::fopen(path, "wb");
  return out->fp != nullptr ? 0 : -1;
}

// Where and how path is written: into a temporary beside *target (true), or
// directly (false). *exists and *st describe the file that path names now.
bool plan_output(const char *path, std::string *target, bool *exists, struct stat *st) {
  *exists = stat(path, st) == 0;
  if (*exists && !S_ISREG(st->st_mode)) return false;  // devices, FIFOs, directories
  if (!follow_links(path, target)) return false;
  if (!*exists) return true;
  // A link whose text does not name its file (such as /proc/self/fd/N) can
  // only be written through.
  struct stat t;
  return stat(target->c_str(), &t) == 0 && t.st_dev == st->st_dev && t.st_ino == st->st_ino;
}

}  // namespace

int safe_output_open(safe_output *out, const char *path) {
  out->fp = nullptr;
  out->target = out->temp = nullptr;
  out->slot = -1;
  out->synced = 0;
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (std::strcmp(path, "-") == 0) {
    out->fp = stdout;
    return 0;
  }
  std::string target;
  struct stat st;
  bool exists;
  if (!plan_output(path, &target, &exists, &st)) return open_direct(out, path);
  if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return -1;

  std::string temp;
  const int fd = create_temp(target, exists ? (st.st_mode & 07777) : 0666, &temp, out);
  if (fd < 0) {
    // A file we may write in a directory we may not: only in place.
    if (exists && (errno == EACCES || errno == EPERM)) return open_direct(out, target.c_str());
    return -1;
  }
  // open() applied the umask; an existing file keeps its own bits.
  if (exists) fchmod(fd, st.st_mode & 07777);
  out->target = copy_of(target);
  out->temp = copy_of(temp);
  out->fp = out->target && out->temp ? fdopen(fd, "wb") : nullptr;
  if (out->fp == nullptr) {
    const int err = out->target && out->temp ? errno : ENOMEM;
    close(fd);
    unlink(temp.c_str());
    forget(out);
    errno = err;
    return -1;
  }
  out->slot = claim_slot(out->temp);
  return 0;
}

int safe_output_sync(safe_output *out) {
  if (out->fp == nullptr) return -1;
  int status = std::fflush(out->fp) != 0 || std::ferror(out->fp) ? -1 : 0;
  if (status == 0 && out->temp != nullptr && fsync(fileno(out->fp)) != 0) status = -1;
  out->synced = status == 0 ? 1 : -1;
  return status;
}

int safe_output_commit(safe_output *out) {
  if (out->fp == nullptr) return -1;
  int status = std::fflush(out->fp) != 0 || std::ferror(out->fp) || out->synced < 0 ? -1 : 0;
  if (out->temp == nullptr) {
    if (out->fp != stdout && std::fclose(out->fp) != 0) status = -1;
    forget(out);
    return status;
  }
  // The data must be on the disk before the name points at it.
  if (status == 0 && out->synced == 0 && fsync(fileno(out->fp)) != 0) status = -1;
  if (std::fclose(out->fp) != 0) status = -1;
  if (status == 0 && std::rename(out->temp, out->target) != 0) status = -1;
  if (status != 0)
    unlink(out->temp);
  else
    sync_dir(dir_of(out->target));
  forget(out);
  return status;
}

void safe_output_discard(safe_output *out) {
  if (out->fp == nullptr) return;
  if (out->fp != stdout) std::fclose(out->fp);
  if (out->temp != nullptr) unlink(out->temp);
  forget(out);
}

int safe_output_write(const char *path, const void *bytes, size_t size) {
  safe_output out;
  if (safe_output_open(&out, path) != 0) return -1;
  if (size > 0 && std::fwrite(bytes, 1, size, out.fp) != size) {
    safe_output_discard(&out);
    return -1;
  }
  return safe_output_commit(&out);
}

void safe_output_remove_temporaries_on_signals(void) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = remove_pending;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
}

void safe_output_guard_standard_streams(void) {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The read end of a pipe without writer: reads give end of file and
    // writes fail, as on the closed stream, and it is no null device.
    int ends[2];
    if (pipe(ends) != 0) return;
    if (ends[0] != fd) {  // the lowest free number is fd, so not reached
      dup2(ends[0], fd);
      close(ends[0]);
    }
    close(ends[1]);
  }
}

bool safe_output_replaces_file(const char *path) {
  if (path == nullptr || std::strcmp(path, "-") == 0) return false;
  std::string target;
  struct stat st;
  bool exists;
  return plan_output(path, &target, &exists, &st);
}

bool safe_output_same_file(const char *output, const char *input) {
  if (std::strcmp(output, "-") == 0) return false;
  struct stat a, b;
  if (stat(output, &a) != 0) return false;
  const int in = std::strcmp(input, "-") == 0 ? fstat(STDIN_FILENO, &b) : stat(input, &b);
  return in == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool safe_output_same_target(const char *a, const char *b) {
  if (std::strcmp(a, "-") == 0 || std::strcmp(b, "-") == 0) return false;
  struct stat sa, sb;
  const bool ea = stat(a, &sa) == 0, eb = stat(b, &sb) == 0;
  if (ea || eb) return ea && eb && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // Neither exists yet: the same name in the same directory.
  std::string ta, tb;
  if (!follow_links(a, &ta) || !follow_links(b, &tb)) return false;
  if (base_of(ta) != base_of(tb)) return false;
  struct stat da, db;
  return stat(dir_of(ta).c_str(), &da) == 0 && stat(dir_of(tb).c_str(), &db) == 0 &&
         da.st_dev == db.st_dev && da.st_ino == db.st_ino;
}

bool safe_output_is_null_device(const char *path) {
  struct stat st;
  const int r = std::strcmp(path, "-") == 0 ? fstat(STDOUT_FILENO, &st) : stat(path, &st);
  return r == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}
