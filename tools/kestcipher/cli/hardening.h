// SPDX-License-Identifier: Apache-2.0
// Process settings the tool makes before any command runs: no core dump (a crash must not write
// passphrases or plaintext to disk), SIGPIPE and SIGXFSZ ignored (a closed pipe or a file-size
// limit is a write error the tool reports and rolls back from, not a silent death), and descriptors
// 0 to 2 always open, so that a file the tool opens never becomes its standard output by accident.
//
// Call once from main, before anything else. Wipes nothing.
#ifndef KESTCIPHER_HARDENING_H
#define KESTCIPHER_HARDENING_H

namespace kestcipher {

// Sets RLIMIT_CORE to 0 and the process non-dumpable (PR_SET_DUMPABLE 0, which also keeps
// other processes of the same user from reading its memory), ignores SIGPIPE and SIGXFSZ, and opens
// /dev/null on each of descriptors 0, 1 and 2 that is closed: standard input write-only and the
// other two read-only, so that reading or writing a descriptor that was closed still fails
// (EBADF) and is reported. Returns false when core dumps could not be disabled.
bool hardenProcess();

}  // namespace kestcipher

#endif  // KESTCIPHER_HARDENING_H
