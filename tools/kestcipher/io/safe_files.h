// SPDX-License-Identifier: Apache-2.0
// File operations of the kestcipher tool that stay inside a directory tree whatever its owner
// plants there: every walk starts from a descriptor and opens each component with
// O_NOFOLLOW|O_DIRECTORY, files are opened with O_NOFOLLOW and must be regular, owner and mode
// are set on descriptors (fchown/fchmod), never by path. Every new file is a PendingFile:
// written before it has a name (O_TMPFILE), flushed, given the owner, group, mode, ACL and
// extended attributes it is to have, then linked or renamed into place and its directory
// flushed. A new file or directory carries no ACL its directory's default ACL would give it:
// only what it is given (a replaced file's own ACL). A symbolic link or a non-regular file where
// the tool expects its own directory or file is refused with a ToolError naming the path, and so is
// a file with a second hard link that a replacement would split from it.
//
// A failed flush is never ignored: before a file is in place it aborts the write (the old file
// stays); after, it throws NotDurable, which says the change is made but may not survive a
// power loss. A directory's EINVAL (a file system that cannot sync directories) is tolerated.
//
// Not thread-safe: one DirFd or PendingFile per owner. Wipes: the buffers that read a file
// (readFile) when a read fails; the content a caller passes stays the caller's to wipe.
#ifndef KESTCIPHER_SAFE_FILES_H
#define KESTCIPHER_SAFE_FILES_H

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tool_error.h"

namespace kestcipher {

// Owner, group and permission bits given to a file or directory the tool writes.
struct FileAttrs {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0600;
};

// True when path exists (without following a final symbolic link).
bool pathExists(const std::string& path);

// The directories from "/" down to path, each as a path, the last being path itself: path made
// absolute from the working directory and normalised by name ("." and ".." resolved without
// looking at the disk, trailing slashes dropped). Throws ToolError when the working directory
// cannot be known.
std::vector<std::string> pathSteps(const std::string& path);

// How a write treats an existing file: kNoClobber refuses it, kReplace renames over it.
enum class WriteMode { kNoClobber, kReplace };

// A change that was made (a file renamed into place, a file removed) but whose directory could
// not be flushed to disk: a power loss may undo it. The message names the directory and says so.
class NotDurable : public ToolError {
 public:
  NotDurable(const std::string& message, std::string flushFailure)
      : ToolError(message), flushFailure_(std::move(flushFailure)) {}
  // The failed flush alone ("its directory D could not be flushed to disk (E)"), for a caller
  // that undoes the change or made none, which must not say the change was made.
  const std::string& flushFailure() const { return flushFailure_; }

 private:
  std::string flushFailure_;
};

// A symbolic link met where the tool expects one of its own directories or files: refused
// (never followed), the message naming it. Callers that turn other open failures into a
// report let this one through.
class LinkRefused : public ToolError {
 public:
  explicit LinkRefused(const std::string& message) : ToolError(message) {}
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
  std::string pathOf(const std::string& name) const {
    return !path_.empty() && path_.back() == '/' ? path_ + name : path_ + "/" + name;
  }

  // The directory at path, a directory the operator names outside any installation, walked by
  // the rule for named paths (openNamedDir: a link followed only where no one but root and the
  // caller can change it). Invalid when it does not exist; throws when it is not a directory or
  // cannot be opened. Here, as in every open of a directory of this class, one the process may
  // pass through but not read is held as a path (O_PATH): walked through and examined, never
  // listed.
  static DirFd open(const std::string& path);
  // An installation's root: as open(), but its last component must be a directory itself, not
  // a symbolic link (O_NOFOLLOW; trailing slashes are ignored, so "ROOT/" cannot follow one).
  // The directories above it are walked as open() walks; "." and ".." are resolved by name
  // first. Throws (naming it) for a link or a non-directory there.
  static DirFd openRoot(const std::string& path);
  // As openRoot(), creating path (and missing parents, each by one mkdir, mode 0700, the
  // process's owner) first; attrs, when given, are set on the last component when it is
  // created here. An existing directory keeps its owner and mode.
  static DirFd openOrCreate(const std::string& path, const FileAttrs* attrs);

  // The subdirectory name. Invalid when it does not exist; throws (naming it) when it is a
  // symbolic link or not a directory.
  DirFd openDir(const std::string& name) const;
  // As openDir(), creating it with attrs and no ACL (none inherited) when missing; exclusive: an
  // existing entry is refused.
  DirFd makeDir(const std::string& name, const FileAttrs& attrs, bool exclusive) const;
  // Sets owner, group and mode of this directory through its descriptor.
  void setAttrs(const FileAttrs& attrs) const;

