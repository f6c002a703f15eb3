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

#include "cli/hardening.h"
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
  } catch (const ToolError& e) {
    std::cerr << "kestcipher: " << printableLine(e.what()) << "\n";
    return kExitFailure;
  }
  return status;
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
