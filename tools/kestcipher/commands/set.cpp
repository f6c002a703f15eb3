// SPDX-License-Identifier: Apache-2.0
// kestcipher set FILE SECTION NAME: one secret, read from standard input as encrypt reads its
// values (never from the command line; at a terminal asked twice with echo off), encrypted
// under --key (default: the installation's dynamic key) and set as NAME in [SECTION] of the INI
// file FILE: the value the library reads is replaced where it stands, or the line (and the
// section) added; every other byte of FILE stays. FILE is rewritten as recrypt --ini rewrites
// its files (rewriteIniFile: locked, checked to be the file read, owner, group, mode, ACL and
// extended attributes kept), and the new value is decrypted again and compared before it is.
//
// Single-threaded. Wipes: the secret, its line and the file's old and new text (Secret,
// kest::SecretData, WipeOnExit), and every passphrase (key.h).
#include <unistd.h>

#include <iostream>
#include <memory>

#include "cli/cli_options.h"
#include "cli/help_format.h"
#include "cli/usage.h"
#include "commands/commands.h"
#include "common/json_text.h"
#include "common/printable.h"
#include "common/secret.h"
#include "common/tool_error.h"
#include "ini/ini_edit.h"
#include "ini/ini_file.h"
#include "ini/ini_scan.h"
#include "ini/ini_tree.h"
#include "io/output.h"
#include "io/secret_input.h"
#include "keys/key_resolution.h"
#include "values/value_lines.h"

namespace kestcipher {

namespace {

struct SetOptions {
  std::string file;
  std::string section;
  std::string name;
  KeyOptions keys;  // --key, --root
  bool allowDefaultKey = false;
  bool json = false;
  bool quiet = false;
};

// Refuses (UsageError) a name the INI file cannot hold as one line the library reads back as
// that name.
void checkNames(const std::string& section, const std::string& name) {
  const auto blankAtEdge = [](const std::string& s) {
    return s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t';
  };
  if (section.empty() || blankAtEdge(section) ||
      section.find_first_of("]\r\n") != std::string::npos) {
    throw UsageError(
        "SECTION: not a section name an INI header can hold (empty, blanks at either end, ']' "
        "or a line break)");
  }
  if (name.empty() || blankAtEdge(name) || name.find_first_of("=\r\n") != std::string::npos ||
      name.front() == ';' || name.front() == '#' || name.front() == '[') {
    throw UsageError(
        "NAME: not a key name an INI line can hold (empty, blanks at either end, '=', a line "
        "break, or a first ';', '#' or '[')");
  }
}

// The secret: the one line of standard input (a terminal: asked twice, not shown).
Secret readSecretValue() {
  if (::isatty(STDIN_FILENO) == 1) return readNewSecretTyped("value");
  InputLines in(STDIN_FILENO, "standard input");
  kest::SecretData line;
  kest::SecretData more;
  if (!in.next(line)) throw ToolError("standard input: no value (give it on standard input)");
  if (in.next(more)) {
    throw ToolError(
        "standard input: more than one line; set takes one value (encrypt takes one a line)");
  }
  if (!line.empty() && line.view().back() == '\r') line.resize(line.size() - 1);
  if (line.empty()) throw ToolError("standard input: the value is empty");
  return Secret(line);
}

int runSet(const SetOptions& o) {
  checkNames(o.section, o.name);
  o.keys.check(o.allowDefaultKey);
  const std::string root = o.keys.root();
  const ValueRun run = startValueRun(ValueIo(), root);
  const Key key = resolveKey(o.keys.choice(0), run.root, o.allowDefaultKey);
  const Secret value = readSecretValue();

  const ValuePlace at{"standard input", 1};
  kest::SecretData cipherText;
  encryptValue(key, Form::kText, value.str(), at, cipherText);
  Secret back;
  if (!key.decryptToText(std::string(cipherText.view()), back) || back.str() != value.str()) {
    throw ToolError("the value does not decrypt back under --key " + key.name() + "; " +
                    printableName(o.file) + " is left as it was");
  }

  std::size_t line = 0;
  bool added = false;
  std::string unflushed;
  try {
    rewriteIniFile(o.file, installationFileIds(root), false, o.quiet, unflushed,
                   [&](const std::string& text) -> std::optional<std::string> {
                     // Appending a section to JSON, YAML or a binary file would break it.
                     const std::string why = notIniReason(text);
                     if (!why.empty()) {
                       throw IniFileFailure("not an INI file as the library reads it: " + why);
                     }
                     return withValueSet(text, o.section, o.name, std::string(cipherText.view()),
                                         &line, &added);
                   });
  } catch (const InstallationFile&) {
    throw ToolError(printableName(o.file) +
                    ": the installation's own file: rekey writes its values, set does not");
  } catch (const IniFileFailure& e) {
    throw ToolError(printableName(o.file) + ": left unchanged: " + e.what());
  }
  if (!unflushed.empty()) {
    throw ToolError(printableName(o.file) + ": set and in place, but " + unflushed +
                    ": a power loss may undo it");
  }
  if (o.json) {
    std::cout << "{\"schema_version\": " << kJsonSchemaVersion
              << ", \"file\": " << jsonString(o.file) << ", \"section\": " << jsonString(o.section)
              << ", \"key\": " << jsonString(o.name) << ", \"line\": " << line
              << ", \"under\": " << jsonString(key.name())
              << ", \"added\": " << (added ? "true" : "false") << "}\n";
  } else if (!o.quiet) {
    std::cout << printableName(o.file) << ":" << line << ": [" << printableName(o.section) << "] "
              << printableName(o.name) << ": " << (added ? "added" : "replaced") << ", under "
              << key.name() << "\n";
  }
  return kExitOk;
}

}  // namespace

void setupSetCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<SetOptions>();
  auto* cmd = app.add_subcommand(
      "set",
      "encrypt the one line of standard input and set it as NAME in [SECTION] of the INI file "
      "FILE, in place");
  cmd->add_option("FILE", o->file, "the INI file (it must exist; every other byte stays)")
      ->required();
  cmd->add_option("SECTION", o->section, "the section (added at the end when missing)")->required();
  cmd->add_option("NAME", o->name, "the key (added below the section's header when missing)")
      ->required();
  KeyOptionsExtras extras;
  extras.stdinIsData = true;  // the value
  addKeyOptions(cmd, o->keys, {{"--key", KeyUse::kEncrypt, "dynamic"}}, extras);
  addAllowDefaultKeyOption(cmd, o->allowDefaultKey);
  cmd->add_flag("--json", o->json, "one JSON object on standard output instead of the line");
  addLockWaitOption(cmd);
  addQuietOption(cmd, o->quiet);
  cmd->footer(
      examplesHelp(
          {{"kestcipher set /etc/app/db.cfg database password --root /opt/app",
            "the value typed twice, encrypted under the dynamic key, set in [database]"},
           {"printf '%s\\n' \"$PW\" | kestcipher set /etc/app/db.cfg database password --json",
            "from standard input, the result as JSON"}}) +
      "\n\n" +
      commandExitHelp(
          {{kExitOk, "the value is set in FILE"},
           {kExitFailure,
            "refused or failed, named on standard error (no value, more than one line, FILE "
            "missing, "
            "a link, not a regular file, the installation's own, changed meanwhile); FILE is left "
            "as "
            "it was unless the line says so"},
           {kExitUsage,
            "the command line is wrong (one line names the option), or no installation root is "
            "given"}}));
  cmd->callback([o, &status] { status = finishReport(runSet(*o)); });
}

}  // namespace kestcipher
