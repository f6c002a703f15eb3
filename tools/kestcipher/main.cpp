// SPDX-License-Identifier: Apache-2.0
// kestcipher: writes, checks and uses the files of a KestCipher installation, on the library's
// public API. The command line is parsed by CLI11; each command adds itself (commands.h)
// and main only assembles them. Secrets are never taken from the command line: passphrases come
// from a file, standard input or the terminal.
//
// Single-threaded. Wipes: see the commands. Core dumps are off for the whole run (hardening.h).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>

#include "cli/cli_options.h"
#include "cli/hardening.h"
#include "cli/help_format.h"
#include "cli/usage.h"
#include "cli/version.h"
#include "commands/commands.h"
#include "common/printable.h"
#include "common/tool_error.h"
#include "io/output.h"

using namespace kestcipher;

namespace {

// Help and version go to standard output like any report: exit 1 when they did not reach it.
int finishInformation(int status) {
  try {
    finishStandardOutput();
  } catch (const OutputClosed&) {
    return kExitClosedPipe;
  } catch (const ToolError& e) {
    std::cerr << "kestcipher: " << printableLine(e.what()) << "\n";
    return kExitFailure;
  }
  return status;
}

// kestcipher help [COMMAND]: the same text as `kestcipher [COMMAND] --help`. Added last, so that it
// lists every command.
void setupHelpCommand(CLI::App& app, int& status) {
  auto topic = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand("help", "print the help of COMMAND, or of kestcipher");
  cmd->add_option("COMMAND", *topic, "the command whose help to print");
  cmd->footer(examplesHelp({{"kestcipher help", "the commands and the exit statuses of all"},
                            {"kestcipher help recrypt",
                             "recrypt's options, the same as "
                             "kestcipher recrypt --help"}}) +
              "\n\n" +
              commandExitHelp({{kExitOk, "the help was printed"},
                               {kExitUsage, "COMMAND is not a command (the closest one named)"}}));
  cmd->callback([&app, topic, &status] {
    // The formatter itself: App::help would give the help of the command running, this one.
    const CLI::App* target = &app;
    std::string usage = "kestcipher";
    if (!topic->empty()) {
      target = nullptr;
      for (const CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_name() == *topic) target = sub;
      }
      if (target == nullptr) {
        const std::string t = describeUnknownCommand(app, *topic);
        throw UsageError(t.substr(0, t.rfind(" (see ")));
      }
      usage += " " + *topic;
    }
    std::cout << target->get_formatter()->make_help(target, usage, CLI::AppFormatMode::Normal);
    status = finishReport(kExitOk);
  });
}

int runTool(int argc, char** argv) {
  // Before anything is read: no core dump can hold a secret, a closed pipe is reported.
  if (!hardenProcess()) {
    std::cerr << "kestcipher: cannot disable core dumps\n";
    return kExitFailure;
  }
  CLI::App app{
      "kestcipher: writes, checks and uses the files of a KestCipher installation.\n"
      "Secrets are never given on the command line.",
      "kestcipher"};
  // Set before the commands are added: each command takes the formatter and help flag it finds.
  app.formatter(std::make_shared<HelpFormatter>(helpWidth()));
  app.set_help_flag("-h,--help", "print this help and exit");
  app.footer(exitStatusHelp());
  app.set_version_flag("-V,--version", versionText,
                       "print the version, the library, OpenSSL, the kind of default key and its "
                       "key check value");
  app.require_subcommand(1);
  int status = kExitOk;
  setupInitCommand(app, status);
  setupCheckCommand(app, status);
  setupEncryptCommand(app, status);
  setupDecryptCommand(app, status);
  setupRecryptCommand(app, status);
  setupRekeyCommand(app, status);
  setupPubkeyCommand(app, status);
  setupAuditCommand(app, status);
  setupSetCommand(app, status);
  setupEditCommand(app, status);
  setupHelpCommand(app, status);

  if (argc >= 2 && argv[1][0] != '-') {
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == argv[1];
    if (!known) {
      std::cerr << "kestcipher: " << describeUnknownCommand(app, argv[1]) << "\n";
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return finishInformation(app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    return finishInformation(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what();
    return finishInformation(kExitOk);
  } catch (const CLI::ParseError& e) {
    std::cerr << "kestcipher: " << describeParseError(app, e) << "\n";
    return kExitUsage;
  } catch (const UsageError& e) {
    std::cerr << "kestcipher: " << describeUsageError(app, e) << "\n";
    return kExitUsage;
  } catch (const OutputClosed&) {
    return kExitClosedPipe;
  } catch (const ToolError& e) {
    std::cerr << "kestcipher: " << printableLine(e.what()) << "\n";
    return kExitFailure;
  } catch (const std::exception& e) {
    std::cerr << "kestcipher: " << printableLine(e.what()) << "\n";
    return kExitFailure;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // What runTool lets through (std::bad_alloc while setting up the command line) is a failure,
  // not a crash.
  try {
    return runTool(argc, argv);
  } catch (...) {
    (void)std::fputs("kestcipher: out of memory or internal error\n", stderr);
    return kExitFailure;
  }
}
