// SPDX-License-Identifier: Apache-2.0
// kestcipher pubkey: the RSA public key the library loads for an installation, as PEM or DER
// SubjectPublicKeyInfo, on standard output or in --output FILE.
//
// Single-threaded. Wipes nothing: the public key is not a secret.
#include <KestCipher.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <memory>

#include "cli/cli_options.h"
#include "cli/help_format.h"
#include "commands/commands.h"
#include "common/printable.h"
#include "common/tool_error.h"
#include "installation/journal.h"
#include "installation/load_check.h"
#include "io/output.h"
#include "layout/install_dirs.h"

namespace kestcipher {

namespace {

struct PubkeyOptions {
  RootChoice root;
  OutputTarget output;
  bool der = false;
};

// The DER public key the library loads for root, in a child under a deadline and, for root, as
// the installation's owner: root's own process never loads a tree another user can write. The
// walk first refuses a link at ROOT or in its directories.
std::string loadedPublicKey(const std::string& root) {
  const InstallDirs dirs = openInstallDirs(root);
  const Identity owner = installationOwner(dirs);
  std::string der;
  const std::string problem = loadPublicKey(root, &owner, der);
  if (!problem.empty()) {
    throw ToolError((root.empty() ? std::string("KEST_ROOT") : printableName(root)) + ": " +
                    problem);
  }
  return der;
}

std::string asPem(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    throw ToolError("the library's public key cannot be written as PEM");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

int runPubkey(const PubkeyOptions& o) {
  const std::string root = requiredRoot(o.root);
  const bool toStdout = o.output.path.empty() || o.output.path == "-";
  if (o.der && toStdout && ::isatty(STDOUT_FILENO) != 0) {
    throw ToolError("--der: standard output is a terminal; redirect it or give --output");
  }
  const std::string der = loadedPublicKey(root);
  ValueOutput out(o.output);
  out.append(o.der ? der : asPem(der));
  out.commit();
  return kExitOk;
}

}  // namespace

void setupPubkeyCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<PubkeyOptions>();
  auto pem = std::make_shared<bool>(false);
  auto* cmd =
      app.add_subcommand("pubkey", "write the installation's RSA public key to standard output");
  addRootOptions(cmd, o->root, "installation root (default: KEST_ROOT)");
  auto* derFlag = cmd->add_flag("--der", o->der, "DER SubjectPublicKeyInfo");
  cmd->add_flag("--pem", *pem, "PEM (the default)")->excludes(derFlag);
  addOutputOption(cmd, o->output);
  cmd->footer(
      examplesHelp({{"kestcipher pubkey /opt/app", "the RSA public key, PEM"},
                    {"kestcipher pubkey /opt/app --der -o app.der", "DER, into app.der"}}) +
      "\n\n" +
      commandExitHelp(
          {{kExitOk, "the public key was written"},
           {kExitFailure, "the key does not load, or the output cannot be written (named)"},
           {kExitUsage,
            "the command line is wrong (one line names the option), or no installation root is "
            "given"}}));
  cmd->callback([o, pem, &status] { status = runPubkey(*o); });
}

}  // namespace kestcipher
