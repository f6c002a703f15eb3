// The commands of the kestcipher tool and their exit statuses. Each returns the process exit
// status or throws ToolError for a refusal (status kExitFailure). Single-threaded; what each
// command wipes is said in its source file.
#ifndef KESTCIPHER_COMMANDS_H
#define KESTCIPHER_COMMANDS_H

#include <string>

namespace kestcipher {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;      // a refusal or a failure; one line on standard error
constexpr int kExitUsage = 2;        // the command line is wrong
constexpr int kExitDefaultKey = 3;   // check: loads, but the dynamic key is the default key
constexpr int kExitInterrupted = 4;  // check: a rekey was interrupted; run rekey again

struct SecretInput {
  std::string file;        // --passphrase-file
  bool fromStdin = false;  // --passphrase-stdin
};

struct InitOptions {
  std::string root;
  int bits = 3072;
  SecretInput passphrase;
  bool force = false;
};

struct ValueOptions {
  std::string root;  // --root, defaults to KEST_ROOT
  std::string key = "default";
  std::string toKey;  // recrypt only
  std::string form = "text";
  std::string passphraseFile;    // --passphrase-file / --from-passphrase-file
  std::string toPassphraseFile;  // --to-passphrase-file
};

struct RekeyOptions {
  std::string root;
  SecretInput passphrase;
};

struct PubkeyOptions {
  std::string root;
  bool der = false;
};

int runInit(const InitOptions& o);
int runCheck(const std::string& root);
int runEncrypt(const ValueOptions& o);
int runDecrypt(const ValueOptions& o);
int runRecrypt(const ValueOptions& o);
int runRekey(const RekeyOptions& o);
int runPubkey(const PubkeyOptions& o);

// KEST_ROOT, or "" when unset.
std::string rootFromEnvironment();

}  // namespace kestcipher

#endif  // KESTCIPHER_COMMANDS_H
