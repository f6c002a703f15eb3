// SPDX-License-Identifier: Apache-2.0
// The one rule for a path the operator names outside an installation (an output file, an INI
// file, a values or passphrase file, a key file, the directories above ROOT): a path is trusted
// only as far as nobody but root and the caller could have changed it.
//
//   - The path is resolved by name first ("." and ".." taken away without looking at the disk),
//     then walked one component at a time from the descriptor of "/", never by the kernel.
//   - A symbolic link is followed (its target spliced into the walk) only while every directory
//     passed so far can be written by no one but root and the caller, as a link in /etc. Below
//     the first directory someone else can write, every component is opened O_NOFOLLOW from its
//     parent's descriptor, and a link there is refused.
//   - A file in a directory someone else can write must be a regular file with one name, owned
//     by root, the caller or that directory's owner (NamedEntry::check).
//
// Each refusal is one line naming the entry and who could have planted it. What this cannot
// cover: a directory the caller's own groups share, and a file system mounted by someone else.
//
// Thread-safe (no shared state; results are values). Wipes nothing: it reads no content.
#ifndef KESTCIPHER_NAMED_PATH_H
#define KESTCIPHER_NAMED_PATH_H

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include "io/safe_files.h"

namespace kestcipher {

// Who besides root and the caller can write directory d ("user app", "group www", "everyone",
// "user 1234 by its ACL"), or "" when no one can.
std::string otherWriters(const DirFd& d);

// A directory reached by the rule, with who else could have changed the walk to it.
struct NamedDir {
  DirFd dir;           // invalid when the directory does not exist
  std::string writer;  // who besides root and the caller could change an entry seen, "" for no one
  std::string where;   // the first directory that writer can write
};

// The directory path names, walked by the rule. Throws ToolError (LinkRefused for a link the rule
// does not follow) naming the entry and who could have planted it.
NamedDir openNamedDir(const std::string& path);

// The last component of a named path: its directory reached by the rule, and the entry there.
struct NamedEntry {
  NamedDir parent;
  std::string name;               // the entry's name in parent.dir
  std::string shown;              // the path as the messages name it
  std::optional<struct stat> st;  // the entry's lstat; nullopt when it does not exist

  // Throws when the entry exists and the rule refuses it where it is: in a directory someone
  // else can write, anything but a regular file with one name owned by root, the caller or that
  // directory's owner. Nothing when it is missing.
  void check() const;
};

// The rule for an existing entry with lstat found in dir, shown as shown: where someone else can
// write dir (and it is not a sticky directory holding root's or the caller's entry), anything but
// a regular file with one name owned by root, the caller or dir's owner is refused, naming it and
// who could have planted it.
void checkNamedEntry(const DirFd& dir, const std::string& shown, const struct stat& found);

// Who besides the caller may read the entry name of dir (its owner when that is another user,
// its group, everyone, a user or group its ACL names), or "" when no one may.
std::string otherReaders(const DirFd& dir, const std::string& name);

// Walks to the last component of path (a link there followed only where the rule allows it).
// Throws ToolError for "", "." or ".." as the last component and as openNamedDir() does.
NamedEntry namedEntry(const std::string& path);

// Opens for reading the file path names, by the rule (NamedEntry::check): O_NOFOLLOW, never as
// a controlling terminal, and, where someone else could have planted it, without blocking and
// checked to be the entry examined. A FIFO, socket or device is accepted only where nobody else
// could have put it. Returns the descriptor, or -1 with errno ENOENT when nothing has that name;
// throws ToolError naming it otherwise.
int openNamedFile(const std::string& path);

// The largest INI file the tool reads whole (recrypt --ini, set, audit): far above any real one.
constexpr std::size_t kToolIniFileLimit = std::size_t{64} << 20;

// How long lockNamedFile() waits for another process's lock, in seconds (--lock-wait); 30 unless
// set. Set once, before any lock is taken (not thread-safe).
void setNamedLockWait(unsigned seconds);
unsigned namedLockWait();
// flock(fd, LOCK_EX) on the file shown as shown, waiting at most namedLockWait() seconds: after
// one second it says on standard error what it waits for. Returns 0, or the errno of a failed
// flock, or ETIMEDOUT when the wait ran out.
int lockNamedFile(int fd, const std::string& shown);

}  // namespace kestcipher

#endif  // KESTCIPHER_NAMED_PATH_H
