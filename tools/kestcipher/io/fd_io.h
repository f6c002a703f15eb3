// SPDX-License-Identifier: Apache-2.0
// The descriptor primitives every file operation of the kestcipher tool is built on: one way
// to read a whole file, write a buffer whole, list a directory, flush to disk and take an
// advisory lock. safe_files.h builds the tree-safe operations (DirFd, PendingFile) on them;
// output.h the --output and standard output writers.
//
// Thread-safe (each call touches only the descriptor it is given). Wipes: the buffer of a read
// that fails (readOpenFile); what a caller passes to write stays the caller's to wipe.
#ifndef KESTCIPHER_FD_IO_H
#define KESTCIPHER_FD_IO_H

#include <cstddef>
#include <string>
#include <vector>

namespace kestcipher {

// Reads the regular file fd refers to, whole, from its current offset (at most maxBytes).
// Returns "" and sets error to one line without the file's name ("cannot read: REASON",
// "larger than N bytes", "changed while being read", "not a regular file") when it cannot;
// error is "" on success. The buffer of a failed read is wiped.
std::string readOpenFile(int fd, std::size_t maxBytes, std::string& error);

// Writes the n bytes at p to fd, retrying short writes and EINTR. Throws ToolError naming
// `name` on the first failing write ("NAME closed early (broken pipe)" for EPIPE, else
// "NAME: cannot write: REASON"); how much reached fd is then unknown.
void writeFully(int fd, const char* p, std::size_t n, const std::string& name);

// The names in the directory fd refers to, without "." and "..", in the order listed. Returns
// false with err set to the errno when the directory cannot be listed. fd (which may be an
// O_PATH descriptor) stays open and its offset is not used (the listing opens "." from it).
bool listEntries(int fd, std::vector<std::string>& names, int& err);

// fsync(fd). Returns 0 or the errno of the failure; EINVAL for a directory (a file system that
// cannot sync directories) counts as success. EIO and every other error are returned.
int syncDescriptor(int fd, bool directory);

// flock(fd, LOCK_EX), retried on EINTR; with wait false, LOCK_NB. Returns 0 or the errno.
int lockDescriptor(int fd, bool wait);

}  // namespace kestcipher

#endif  // KESTCIPHER_FD_IO_H
