// SPDX-License-Identifier: Apache-2.0
// The table of check's problems and fixes (see check_fixes.h). Texts are plain (no markup): the
// README shows them verbatim in its table.
#include "commands/check_fixes.h"

namespace kestcipher {

// Pairs each problem that check can report with a stable id, the words for what was found and the
// words for what to do. The lookup goes by position: fixFor uses the enum value as an index, so
// the rows must stand in the order of the enumerators, and a row's problem field takes no part in
// it. A row added, moved or dropped on one side only still compiles, but gives the problems after
// it the wrong id and advice. The id need not echo the enumerator: kEntries is reported as links.
const ProblemFix kProblemFixes[] = {
    {Problem::kNoRoot, "no-root", "no installation root: no ROOT and `KEST_ROOT` is empty or unset",
     "give ROOT or --root, or set KEST_ROOT for the host process"},
    {Problem::kCryptoCfgMissing, "crypto-cfg-missing", "`etc/conf/crypto.cfg` does not exist",
     "run kestcipher init ROOT, or restore etc/conf/crypto.cfg from a backup"},
    {Problem::kCryptoCfgUnreadable, "crypto-cfg-unreadable",
     "`crypto.cfg` cannot be opened or read, or is not a regular file",
     "make etc/conf/crypto.cfg a regular file the service user can read (chown USER:GROUP, chmod "
     "0640 or 0600)"},
    {Problem::kCryptoCfgUnparsable, "crypto-cfg-unparsable", "`crypto.cfg` cannot be parsed",
     "restore etc/conf/crypto.cfg with a [Crypto] section"},
    {Problem::kPassphraseEmpty, "passphrase-empty", "`crypto.cfg` holds no passphrase value",
     "restore cryptopassphrase_encrypted in [Crypto] from a backup, or run kestcipher rekey ROOT"},
    {Problem::kPassphraseNotCipherText, "passphrase-not-cipher-text",
     "`cryptopassphrase_encrypted` is not a cipher text under this build's default key",
     "restore the value written by a build with the same KEST_DEFAULT_KEY, or run kestcipher "
     "rekey ROOT"},
    {Problem::kPassphraseDefault, "passphrase-default",
     "the passphrase is `default`, which selects the default key",
     "run kestcipher rekey ROOT to set a passphrase of its own"},
    {Problem::kLibraryDisagrees, "library-disagrees",
     "the library's dynamic key differs from what `crypto.cfg` gives",
     "make sure the tool and the hosts load the same libKestCipher build"},
    {Problem::kRsaCfg, "rsa-cfg",
     "RSA code 1: `rsakey.cfg` unreadable or without `privateKeyPassword`",
     "restore etc/ssl/rsakey/rsakey.cfg with privateKeyPassword in [rsakey]"},
    {Problem::kRsaPem, "rsa-pem", "RSA code 2: `rsakey.pem` cannot be opened",
     "restore etc/ssl/rsakey/rsakey.pem, readable by the host's user"},
    {Problem::kRsaKey, "rsa-key", "RSA code 3: the private key cannot be decrypted",
     "restore the crypto.cfg whose key privateKeyPassword was written under, or an encrypted "
     "PKCS #8 key at the start of rsakey.pem"},
    {Problem::kRsaOther, "rsa-other", "another RSA code: the key loads but cannot be used",
     "write a new key with kestcipher init ROOT --force (the replaced files are kept)"},
    {Problem::kRoundTrip, "rsa-round-trip", "an RSA-OAEP round trip with the loaded key fails",
     "write a new key with kestcipher init ROOT --force (the replaced files are kept)"},
    {Problem::kInterrupted, "interrupted-rekey", "an init or rekey interrupted after its commit",
     "run kestcipher rekey ROOT to complete or roll it back, then again to rekey"},
    {Problem::kRetiredJournal, "retired-journal",
     "the journal of a finished rekey, the staging tree of one cut short before its commit, or "
     "temporary files of an interrupted write",
     "the next init or rekey removes them; until then they hold secrets"},
    {Problem::kEntries, "links",
     "a symbolic link or non-regular file where an installation entry belongs",
     "replace it with the real directory or file (init and rekey refuse it)"},
    {Problem::kPermissions, "permissions",
     "`rsakey.cfg` or `rsakey.pem` open to others, or to a group other than the service user's, by "
     "their mode or an ACL",
     "as the warning says: chmod o= the file (and g= for another group), setfacl -b a file whose "
     "ACL lets others in"},
    {Problem::kServiceCannotRead, "service-cannot-read",
     "a file the service user cannot read, or a directory it cannot enter",
     "as the error says: setfacl -m m::PERMS where the ACL's mask takes the entry that lets it in "
     "away, chmod 0750 a directory or 0640 a file the service user owns, chmod g+rx or g+r one it "
     "reaches through its group, else chown USER:GROUP PATH"},
    {Problem::kCheckedAsOther, "checked-as-other-user",
     "check runs as a user who is neither root nor the service user, and cannot read all of the "
     "installation",
     "run check as the service user (runuser -u USER -- kestcipher check ROOT) or as root"},
    {Problem::kWritableDirectory, "writable-directory",
     "a directory of the installation that others, a group other than the service user's, or "
     "another user may write (by its mode or an ACL): any of them may replace its files",
     "chmod o-w,g-w the directory, setfacl -b it, or chown it to the service user, as the error "
     "says"},
    {Problem::kOwnerCannotLoad, "owner-cannot-load",
     "the installation does not load as its service user",
     "make every file readable by the service user (the warnings above name each file and its "
     "fix), then check again"},
    {Problem::kPublicDefaultKey, "public-default-key",
     "the build uses the documented public `KEST_DEFAULT_KEY`",
     "build with -DKEST_DEFAULT_KEY_FILE=FILE for production, FILE holding 32 hex digits of your "
     "own, mode 0600 (the key stays out of CMakeCache.txt)"},
    {Problem::kForeignJournal, "foreign-journal",
     "a journal or staging tree in `etc` that kestcipher did not write",
     "see what it holds and who wrote it, then remove it (init and rekey refuse it)"},
    {Problem::kWritableFile, "writable-file",
     "a file of the installation that others, a group other than the service user's, or a user "
     "other than root and the service user may change (by its mode, an ACL or as its owner)",
     "as the error says: chmod o-w,g-w the file, setfacl -b it, or chown it to the service user"},
    {Problem::kWritableParent, "writable-parent",
     "a directory above ROOT that a user other than root and the service user may change: that "
     "user may replace ROOT",
     "as the warning says: chmod o-w or g-w the directory, setfacl -b it, or chown it to root"},
    {Problem::kCryptoCfgOpen, "crypto-cfg-open",
     "`crypto.cfg` open to others, or to a group other than the service user's, by its mode or an "
     "ACL: they may read the installation's passphrase",
     "as the error says: chmod o= etc/conf/crypto.cfg (and g= for another group), setfacl -b it; "
     "then kestcipher rekey ROOT, since the passphrase may have been read"},
    {Problem::kRootNotDirectory, "root-not-directory", "ROOT is not a directory",
     "give the installation's root directory (the one that holds etc), or make one with "
     "kestcipher init ROOT"},
    {Problem::kEditLeftover, "edit-leftover",
     "the plaintext view of a killed `kestcipher edit` of this user, in memory",
     "the next kestcipher edit by this user wipes and removes it"},
};

// The count is taken here because the header declares the array without a bound, so sizeof works
// only where the initializer is visible. Dividing the bytes of the whole array by those of one row
// gives 28, with 27 as the last valid index, and it follows by itself when a row is added. A const
// at namespace scope is private to its source file by default; the extern declarations in the
// included header are what let other files link to the table and to this count.
const std::size_t kProblemFixCount = sizeof kProblemFixes / sizeof kProblemFixes[0];

// Gives the row of p by reference, without a copy or a search. The table lives as long as the
// program, so callers may keep the reference or its text pointers and must not free them.
// printText takes the fix sentence from the row, while printJson takes the id as well, so both
// renderings give the same advice for a problem. There is no result for an unknown problem: p has
// to be one of the enumerators, each of which has its row.
const ProblemFix& fixFor(Problem p) {
  // Problem is a scoped enum and does not convert to an integer by itself, hence the cast. The
  // enumerators carry no explicit values, so they count up from 0 and match the array's indexes:
  // kNoRoot is 0 and reads the first row, kRsaCfg is 8 and reads the ninth, kEditLeftover is 27
  // and reads the last. Giving an enumerator a value of its own would break this match. The index
  // is not compared with kProblemFixCount.
  return kProblemFixes[static_cast<std::size_t>(p)];
}

}  // namespace kestcipher
