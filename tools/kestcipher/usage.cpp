// SPDX-License-Identifier: Apache-2.0
// Command-line errors (see usage.h).
#include "usage.h"

#include <algorithm>
#include <cctype>

namespace kestcipher {

namespace {

// Edits (insert, delete, replace, swap two neighbours) between a and b: a swapped pair is the
// most common typo (--pme for --pem), so it counts as one.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The command that was being parsed (the deepest one seen), or nullptr for the top level.
const CLI::App* commandOf(const CLI::App& app) {
  const std::vector<CLI::App*> subs = app.get_subcommands();
  return subs.empty() ? nullptr : subs.back();
}

std::string seeHelp(const CLI::App* cmd) {
  return " (see kestcipher " + (cmd != nullptr ? cmd->get_name() + " " : std::string()) + "--help)";
}

std::vector<std::string> longOptions(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* o : app.get_options()) {
    for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
  }
  return names;
}

bool looksLikeName(const std::string& s) {
  if (s.empty() || s.size() > 20) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) != 0 ||
           std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '-';
  });
}

std::string suggestion(const std::string& closest) {
  return closest.empty() ? std::string() : "; did you mean " + closest + "?";
}

}  // namespace

std::string closestName(const std::string& word, const std::vector<std::string>& candidates) {
  const std::size_t limit = std::clamp<std::size_t>(word.size() / 3, 1, 3);
  std::string best;
  std::size_t bestDistance = limit + 1;
  for (const std::string& c : candidates) {
    const std::size_t d = editDistance(word, c);
    if (d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

std::string describeParseError(const CLI::App& app, const CLI::ParseError& error) {
  const CLI::App* cmd = commandOf(app);
  const CLI::App& where = cmd != nullptr ? *cmd : app;
  // An unknown option is the cause of any other error it brings (a required option misspelt
  // is also missing), so it is named first.
  for (const std::string& arg : app.remaining(true)) {
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) continue;
    // An option's name may be shown; a value joined to it with '=' is not.
    const std::string name = arg.substr(0, arg.find('='));
    if (!looksLikeName(name.substr(2))) continue;
    return (cmd != nullptr ? cmd->get_name() + ": " : std::string()) + name + ": not an option" +
           suggestion(closestName(name, longOptions(where))) + seeHelp(cmd);
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // The arguments are not repeated: one may be a secret typed on the command line by mistake.
    return (cmd != nullptr ? cmd->get_name() + ": " : std::string()) +
           "unexpected arguments on the command line, not shown (secrets are never given "
           "there)" +
           seeHelp(cmd);
  }
  return std::string(error.what()) + seeHelp(cmd);
}

std::string describeUsageError(const CLI::App& app, const UsageError& error) {
  return std::string(error.what()) + seeHelp(commandOf(app));
}

std::string describeUnknownCommand(const CLI::App& app, const std::string& word) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  return (looksLikeName(word) ? word : std::string("the first word (not shown)")) +
         ": not a command (" + list + ")" + suggestion(closestName(word, names)) +
         " (see kestcipher --help)";
}

void checkKeyName(const std::string& option, const std::string& name) {
  static const std::vector<std::string> kNames = {"default", "dynamic", "passphrase", "previous"};
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return;
  if (name.rfind("config:", 0) == 0 && name.size() > 7) return;
  if (name.rfind("previous:", 0) == 0 && name.size() > 9 &&
      std::all_of(name.begin() + 9, name.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    return;
  }
  std::vector<std::string> candidates = kNames;
  candidates.push_back("config:");
  throw UsageError(option +
                   ": not a key name (default, dynamic, passphrase, previous, previous:N or "
                   "config:FILE)" +
                   suggestion(closestName(name, candidates)));
}

}  // namespace kestcipher
