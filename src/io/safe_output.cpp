// Safe outputs: temporary file beside the target, flushed, then renamed; or,
// where a rename would not keep the file, complete bytes written in place.
#include "io/safe_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

namespace {

// Temporaries being written, for the signal handler to remove. This table is
// the one piece of shared state. Each slot holds its own copy of the path,
// so that the handler never reads memory that a thread may free meanwhile:
// a slot is filled while it is kFilling, which the handler skips, and the
// handler takes an armed slot for itself before it reads the path, after
// which no thread fills it again (the process is ending).
enum SlotState : int { kFree, kFilling, kArmed, kTaken };
constexpr int kSlots = 64;
struct Slot {
  std::atomic<int> state;
  char path[PATH_MAX];
};
Slot g_slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slots");

int claim_slot(const std::string &temp) {
  if (temp.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; i++) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(g_slots[i].path, temp.c_str(), temp.size() + 1);
    g_slots[i].state.store(kArmed, std::memory_order_release);
    return i;
  }
  return -1;  // not removed on a signal, otherwise handled as usual
}

void release_slot(int slot) {
  if (slot < 0) return;
  int expected = kArmed;
  // Taken: the handler is removing it and the process ends; leave it.
  g_slots[slot].state.compare_exchange_strong(expected, kFree);
}

