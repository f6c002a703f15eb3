// SPDX-License-Identifier: Apache-2.0
// The table of kestcipher's exit statuses (see exit_status.h).
#include "cli/exit_status.h"

namespace kestcipher {

// Pairs each exit status with its meaning and builds the help texts that list them. exitStatusHelp
// joins the whole table in its order here, while commandExitHelp joins just the statuses a command
// passes, in that command's own words. Both put "; " between entries and a period after the last,
// so a meaning should not end with a period itself.
const ExitStatus kExitStatuses[] = {
    {kExitOk,
     "success; for check, the installation is sound; for init and rekey, the new files are in "
     "place and load (a warning line on standard error names the journal of the finished run "
     "when only its removal failed: the next init or rekey removes it)"},
    {kExitFailure,
     "refused or failed: one line on standard error names the file or argument; a failed flush to "
     "disk after a file was put in place says the change may not "
     "survive a power loss (for init and rekey, the new files are in place then); for check, "
     "the installation is not sound (the RSA key does not load, also as its service user, or "
     "the library disagrees with crypto.cfg); for audit, a finding to act on; for init "
     "--if-missing, an installation that is there but not sound, or owned by another user than "
     "--owner"},
    {kExitUsage,
     "the command line is wrong: one line names the unknown option or command (with the closest "
     "one), the key name that is not one, or the option without effect; or no installation root "
     "is given (no ROOT, --root or KEST_ROOT) to a command that needs one: init, check, rekey, "
     "pubkey, audit, and a value command whose key is previous or previous:N, or dynamic "
     "without --allow-default-key"},
    {kExitDefaultKey,
     "check only: everything loads, but the dynamic key falls back to the default key"},
    {kExitInterrupted,
     "check: an init or rekey was interrupted, run kestcipher rekey ROOT; rekey: it found an "
     "interrupted one and completed it (its passphrase is in place: restart the hosts and "
     "re-encrypt, as after any rekey) or rolled it back (the passphrase is unchanged: run "
     "rekey again to change it), or it was given a passphrase while one is pending (nothing "
     "changed)"},
    {kExitClosedPipe,
     "the reader of standard output stopped early (| head -1): it got what it read, nothing is "
     "said, as when the pipe's signal ends a program; a command that changes files finishes "
     "its change first"},
};

// Computed from the array, so a new row is counted without a change here. It has to stay where the
// array's full definition is visible.
const std::size_t kExitStatusCount = sizeof kExitStatuses / sizeof kExitStatuses[0];

// The text is built on the first call and kept in a static, so later calls return the same string
// and callers may hold the reference.
const std::string& exitStatusHelp() {
  static const std::string text = [] {
    std::string t = "Exit status:";
    for (std::size_t i = 0; i < kExitStatusCount; ++i) {
      t += i == 0 ? " " : "; ";
      t += std::to_string(kExitStatuses[i].code);
      t += " ";
      t += kExitStatuses[i].meaning;
    }
    return t + ".";
  }();
  return text;
}

// The entries {0, "done"} and {2, "bad usage"} give "Exit status: 0 done; 2 bad usage." followed
// by the pointer to the manual page. Codes are not looked up in kExitStatuses, so the caller must
// keep them in agreement with it.
std::string commandExitHelp(std::initializer_list<ExitStatus> statuses) {
  std::string t = "Exit status:";
  bool first = true;
  for (const ExitStatus& s : statuses) {
    t += first ? " " : "; ";
    first = false;
    t += std::to_string(s.code);
    t += " ";
    t += s.meaning;
  }
  return t + ". (All commands: EXIT STATUS in kestcipher(1).)";
}

}  // namespace kestcipher
