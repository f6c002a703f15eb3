// SPDX-License-Identifier: Apache-2.0
// The locked, checked rewrite of an INI file (see ini_file.h).
#include "ini/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>

#include "common/printable.h"
#include "common/scoped_fd.h"
#include "common/secret.h"
#include "common/tool_error.h"
#include "ini/ini_scan.h"
#include "io/fd_io.h"
#include "io/named_path.h"
#include "io/safe_files.h"
#include "string_wipe_guard.h"

namespace kestcipher {

namespace {

// Replaces name in dir with content, keeping the owner, group, mode, ACL and extended
// attributes of `old` (a PendingFile committed over it). Refused when the file is no longer the
// one read (inode, size, times compared right before the swap that puts the new file in place,
// and again on what the swap took out), so that a change made meanwhile is not overwritten; the
// caller holds the file's lock throughout. Returns "" when
// the replacement is on disk; when it is made but its directory cannot be flushed, what says so.
std::string replaceKeepingOwner(const DirFd& dir, const std::string& name,
                                const std::string& content, const struct stat& old) {
  const FileAttrs attrs{old.st_uid, old.st_gid, static_cast<mode_t>(old.st_mode & 07777)};
  try {
    PendingFile file(dir);
    file.setAttrs(attrs, dir.pathOf(name));
    file.write(content, dir.pathOf(name));
    file.commit(name, WriteMode::kReplace, &old);
  } catch (const NotDurable& e) {
    return e.flushFailure();
  } catch (const ToolError& e) {
    throw IniFileFailure(e.what());
  }
  return "";
}

}  // namespace

bool rewriteIniFile(const std::string& path, const std::set<std::pair<dev_t, ino_t>>& own,
                    bool dryRun, bool quiet, std::string& unflushed, const IniTextEdit& edit) {
  unflushed.clear();
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") throw IniFileFailure("not a file name");

  DirFd dirFd;
  try {
    dirFd = DirFd::open(dir);
  } catch (const ToolError& e) {
    throw IniFileFailure(e.what());
  }
  if (!dirFd.valid()) throw IniFileFailure("its directory does not exist");
  struct stat st {};
  int held = -1;
  // The file is locked (flock, LOCK_EX) from before it is read until after its replacement is
  // in place, so that a second run and writers that take the lock wait. A lock taken on a file
  // that was replaced meanwhile is dropped and the new one opened.
  for (int attempt = 0;; ++attempt) {
    if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw IniFileFailure("cannot read: " + lastError());
    }
    if (S_ISLNK(st.st_mode)) {
      throw IniFileFailure(
          "a symbolic link: it is not followed (a rename would replace the link); give the file "
          "it points to");
    }
    if (S_ISDIR(st.st_mode)) {
      throw IniFileFailure("a directory, not an INI file (`kestcipher audit " +
                           printableName(path) + "` lists the files below it that hold values)");
    }
    try {
      checkNamedEntry(dirFd, printableName(path), st);
    } catch (const ToolError& e) {
      throw IniFileFailure(e.what());
    }
    if (!S_ISREG(st.st_mode)) throw IniFileFailure("not a regular file");
    ScopedFd opened(::openat(dirFd.get(), name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (opened.get() < 0) throw IniFileFailure("cannot open: " + lastError());
    if (!dryRun) {
      const int err = lockNamedFile(opened.get(), path);
      if (err == ETIMEDOUT) {
        throw IniFileFailure("cannot lock: another process held its lock for " +
                             std::to_string(namedLockWait()) +
                             " s (refused; --lock-wait SECONDS waits longer)");
      }
      if (err != 0) throw IniFileFailure("cannot lock: " + errorText(err));
    }
    if (::fstat(opened.get(), &st) != 0) throw IniFileFailure("cannot read: " + lastError());
    const std::optional<struct stat> now = dirFd.statEntry(name);
    if (now && now->st_dev == st.st_dev && now->st_ino == st.st_ino) {
      held = opened.release();
      break;
    }
    if (attempt == 8) throw IniFileFailure("replaced by another process over and over");
  }
  const ScopedFd fd(held);
  if (st.st_nlink > 1) {
    throw IniFileFailure("has " + std::to_string(st.st_nlink) +
                         " hard links: its other names would keep the old values; give it one "
                         "name");
  }
  // Named temporaries a killed run left beside it (on a file system without O_TMPFILE).
  if (!dryRun) (void)dirFd.removeStaleTemporaries();
  if (own.count({st.st_dev, st.st_ino}) != 0) throw InstallationFile();
  std::string error;
  std::string text = readOpenFile(fd.get(), kToolIniFileLimit, error);
  WipeOnExit wipeText(text);
  if (!error.empty()) throw IniFileFailure(error);

  std::optional<std::string> edited = edit(text);
  const bool changed = edited.has_value();
  std::string content = changed ? std::move(*edited) : std::string();
  WipeOnExit wipeContent(content);
  if (!dryRun) {
    // A rewrite cut short by a crash or a kill leaves its temporary file, a full copy of the
    // file, beside it; running again removes it.
    const int removed = dirFd.removeStaleTemporaries();
    if (removed > 0 && !quiet) {
      std::cout << printableName(dir) << ": removed " << removed
                << " temporary file(s) an interrupted rewrite left\n";
    }
  }
  if (!changed) return false;
  if (!dryRun) unflushed = replaceKeepingOwner(dirFd, name, content, st);
  return true;
}

void readIniFile(const std::string& path, const std::set<std::pair<dev_t, ino_t>>& own, bool quiet,
                 std::string& text) {
  std::string unflushed;
  (void)rewriteIniFile(path, own, false, quiet, unflushed, [&](const std::string& read) {
    kest::wipeString(text);
    text = read;
    return std::optional<std::string>();
  });
}

}  // namespace kestcipher