void remove_pending(int sig) {
  for (Slot &slot : g_slots) {
    int expected = kArmed;
    if (slot.state.compare_exchange_strong(expected, kTaken, std::memory_order_acquire))
      unlink(slot.path);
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

// Temporaries are named ".BASE.tmp-PID-XXXXXXXXXXXXXXXX" (16 hex digits),
// so that a later run can tell whose they are.
std::string temp_stem(const std::string &target) {
  std::string base = base_of(target);
  if (base.size() > 200) base.resize(200);  // room for the suffix in NAME_MAX
  return "." + base + ".tmp-";
}

// The process that made temporary `name` of `stem`, or 0 when the name is
// not one of ours.
long owner_of_temp(const std::string &name, const std::string &stem) {
  if (name.compare(0, stem.size(), stem) != 0) return 0;
  const char *p = name.c_str() + stem.size();
  char *end = nullptr;
  errno = 0;
  const long pid = std::strtol(p, &end, 10);
  if (errno != 0 || end == p || *p == '-' || *p == '+' || pid <= 0 || *end != '-') return 0;
  const char *hex = end + 1;
  for (int i = 0; i < 16; i++)
    if (!std::isxdigit(static_cast<unsigned char>(hex[i]))) return 0;
  return hex[16] == '\0' ? pid : 0;
}

// Removes the temporaries of this target that processes which no longer
// exist left behind (killed beyond any handler, or the machine stopped).
void remove_stale_temps(const std::string &target) {
  const std::string dir = dir_of(target), stem = temp_stem(target);
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  const long self = static_cast<long>(getpid());
  while (const dirent *e = readdir(d)) {
    const long pid = owner_of_temp(e->d_name, stem);
    if (pid == 0 || pid == self || pid > INT_MAX) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

// Creates a fresh file beside target with the permission bits given.
int create_temp(const std::string &target, mode_t mode, std::string *temp, const void *salt) {
  const std::string stem =
      dir_of(target) + "/" + temp_stem(target) + std::to_string(getpid()) + "-";
  for (int attempt = 0; attempt < 100; attempt++) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t mix = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(salt)) ^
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

// The bytes of a write in place, gathered by open_memstream.
struct Gathered {
  char *data = nullptr;
  size_t size = 0;
};

// A closed output that holds nothing.
void clear(safe_output *out) {
  out->fp = nullptr;
  out->temp = out->target = nullptr;
  out->memory = nullptr;
  out->fd = -1;
  out->slot = -1;
  out->synced = 0;
}

void forget(safe_output *out) {
  release_slot(out->slot);
  std::free(out->temp);
  std::free(out->target);
  if (out->memory != nullptr) {
    Gathered *g = static_cast<Gathered *>(out->memory);
    std::free(g->data);
    delete g;
  }
  if (out->fd >= 0) close(out->fd);
  clear(out);
}

bool write_all_at(int fd, const char *bytes, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, bytes, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// The whole of `bytes` over the file open as fd, which then ends there.
bool overwrite(int fd, const char *bytes, size_t size) {
  return write_all_at(fd, bytes, size, 0) && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
         fsync(fd) == 0;
}

// A complete temporary copied over its target, for a rename that was refused.
bool copy_in_place(const char *temp, const char *target) {
  const int in = open(temp, O_RDONLY | O_CLOEXEC);
  const int out = in >= 0 ? open(target, O_WRONLY | O_CLOEXEC) : -1;
  bool ok = out >= 0;
  off_t done = 0;
  char buf[1 << 16];
  while (ok) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write_all_at(out, buf, static_cast<size_t>(n), done);
    done += n;
  }
  ok = ok && ftruncate(out, done) == 0 && fsync(out) == 0;
  if (out >= 0 && close(out) != 0) ok = false;
  if (in >= 0) close(in);
  return ok;
}

// How path is written; *target is the file it lands in (links followed),
// *exists and *st describe it when it exists.
safe_output_kind plan_output(const char *path, std::string *target, bool *exists, struct stat *st) {
  *exists = false;
  if (path == nullptr) {
    errno = EINVAL;
    return SAFE_OUTPUT_REFUSED;
  }
  if (std::strcmp(path, "-") == 0) return SAFE_OUTPUT_DIRECT;
  *exists = stat(path, st) == 0;
  if (*exists && S_ISDIR(st->st_mode)) {
    errno = EISDIR;
    return SAFE_OUTPUT_REFUSED;
  }
  if (*exists && !S_ISREG(st->st_mode)) return SAFE_OUTPUT_DIRECT;  // devices, FIFOs, sockets
  if (!follow_links(path, target)) return SAFE_OUTPUT_DIRECT;       // the open says why
  const std::string dir = dir_of(*target);
  const bool dir_writable = faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  if (!*exists) return dir_writable ? SAFE_OUTPUT_REPLACE : SAFE_OUTPUT_REFUSED;
  // A link whose text does not name its file (such as /proc/self/fd/N) can
  // only be written through.
  struct stat t;
  if (stat(target->c_str(), &t) != 0 || t.st_dev != st->st_dev || t.st_ino != st->st_ino)
    return SAFE_OUTPUT_DIRECT;
  if (faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) return SAFE_OUTPUT_REFUSED;
  // A rename would part the file from its other names, or is not allowed.
  if (st->st_nlink > 1 || !dir_writable) return SAFE_OUTPUT_IN_PLACE;
  struct stat d;
  if (stat(dir.c_str(), &d) != 0 || d.st_dev != st->st_dev) return SAFE_OUTPUT_IN_PLACE;
  const uid_t me = geteuid();
  if ((d.st_mode & S_ISVTX) != 0 && me != 0 && st->st_uid != me && d.st_uid != me)
    return SAFE_OUTPUT_IN_PLACE;
  return SAFE_OUTPUT_REPLACE;
}

int open_direct(safe_output *out, const char *path) {
  out->fp = std::strcmp(path, "-") == 0 ? stdout : std::fopen(path, "wb");
  return out->fp != nullptr ? 0 : -1;
}

// Nothing is written to the file before the commit: it is only held open,
// which also proves that it may be written.
int open_in_place(safe_output *out, const std::string &target) {
  out->fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (out->fd < 0) return -1;
  Gathered *g = new (std::nothrow) Gathered;
  out->memory = g;
  out->target = copy_of(target);
  out->fp = g != nullptr && out->target != nullptr ? open_memstream(&g->data, &g->size) : nullptr;
  if (out->fp == nullptr) {
    forget(out);
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

// The group alone, where the owner may not be given (a group of the
// process's own); otherwise the new file stays the process's.
void keep_group(int fd, gid_t gid) {
  if (fchown(fd, static_cast<uid_t>(-1), gid) != 0) return;
}

int open_replacement(safe_output *out, const std::string &target, bool exists,
                     const struct stat &st) {
  remove_stale_temps(target);
  std::string temp;
  const int fd = create_temp(target, exists ? (st.st_mode & 07777) : 0666, &temp, out);
  if (fd < 0) {
    // The directory refused a new file after all: the file only in place.
    if (exists && (errno == EACCES || errno == EPERM || errno == EROFS))
      return open_in_place(out, target);
    return -1;
  }
  if (exists) {
    // The owner first (it may clear set-id bits), then the bits; open()
    // applied the umask. Owners the process may not give stay its own.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) keep_group(fd, st.st_gid);
    fchmod(fd, st.st_mode & 07777);
  }
  out->target = copy_of(target);
  out->temp = copy_of(temp);
  out->slot = claim_slot(temp);
  out->fp = out->target && out->temp ? fdopen(fd, "wb") : nullptr;
  if (out->fp == nullptr) {
    const int err = out->target && out->temp ? errno : ENOMEM;
    close(fd);
    unlink(temp.c_str());
    forget(out);
    errno = err;
    return -1;
  }
  return 0;
}

}  // namespace

safe_output_kind safe_output_plan(const char *path) {
  std::string target;
  struct stat st;
  bool exists;
  return plan_output(path, &target, &exists, &st);
}

int safe_output_open(safe_output *out, const char *path) {
  clear(out);
  std::string target;
  struct stat st;
  bool exists;
  switch (plan_output(path, &target, &exists, &st)) {
    case SAFE_OUTPUT_REFUSED:
      return -1;
    case SAFE_OUTPUT_DIRECT:
      return open_direct(out, path);
    case SAFE_OUTPUT_IN_PLACE:
      return open_in_place(out, target);
    case SAFE_OUTPUT_REPLACE:
      break;
  }
  return open_replacement(out, target, exists, st);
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
  if (out->memory != nullptr) {
    // Complete bytes over the file: the old content stays until now.
    if (std::fclose(out->fp) != 0) status = -1;
    const Gathered *g = static_cast<const Gathered *>(out->memory);
    if (status == 0 && !overwrite(out->fd, g->data, g->size)) status = -1;
    if (close(out->fd) != 0) status = -1;
    out->fd = -1;
    forget(out);
    return status;
  }
  if (out->temp == nullptr) {
    if (out->fp != stdout && std::fclose(out->fp) != 0) status = -1;
    forget(out);
    return status;
  }
  // The data must be on the disk before the name points at it.
  if (status == 0 && out->synced == 0 && fsync(fileno(out->fp)) != 0) status = -1;
  if (std::fclose(out->fp) != 0) status = -1;
  if (status == 0 && std::rename(out->temp, out->target) != 0) {
    // Refused where the plan could not tell (a file mounted on its own, a
    // directory's rules): the complete bytes in place instead.
    const bool in_place =
        (errno == EBUSY || errno == EPERM || errno == EACCES || errno == EXDEV || errno == EROFS) &&
        copy_in_place(out->temp, out->target);
    if (!in_place) status = -1;
    unlink(out->temp);
  } else if (status != 0) {
    unlink(out->temp);
  } else {
    sync_dir(dir_of(out->target));
  }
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
  // The signals whose default action ends the process (SIGKILL aside),
  // the real-time ones among them.
  int fatal[64];
  int n = 0;
  for (int sig : {
           SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
           SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGSYS,
#ifdef SIGSTKFLT
           SIGSTKFLT,
#endif
#ifdef SIGPWR
           SIGPWR,
#endif
       })
    fatal[n++] = sig;
  for (int sig = SIGRTMIN; sig <= SIGRTMAX && n < 64; sig++) fatal[n++] = sig;
  for (int i = 0; i < n; i++) {
    struct sigaction old;
    if (sigaction(fatal[i], nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = remove_pending;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(fatal[i], &sa, nullptr);
  }
  // A reader that quits and the file size limit are failed writes.
  for (int sig : {SIGPIPE, SIGXFSZ}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
        (old.sa_flags & SA_SIGINFO) == 0)
      signal(sig, SIG_IGN);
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
  struct stat st;
  if (stat(path, &st) == 0)
    return S_ISREG(st.st_mode) && safe_output_plan(path) != SAFE_OUTPUT_DIRECT;
  return true;
}

bool safe_output_same_file(const char *output, const char *input) {
  struct stat a, b;
  const int out = std::strcmp(output, "-") == 0 ? fstat(STDOUT_FILENO, &a) : stat(output, &a);
  if (out != 0 || !S_ISREG(a.st_mode)) return false;  // only a file can be overwritten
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