  // The entry's lstat, or nullopt when it does not exist.
  std::optional<struct stat> statEntry(const std::string& name) const;
  // True when name exists and is a regular file; throws (naming it) when it exists as anything
  // else (a symbolic link, a directory, a FIFO...).
  bool hasRegularFile(const std::string& name) const;
  // The lstat of name when it is a file a replacement may take the place of, nullopt when it
  // does not exist; throws (naming it) when it is anything but a regular file with one name (a
  // second hard link would keep the old content under its other name).
  std::optional<struct stat> replaceableFile(const std::string& name) const;

  // A regular file's whole content and attributes, at most maxBytes (readOpenFile); throws
  // naming the file when it is missing, a symbolic link, not regular, too large or unreadable.
  std::string readFile(const std::string& name, FileAttrs* attrs = nullptr,
                       std::size_t maxBytes = 1 << 20) const;
  // A descriptor of the regular file name (O_RDONLY|O_NOFOLLOW), -1 with errno ENOENT when
  // missing; throws for anything else that is not a readable regular file.
  int openRegularFile(const std::string& name) const;

  // Creates name (which must not exist) holding content with attrs, flushed to disk, as
  // writeFile(kNoClobber) does.
  void createFile(const std::string& name, const std::string& content,
                  const FileAttrs& attrs) const;
  // Writes content with attrs to a PendingFile here and commits it as name: kReplace renames
  // over an existing file (keeping its ACL and extended attributes), kNoClobber refuses when
  // name exists. On failure before the commit nothing is left and name is as it was.
  void writeFile(const std::string& name, const std::string& content, const FileAttrs& attrs,
                 WriteMode mode) const;
  // As writeFile(), but puts in place a hard link to fromName in dir `from` (which must hold
  // content with attrs), so that no data is written: a full disk cannot stop it. Falls back to
  // writeFile() when the two directories are on different file systems. A replaced file's
  // extended attributes are given to fromName's file. The target's link count is not checked:
  // the journal's own links to an installed file are expected.
  void placeLink(const DirFd& from, const std::string& fromName, const std::string& name,
                 const std::string& content, const FileAttrs& attrs, WriteMode mode) const;
  // Renames name to toName in dir `to` and flushes `to`.
  void rename(const std::string& name, const DirFd& to, const std::string& toName) const;
  // Removes the file name; a missing one is not an error.
  void unlink(const std::string& name) const;
  // Removes the tree name by descriptors, never following a symbolic link (a link is removed
  // as itself), each directory flushed once its entries are gone. A missing name is not an
  // error; throws naming what cannot be removed (what is left is then still there). A failed
  // flush does not stop the removal: NotDurable once the whole tree is gone.
  void removeTree(const std::string& name) const;
  // Removes the named temporary files a killed run left here (those no live PendingFile holds
  // locked); returns how many.
  int removeStaleTemporaries() const;
  // True when named temporary files of the tool are here.
  bool hasStaleTemporaries() const;
  // Flushes the directory to disk; throws NotDurable naming it when that fails.
  void sync() const;

 private:
  int fd_ = -1;
  std::string path_;
};

// The prefix of the tool's named temporary files.
extern const char kTemporaryPrefix[];

// A new file in a directory, written before it has a name there: created with O_TMPFILE, so
// that a kill leaves nothing behind, or, on a file system without O_TMPFILE, as a named
// temporary (kTemporaryPrefix) that a failure removes and a later removeStaleTemporaries()
// removes after a kill. Its file is flock()ed for the object's life, so that a live temporary
// is told from one a kill left. The directory must outlive the object.
class PendingFile {
 public:
  // Throws ToolError naming the directory when no file can be created in it.
  explicit PendingFile(const DirFd& dir);
  // Without commit(), the file is gone.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return fd_; }
  // Appends bytes (writeFully). Throws ToolError naming `label` (the file it is to become).
  void write(std::string_view bytes, const std::string& label) const;
  // Sets owner, group and mode (owner first: fchown clears set-id bits).
  void setAttrs(const FileAttrs& attrs, const std::string& label) const;
  // Puts the file in place as name. Before anything changes: with kReplace, an existing name
  // must be replaceableFile() and its ACL and extended attributes are given to this file; the
  // file is flushed to disk; with expected, name must still be that file (device, inode, size,
  // modification and change times), compared right before the swap that puts it in place
  // (renameat2 RENAME_EXCHANGE), and what the swap took out is compared again (device, inode,
  // size, modification time): another file there is swapped back and the commit refused, so a
  // rename in or a write between the check and the swap is not lost. Where the file system
  // cannot exchange (EINVAL), a plain rename after the first comparison. kNoClobber links it to
  // name by one linkat that fails when name exists. Throws ToolError before the commit (name is
  // as it was) and NotDurable when the directory cannot be flushed after it.
  void commit(const std::string& name, WriteMode mode, const struct stat* expected = nullptr);

 private:
  const DirFd& dir_;
  int fd_ = -1;
  std::string tmpName_;  // the named temporary, when O_TMPFILE is unsupported
};

}  // namespace kestcipher

#endif  // KESTCIPHER_SAFE_FILES_H
