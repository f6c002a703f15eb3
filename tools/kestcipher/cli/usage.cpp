// SPDX-License-Identifier: Apache-2.0
// Command-line errors (see usage.h).
#include "cli/usage.h"

#include <algorithm>
#include <cctype>

#include "keys/key_name.h"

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

std::vector<std::string> shortOptions(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* o : app.get_options()) {
    for (const std::string& n : o->get_snames()) names.push_back("-" + n);
  }
  return names;
}

bool hasOption(const CLI::App& app, const std::string& name) {
  const std::vector<std::string> all =
      name.rfind("--", 0) == 0 ? longOptions(app) : shortOptions(app);
  return std::find(all.begin(), all.end(), name) != all.end();
}

// True when name is an option of some command (given before the command, or with none).
bool isCommandOption(const CLI::App& app, const std::string& name) {
  const std::vector<const CLI::App*> subs = app.get_subcommands({});
  return std::any_of(subs.begin(), subs.end(),
                     [&](const CLI::App* sub) { return hasOption(*sub, name); });
}

// A single-letter option, "-q".
bool isShortOption(const std::string& arg) {
  return arg.size() == 2 && arg[0] == '-' && std::isalnum(static_cast<unsigned char>(arg[1])) != 0;
}

// The same letter in the other case, the one near miss a single letter has ("-v" for "-V").
std::string otherCase(const std::string& name, const std::vector<std::string>& shorts) {
  for (const std::string& s : shorts) {
    if (std::tolower(static_cast<unsigned char>(s[1])) ==
        std::tolower(static_cast<unsigned char>(name[1]))) {
      return s;
    }
  }
  return "";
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
  const std::string prefix = cmd != nullptr ? cmd->get_name() + ": " : std::string();
  for (const std::string& arg : app.remaining(true)) {
    const bool isLong = arg.rfind("--", 0) == 0 && arg.size() > 2;
    if (!isLong && !isShortOption(arg)) continue;
    // An option's name may be shown; a value joined to it with '=' is not.
    const std::string name = arg.substr(0, arg.find('='));
    if (isLong && !looksLikeName(name.substr(2))) continue;
    // An option of the command itself left over was given before the command's name.
    if ((cmd != nullptr && hasOption(*cmd, name)) ||
        (cmd == nullptr && isCommandOption(app, name))) {
      std::string text = name + ": options go after the command: kestcipher ";
      text += cmd != nullptr ? cmd->get_name() : std::string("COMMAND");
      text += " " + name + " ...";
      return text + seeHelp(cmd);
    }
    const std::string closest =
        isLong ? closestName(name, longOptions(where)) : otherCase(name, shortOptions(where));
    return prefix + name + ": not an option" + suggestion(closest) + seeHelp(cmd);
  }
  // "--as: 1 required USER missing": the option and its value's name, in words.
  const std::string what = error.what();
  const std::string::size_type required = what.find(": 1 required ");
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr &&
      required != std::string::npos && what.size() > 8 &&
      what.compare(what.size() - 8, 8, " missing") == 0) {
    const std::string::size_type type = required + 13;
    return prefix + what.substr(0, required) + ": needs a value (" +
           what.substr(type, what.size() - 8 - type) + ")" + seeHelp(cmd);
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
  if (parseKeyName(name)) return;
  throw UsageError(notAKeyName(option) + suggestion(closestName(name, keyNameWords())));
}

}  // namespace kestcipher
