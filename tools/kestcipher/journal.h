// SPDX-License-Identifier: Apache-2.0
// Replacing an installation's files as one step that a crash or a failure cannot leave half
// done, shared by init and rekey.
//
// The new files and a copy of the old ones are written as two loadable trees (new/, old/) in
// ROOT/etc/.kestcipher-rekey.tmp, made by one mkdir (an existing one is refused), each file
// with the owner, group and mode it will have in place. The library loads the new tree (as the
// installation's owner when the tool runs as root) before the staging tree is committed by one
// rename to ROOT/etc/.kestcipher-rekey. Finishing then keeps the replaced crypto.cfg as the
// next numbered generation (generations.h), moves each file into place by rename, proves the
// installation loads and retires the journal by one rename to .kestcipher-rekey.done before
// removing it. A failure after the commit rolls the old files back in place before the error
// is reported; a crash leaves the journal, which the next rekey finishes (the new files load)
// or rolls back (they do not).
//
// Single-threaded; the caller holds the installation's lock. Wipes: the file contents it reads
// (Secret).
#ifndef KESTCIPHER_JOURNAL_H
#define KESTCIPHER_JOURNAL_H

#include <string>
#include <vector>

#include "installation.h"
#include "safe_files.h"
#include "support.h"

namespace kestcipher {

// One of the three installation files: absent, or its content and attributes.
struct TreeFile {
  bool present = false;
  Secret text;
  FileAttrs attrs;
};

// crypto.cfg, rsakey.cfg and rsakey.pem.
struct InstallTree {
  TreeFile crypto, rsaCfg, rsaPem;
};

// The installed files, read by descriptor (a link or a non-regular file is refused).
InstallTree readInstalledTree(const InstallDirs& dirs);

// What an interrupted init or rekey left in ROOT/etc.
struct Leftovers {
  bool staging = false;  // staged, not committed: nothing in place was changed
  bool journal = false;  // committed: the old or the new files must be put in place
  bool retired = false;  // finished; only its removal was cut short
  bool any() const { return staging || journal || retired; }
};
// Refuses (ToolError naming it) a leftover that is a link or not a directory.
Leftovers findLeftovers(const DirFd& etc);

// Replaces the installed files (dirs, opened and locked by the caller) by newTree; oldTree is
// what is installed now. keptCrypto, when not null, is the form in which the replaced crypto.cfg
// is kept as a generation. The new tree must load as `owner` with public key expectedSpki (when
// not empty). Throws ToolError, leaving the old installation in place (or, when even the roll
// back fails, the journal for the next rekey), naming what failed.
void replaceInstallation(const InstallDirs& dirs, const InstallTree& oldTree,
                         const InstallTree& newTree, const std::string* keptCrypto,
                         const Identity& owner, const std::vector<unsigned char>& expectedSpki);

// Ends what an interrupted run left (the caller found leftovers): removes an uncommitted
// staging tree or a retired journal, completes a journal whose new files load and rolls back
// one whose new files do not. Returns one line saying which.
std::string recoverInterrupted(const InstallDirs& dirs);

// Removes an uncommitted staging tree and a retired journal (nothing in place depends on them);
// returns true when one was removed.
bool removeAbandoned(const InstallDirs& dirs, const Leftovers& found);

// The identity the load check runs as for files with these attributes.
Identity ownerOf(const FileAttrs& attrs);

// Stops the test build of the tool at a named step (KESTCIPHER_INTERRUPT_AT), as a crash
// would; does nothing in the installed tool.
void interruptionPoint(const char* name);

}  // namespace kestcipher

#endif  // KESTCIPHER_JOURNAL_H
