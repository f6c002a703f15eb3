// SPDX-License-Identifier: Apache-2.0
// The exit statuses of kestcipher: one table, the footer of `kestcipher --help`, that README's
// and the man page's tables repeat row for row (exit_status_test compares them); each command's
// --help gives only the statuses that command exits with, in its own words.
//
// Thread-safe (constant data). Wipes nothing: it holds no secret.
#ifndef KESTCIPHER_EXIT_STATUS_H
#define KESTCIPHER_EXIT_STATUS_H

#include <cstddef>
#include <initializer_list>
#include <string>

namespace kestcipher {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;       // a refusal or a failure; one line on standard error
constexpr int kExitUsage = 2;         // the command line is wrong, or names no root
constexpr int kExitDefaultKey = 3;    // check: loads, but the dynamic key is the default key
constexpr int kExitInterrupted = 4;   // check, rekey: an interrupted init or rekey; rekey again
constexpr int kExitClosedPipe = 141;  // standard output's reader went away (128 + SIGPIPE)

struct ExitStatus {
  int code;
  const char* meaning;  // plain text: README and the man page add only markup
};

// Every status, in increasing order of code.
extern const ExitStatus kExitStatuses[];
extern const std::size_t kExitStatusCount;

// "Exit status: 0 MEANING; 1 MEANING; ...", the footer of `kestcipher --help`, built from the
// table on first use.
const std::string& exitStatusHelp();

// One command's statuses for its --help footer: "Exit status: 0 MEANING; 2 MEANING. (All
// commands: EXIT STATUS in kestcipher(1).)", in the order given.
std::string commandExitHelp(std::initializer_list<ExitStatus> statuses);

}  // namespace kestcipher

#endif  // KESTCIPHER_EXIT_STATUS_H
