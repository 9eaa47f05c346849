// The fuzz input as a file path: the PNG unit reads paths, and an in-memory
// file keeps every execution off the disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct FuzzFile {
  int fd;
  char path[64];
};

inline FuzzFile fuzz_file_open(const char *name) {
  FuzzFile f;
  f.fd = memfd_create(name, 0);
  if (f.fd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  std::snprintf(f.path, sizeof f.path, "/proc/self/fd/%d", f.fd);
  return f;
}

// Replaces the file's contents with the bytes.
inline void fuzz_file_set(const FuzzFile &f, const uint8_t *data, size_t size) {
  if (ftruncate(f.fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(f.fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}
