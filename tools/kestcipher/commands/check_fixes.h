// SPDX-License-Identifier: Apache-2.0
// The problems `kestcipher check` reports and the fix it prints for each: one table, which
// docs/OPERATIONS.md's troubleshooting section repeats row for row (a test compares the two).
//
// Thread-safe (constant data). Wipes nothing: it holds no secret.
#ifndef KESTCIPHER_CHECK_FIXES_H
#define KESTCIPHER_CHECK_FIXES_H

#include <cstddef>

namespace kestcipher {

enum class Problem {
  kNoRoot,
  kCryptoCfgMissing,
  kCryptoCfgUnreadable,
  kCryptoCfgUnparsable,
  kPassphraseEmpty,
  kPassphraseNotCipherText,
  kPassphraseDefault,
  kLibraryDisagrees,
  kRsaCfg,
  kRsaPem,
  kRsaKey,
  kRsaOther,
  kRoundTrip,
  kInterrupted,
  kRetiredJournal,
  kEntries,
  kPermissions,
  kServiceCannotRead,
  kCheckedAsOther,
  kWritableDirectory,
  kOwnerCannotLoad,
  kPublicDefaultKey,
  kForeignJournal,
  kWritableFile,
  kWritableParent,
  kCryptoCfgOpen,
  kRootNotDirectory,
  kEditLeftover,
};

struct ProblemFix {
  Problem problem;
  const char* id;     // a stable name, for check --json
  const char* found;  // what check found, as README's table says it
  const char* fix;    // what to do
};

// Every problem, in the order of the enum.
extern const ProblemFix kProblemFixes[];
extern const std::size_t kProblemFixCount;

const ProblemFix& fixFor(Problem p);

}  // namespace kestcipher

#endif  // KESTCIPHER_CHECK_FIXES_H
