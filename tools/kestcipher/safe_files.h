// SPDX-License-Identifier: Apache-2.0
// File operations of the kestcipher tool that stay inside a directory tree whatever its owner
// plants there: every walk starts from a descriptor and opens each component with
// O_NOFOLLOW|O_DIRECTORY, files are opened with O_NOFOLLOW and must be regular, owner and mode
// are set on descriptors (fchown/fchmod), never by path, and a replaced file is written to a
// temporary file beside it, flushed, renamed over it and its directory flushed, keeping the
// owner, group and mode it is given. A symbolic link or a non-regular file where the tool
// expects its own directory or file is refused with a ToolError naming the path.
//
// Not thread-safe: one DirFd per owner. Wipes: the buffers that read a file (readFile) when a
// read fails; the content a caller passes stays the caller's to wipe.
#ifndef KESTCIPHER_SAFE_FILES_H
#define KESTCIPHER_SAFE_FILES_H

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "support.h"

namespace kestcipher {

// Owner, group and permission bits given to a file or directory the tool writes.
struct FileAttrs {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0600;
};

// The attributes of the process's own new files: its effective ids and the given mode.
FileAttrs processAttrs(mode_t mode);

// A directory descriptor with the path it was reached by (for messages). Closed on
// destruction. An invalid DirFd (valid() false) stands for a directory that does not exist.
class DirFd {
 public:
  DirFd() = default;
  DirFd(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~DirFd();
  DirFd(DirFd&& other) noexcept;
  DirFd& operator=(DirFd&& other) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  const std::string& path() const { return path_; }
  std::string pathOf(const std::string& name) const { return path_ + "/" + name; }

  // The directory at path (a symbolic link in path itself is followed: the operator names it).
  // Invalid when it does not exist; throws when it is not a directory or cannot be opened.
  static DirFd open(const std::string& path);
  // As open(), creating path (and missing parents, each by one mkdir, mode 0700, the process's
  // owner) first; attrs, when given, are set on the last component when it is created here.
  static DirFd openOrCreate(const std::string& path, const FileAttrs* attrs);

  // The subdirectory name. Invalid when it does not exist; throws (naming it) when it is a
  // symbolic link or not a directory.
  DirFd openDir(const std::string& name) const;
  // As openDir(), creating it with attrs when missing; exclusive: an existing entry is refused.
  DirFd makeDir(const std::string& name, const FileAttrs& attrs, bool exclusive) const;
  // Sets owner, group and mode of this directory through its descriptor.
  void setAttrs(const FileAttrs& attrs) const;

  // The entry's lstat, or nullopt when it does not exist.
  std::optional<struct stat> statEntry(const std::string& name) const;
  // True when name exists and is a regular file; throws (naming it) when it exists as anything
  // else (a symbolic link, a directory, a FIFO...).
  bool hasRegularFile(const std::string& name) const;

  // A regular file's whole content and attributes, at most maxBytes; throws naming the file
  // when it is missing, a symbolic link, not regular, too large or unreadable.
  std::string readFile(const std::string& name, FileAttrs* attrs = nullptr,
                       std::size_t maxBytes = 1 << 20) const;
  // A descriptor of the regular file name (O_RDONLY|O_NOFOLLOW), -1 with errno ENOENT when
  // missing; throws for anything else that is not a readable regular file.
  int openRegularFile(const std::string& name) const;

  // Creates name (which must not exist) holding content with attrs, flushed to disk.
  void createFile(const std::string& name, const std::string& content,
                  const FileAttrs& attrs) const;
  // Writes content with attrs to a temporary file here, flushes it and moves it to name:
  // kReplace renames over an existing file, kNoClobber refuses when name exists. The
  // directory is flushed after. On failure the temporary file is removed and name is as it
  // was.
  void writeFile(const std::string& name, const std::string& content, const FileAttrs& attrs,
                 WriteMode mode) const;
  // As writeFile(), but puts in place a hard link to fromName in dir `from` (which must hold
  // content with attrs), so that no data is written: a full disk cannot stop it. Falls back to
  // writeFile() when the two directories are on different file systems.
  void placeLink(const DirFd& from, const std::string& fromName, const std::string& name,
                 const std::string& content, const FileAttrs& attrs, WriteMode mode) const;
  // Renames name to toName in dir `to` and flushes `to`.
  void rename(const std::string& name, const DirFd& to, const std::string& toName) const;
  // Removes the file name; a missing one is not an error.
  void unlink(const std::string& name) const;
  // Removes the tree name by descriptors, never following a symbolic link (a link is removed
  // as itself). A missing name is not an error; throws naming what cannot be removed.
  void removeTree(const std::string& name) const;
  // Removes temporary files an interrupted writeFile() left here; returns how many.
  int removeStaleTemporaries() const;
  // True when temporary files of writeFile() are left here.
  bool hasStaleTemporaries() const;
  void sync() const;

 private:
  int fd_ = -1;
  std::string path_;
};

// The prefix of writeFile()'s temporary files.
extern const char kTemporaryPrefix[];

}  // namespace kestcipher

#endif  // KESTCIPHER_SAFE_FILES_H
