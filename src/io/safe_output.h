// Outputs that never lose the file they replace.
//
// A regular file (or a path that does not exist yet) is written to a fresh
// temporary file in the same directory, which is flushed to the disk and then
// renamed over the target: readers and concurrent writers only ever see the
// old file or one complete new one, and a failed or interrupted write leaves
// the old file as it was. A symbolic link is followed, so the file it names is
// replaced and the link stays. The replacement keeps the target's permission
// bits. Standard output ("-"), devices, FIFOs and sockets are written
// directly. A target that exists but that this process may not write is
// refused, as opening it for writing would be.
#ifndef IO_SAFE_OUTPUT_H
#define IO_SAFE_OUTPUT_H

#include <cstddef>
#include <cstdio>

struct safe_output {
  FILE *fp;      // where to write; null when closed
  char *target;  // the file the temporary replaces, or null when written directly
  char *temp;    // the temporary file, or null when written directly
  int slot;      // index of the temporary in the cleanup table, or -1
  int synced;    // safe_output_sync: 0 not called, 1 done, -1 failed
};

// Opens path for writing ("-" is standard output). 0 on success, -1 with
// errno set on failure (nothing was created then).
int safe_output_open(safe_output *out, const char *path);

// Flushes everything to the disk and puts the new file in place. 0 on
// success; -1 when any byte may have been lost, the old file then unchanged
// and no temporary left behind. The output is closed either way.
int safe_output_commit(safe_output *out);

// The slow half of a commit, for a thread of its own: flushes the bytes
// written so far to the disk. 0 or -1 (the commit then fails as well).
// Nothing may be written after it.
int safe_output_sync(safe_output *out);

// Closes the output and removes its temporary: the target stays as it was.
// For a direct output, only closes it (standard output stays open).
void safe_output_discard(safe_output *out);

// path receives exactly these bytes, safely as above. 0 or -1.
int safe_output_write(const char *path, const void *bytes, size_t size);

// Programs call this once: on SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE the
// temporaries of unfinished outputs are removed before the signal takes its
// usual effect. Signals that the process ignores stay ignored.
void safe_output_remove_temporaries_on_signals(void);

// Programs call this first: a standard stream that is closed is given a
// stand-in that fails every write (and reads as empty), so that output meant
// for it cannot land in the first file the program opens.
void safe_output_guard_standard_streams(void);

// True when path is a regular file or does not exist yet (after links),
// that is, when safe_output_open would write a temporary and rename it.
bool safe_output_replaces_file(const char *path);

// True when writing the output path would replace the file that the input
// path names ("-" as input: standard input). An output "-" is no file.
bool safe_output_same_file(const char *output, const char *input);

// True when two output paths land in the same file, whether or not it exists
// yet (links followed, "." and ".." resolved).
bool safe_output_same_target(const char *a, const char *b);

// True when path is the null device (the character device itself, whatever
// its name); "-" asks about standard output.
bool safe_output_is_null_device(const char *path);

#endif  // IO_SAFE_OUTPUT_H
