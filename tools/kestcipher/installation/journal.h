// SPDX-License-Identifier: Apache-2.0
// Replacing an installation's files as one step that a crash or a failure cannot leave half
// done, shared by init and rekey.
//
// The new files and a copy of the old ones are written as two loadable trees (new/, old/) in
// ROOT/etc/.kestcipher-rekey.tmp, made by one mkdir (an existing one is refused), every
// directory of it the caller's with mode 0700 (no one else can enter it to read a staged file
// or hard-link one out), each file with the owner, group and mode it will have in place, beside the
// replaced crypto.cfg as it is to be kept (kept.cfg) and the number the kept files take
// (`generation`, one past every number kept, read through descriptors before anything changes);
// every entry of the staging tree is flushed to disk, directories included, before the commit
// relies on it. The library loads the new tree (as the caller, the only one who can enter it)
// before the staging tree is committed by one rename to ROOT/etc/.kestcipher-rekey; that the
// installation's owner can load it is proven in place, before the journal is retired. Finishing
// then keeps the replaced files under that number (generations.h), moves each file into place by
// rename, proves the installation loads and retires the journal by one rename to
// .kestcipher-rekey.done, the point of no return, before removing it. A failure before the
// retirement rolls the old files back in place; a failure to remove the retired journal leaves the
// rekey done and is said as such. A crash leaves the journal, which the next rekey finishes (the
// new files load) or rolls back (they do not), removing the temporary names a cut-short put left.
//
// The journal decides; io/file_plan.h's executor does. Each of the three phases (staging and
// commit, forward, roll back) is a FilePlan made here from the trees, or from a journal read
// back, with the retirement's rename as its point of no return; runPlan carries it out and says
// at which step it stopped, and this unit alone decides what that stop means. A recovery reads
// the journal back and carries out the very plans the interrupted run made.
//
// A journal is trusted only as the tool writes it: every directory of it owned by root, the
// tool's user or an owner of the installation's own directories and files, and closed to group
// and others; both sides whole; each installed file the one its old or its new side holds; a
// kept form exactly when the old side has a crypto.cfg. Any other is refused, named and left as
// it is. Nothing is deleted unless the journal shows it put it there: a kept file only under
// the journal's own number and with the content it keeps, an installed file only when it is
// the journal's copy.
//
// Single-threaded; the caller holds the installation's lock. Wipes: the file contents it reads
// (Secret).
#ifndef KESTCIPHER_JOURNAL_H
#define KESTCIPHER_JOURNAL_H

#include <string>
#include <vector>

#include "common/secret.h"
#include "installation/identity.h"
#include "io/file_plan.h"
#include "io/safe_files.h"
#include "layout/install_dirs.h"

namespace kestcipher {

// crypto.cfg, rsakey.cfg and rsakey.pem.
struct InstallTree {
  TreeFile crypto, rsaCfg, rsaPem;
};

// The installed files, read by descriptor (a link or a non-regular file is refused).
InstallTree readInstalledTree(const InstallDirs& dirs);
// Refuses (ToolError naming it) an installed file with a second hard link, before a fresh init
// or rekey replaces it: its other name would keep the old content. A recovery does not call it,
// since an interrupted run leaves the journal's own links to the installed files.
void requireSingleNames(const InstallDirs& d, const InstallTree& t);

// What an interrupted init or rekey left in ROOT/etc.
struct Leftovers {
  bool staging = false;  // staged, not committed: nothing in place was changed
  bool journal = false;  // committed: the old or the new files must be put in place
  bool retired = false;  // finished; only its removal was cut short
  bool any() const { return staging || journal || retired; }
};
// Refuses (ToolError naming it) a leftover that is a link or not a directory.
Leftovers findLeftovers(const DirFd& etc);

// What a replacement that succeeded left to say.
struct Replaced {
  std::string keptAs;   // the path the replaced crypto.cfg is kept under; "" when none was
  std::string cleanup;  // "" or one line: the retired journal that could not be removed
  bool cleanupNotDurable = false;  // its removal failed a flush to disk (the files are in place)
};

// Replaces the installed files (dirs, opened and locked by the caller) by newTree; oldTree is
// what is installed now. keptCrypto, when not null, is the form in which the replaced crypto.cfg
// is kept as a generation. The new tree must load as `owner` with public key expectedSpki (when
// not empty), staged and in place. Throws ToolError naming what failed, leaving the old
// installation in place (or, when even the roll back fails, the journal for the next rekey,
// which the message names). Once the new files are in place, load and the journal is retired,
// it returns: a journal that cannot be removed then is reported in `cleanup`, not thrown.
Replaced replaceInstallation(const InstallDirs& dirs, const InstallTree& oldTree,
                             const InstallTree& newTree, const std::string* keptCrypto,
                             const Identity& owner, const std::vector<unsigned char>& expectedSpki);

// What recoverInterrupted did.
struct Recovered {
  bool completed = false;  // the interrupted run's new files are in place: its passphrase is
  std::string said;        // one line saying what was done
  std::string keptAs;      // when completed: where the replaced crypto.cfg is kept, or ""
  std::string cleanup;     // "" or one line: the retired journal that could not be removed
  bool cleanupNotDurable = false;  // its removal failed a flush to disk
};

// Ends what an interrupted run left (the caller found leftovers): removes an uncommitted
// staging tree or a retired journal, completes a journal whose new files load (in the journal
// and in place) and rolls back one whose new files do not. Throws ToolError, changing nothing,
// for a leftover the tool did not write (see above), and naming the kept journal when even the
// roll back fails.
Recovered recoverInterrupted(const InstallDirs& dirs);

// Removes an uncommitted staging tree and a retired journal (nothing in place depends on them);
// returns true when one was removed. Throws ToolError, removing nothing, for one the tool did
// not write.
bool removeAbandoned(const InstallDirs& dirs, const Leftovers& found);

// "" unless ROOT/etc holds a staging tree or journal the tool did not write; then the line init
// and rekey refuse it with (naming it). Never throws: whatever else is wrong is left to the
// caller.
std::string foreignLeftover(const std::string& root);

// The identity the load check runs as for files with these attributes.
Identity ownerOf(const FileAttrs& attrs);

// The installation's service user, whom rekey's load checks and those of a recovery run as:
// the owner of etc/conf, else of the root (the rule check judges by), else the tool's user.
// Never taken from a journal's files, nor from the one file that may be what is broken.
Identity installationOwner(const InstallDirs& dirs);

}  // namespace kestcipher

#endif  // KESTCIPHER_JOURNAL_H
