// SPDX-License-Identifier: Apache-2.0
// The commands of the kestcipher tool. Each setup function adds one subcommand to the
// application: its options live beside its callback in the command's source file, and the
// callback stores the process exit status in `status` or throws ToolError for a refusal
// (status kExitFailure). Single-threaded; what each command wipes is said in its source file.
#ifndef KESTCIPHER_COMMANDS_H
#define KESTCIPHER_COMMANDS_H

#include <CLI/CLI.hpp>
#include <string>

#include "cli/exit_status.h"

namespace kestcipher {

void setupInitCommand(CLI::App& app, int& status);
void setupCheckCommand(CLI::App& app, int& status);
void setupEncryptCommand(CLI::App& app, int& status);
void setupDecryptCommand(CLI::App& app, int& status);
void setupRecryptCommand(CLI::App& app, int& status);
void setupRekeyCommand(CLI::App& app, int& status);
void setupPubkeyCommand(CLI::App& app, int& status);
void setupAuditCommand(CLI::App& app, int& status);
void setupSetCommand(CLI::App& app, int& status);
void setupEditCommand(CLI::App& app, int& status);

}  // namespace kestcipher

#endif  // KESTCIPHER_COMMANDS_H
