// SPDX-License-Identifier: Apache-2.0
// Command-line errors of kestcipher: one line that names the offending argument (an option
// name; never a stray word, which may be a secret typed on the command line by mistake), the
// closest command, option or key name for a typo, and the command whose --help to read. Every
// command-line error exits 2.
//
// Single-threaded. Wipes nothing: it holds no secret and repeats none.
#ifndef KESTCIPHER_USAGE_H
#define KESTCIPHER_USAGE_H

#include <CLI/CLI.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestcipher {

// A command line that is wrong in a way the parser cannot see (a key name that is not one, an
// option with no effect for the key chosen). Exit status 2. The message never holds a secret.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// The candidate closest to word by edit distance, or "" when none is within a third of word's
// length (at least 1, at most 3 edits).
std::string closestName(const std::string& word, const std::vector<std::string>& candidates);

// The line to print for a parse error of app (without "kestcipher: " and the newline): names the
// unknown option and its closest match, or says that a word is not expected without repeating
// it, and ends with "(see kestcipher COMMAND --help)".
std::string describeParseError(const CLI::App& app, const CLI::ParseError& error);
// The same ending for a UsageError of the command that ran.
std::string describeUsageError(const CLI::App& app, const UsageError& error);

// The line for a first word that is not a command, with the closest command. The word is shown
// only when it looks like a command name (lower-case letters, digits and '-', at most 20).
std::string describeUnknownCommand(const CLI::App& app, const std::string& word);

// The key names --key, --from and --to take; throws UsageError naming option (never the value,
// which may be a passphrase typed in the wrong place) with the closest name otherwise.
void checkKeyName(const std::string& option, const std::string& name);

}  // namespace kestcipher

#endif  // KESTCIPHER_USAGE_H
