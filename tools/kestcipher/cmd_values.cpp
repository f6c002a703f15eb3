// kestcipher encrypt, decrypt, recrypt and pubkey: values one per line between standard input
// and standard output, under the default key, the installation's dynamic key, a passphrase, or
// the key a kept crypto.cfg gives; and the installation's public key.
//
// Single-threaded. Wipes: each input line, each plaintext and every passphrase after use
// (what the stream buffers of standard input and output hold is theirs).
#include <KestCipher.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "cli_options.h"
#include "commands.h"
#include "installation.h"
#include "support.h"

namespace kestcipher {

namespace {

// Carries one parsed command line of encrypt, decrypt or recrypt into its run function. There the
// root is settled first, then the form, then the key or keys, all before a line of input is read.
// Each line then passes through decryptValue, encryptValue or both, and a refusal leaves as a
// ToolError. recrypt keeps its --from key in `key` and its --from-passphrase-file in
// `passphraseFile`, so those two fields describe the source side there.
struct ValueOptions {
  std::string root;  // --root, defaults to KEST_ROOT
  std::string key = "default";
  std::string toKey;  // recrypt only
  std::string form = "text";
  std::string passphraseFile;    // --passphrase-file / --from-passphrase-file
  std::string toPassphraseFile;  // --to-passphrase-file
};

struct PubkeyOptions {
  std::string root;
  bool der = false;
};

// The key a value command works under.
class ValueKey {
 public:
  // kReading covers a typed or filed passphrase as well as a crypto.cfg named by path: in those
  // cases the key is held in reading_ rather than looked up by the library.
  enum class Kind { kDefault, kDynamic, kReading };

  // keyName: default | dynamic | passphrase | previous | config:PATH. option names the argument
  // in refusals; passFile is the file of a passphrase (else the terminal).
  static ValueKey resolve(const std::string& keyName, const std::string& option,
                          const std::string& root, const std::string& passFile,
                          const std::string& passFileOption) {
    ValueKey k;
    if (keyName == "default") {
      k.kind_ = Kind::kDefault;
    } else if (keyName == "dynamic") {
      k.kind_ = Kind::kDynamic;
      // This reading serves only the warning. encryptEx and decryptEx without a passphrase
      // argument use the library's own dynamic key, so reading_ stays unset for kDynamic.
      const KeyReading r = readInstallationKey(root);
      if (r.source != KeySource::kDerived) {
        std::cerr << "kestcipher: warning: the dynamic key is the default key: " << r.detail
                  << "\n";
      }
    } else if (keyName == "passphrase") {
      k.kind_ = Kind::kReading;
      // Marking the passphrase as kDerived matters: encryptVector and decryptVector use
      // reading_.passphrase only for that source and otherwise take the default-key call.
      k.reading_.source = KeySource::kDerived;
      k.reading_.passphrase =
          passFile.empty()
              ? readSecretTerminal("Passphrase (" + option + "): ", "passphrase", passFileOption)
              : readSecretFile(passFile, "passphrase");
    } else if (keyName == "previous" || keyName.rfind("config:", 0) == 0) {
      // substr(7) drops the prefix "config:", which is seven characters long, so config:/a/b reads
      // /a/b.
      const std::string path =
          keyName == "previous" ? Layout(root).previousCryptoCfg() : keyName.substr(7);
      if (keyName == "previous" && root.empty()) {
        throw ToolError(option + " previous: no installation root (give --root or KEST_ROOT)");
      }
      k.kind_ = Kind::kReading;
      k.reading_ = readKeySource(path);
      // A named file that is missing or unreadable is refused, unlike under `dynamic`, where a
      // fallback only warns. A file that was read but gives no derived key passes with a warning,
      // and the values are then handled under the default key.
      if (k.reading_.source == KeySource::kMissing || k.reading_.source == KeySource::kUnreadable) {
        throw ToolError(option + " " + keyName + ": " + k.reading_.detail);
      }
      if (k.reading_.source != KeySource::kDerived) {
        std::cerr << "kestcipher: warning: " << option << " " << keyName
                  << " is the default key: " << k.reading_.detail << "\n";
      }
    } else {
      throw ToolError(option + " " + keyName +
                      ": not a key (default, dynamic, passphrase, previous or config:FILE)");
    }
    return k;
  }

  std::string encryptText(const std::string& p) const {
    switch (kind_) {
      case Kind::kDefault: return KestAESCipher::encrypt(p);
      case Kind::kDynamic: return KestAESCipher::encryptEx(p);
      case Kind::kReading: return encryptUnder(reading_, p);
    }
    return {};
  }
  // A reading that is not kDerived shares the last branch with kDefault. decryptVector must choose
  // its branches in the same way, or vectors written here would not decrypt under the same key
  // name.
  std::vector<char> encryptVector(const std::string& p) const {
    std::vector<char> v;
    if (kind_ == Kind::kDynamic) {
      KestAESCipher::encryptEx(p, v);
    } else if (kind_ == Kind::kReading && reading_.source == KeySource::kDerived) {
      KestAESCipher::encryptEx(p, v, reading_.passphrase.str(), 0);
    } else {
      KestAESCipher::encrypt(p, v);
    }
    return v;
  }
  std::string decryptText(const std::string& c) const {
    switch (kind_) {
      case Kind::kDefault: return KestAESCipher::decrypt(c);
      case Kind::kDynamic: return KestAESCipher::decryptEx(c);
      case Kind::kReading: return decryptUnder(reading_, c);
    }
    return {};
  }
  std::string decryptVector(const std::vector<char>& v) const {
    if (kind_ == Kind::kDynamic) return KestAESCipher::decryptEx(v);
    if (kind_ == Kind::kReading && reading_.source == KeySource::kDerived) {
      return KestAESCipher::decryptEx(v, reading_.passphrase.str(), 0);
    }
    return KestAESCipher::decrypt(v);
  }

 private:
  Kind kind_ = Kind::kDefault;
  KeyReading reading_;
};

enum class Form { kText, kVectorHex };

// The --form option accepts the same two words through its IsMember check, so a new form has to be
// added in both places.
Form parseForm(const std::string& form) {
  if (form == "text") return Form::kText;
  if (form == "vector-hex") return Form::kVectorHex;
  throw ToolError("--form " + form + ": not a form (text or vector-hex)");
}

std::string lineRef(std::size_t n) {
  return "standard input, line " + std::to_string(n);
}

// Strips blanks, tabs and carriage returns at both ends, so a value from a file with CRLF line
// ends still parses. For " ab\r", b is 1 and the last kept index is 2, giving a length of 2.
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::string encryptValue(const ValueKey& key, Form form, const std::string& plaintext,
                         std::size_t n) {
  // An empty line stays an empty line, which keeps output lines matched to input lines. Plaintext
  // is not trimmed: surrounding blanks and a trailing carriage return are encrypted as part of the
  // value.
  if (plaintext.empty()) return "";
  if (form == Form::kText) {
    std::string c = key.encryptText(plaintext);
    if (c.empty()) throw ToolError(lineRef(n) + ": encryption failed");
    return c;
  }
  // The vector form has no marker in its output, so the reader has to be told the form with --form
  // vector-hex.
  const std::vector<char> v = key.encryptVector(plaintext);
  if (v.empty()) throw ToolError(lineRef(n) + ": encryption failed");
  return toHex(reinterpret_cast<const unsigned char*>(v.data()), v.size());
}

std::string decryptValue(const ValueKey& key, Form form, const std::string& input, std::size_t n) {
  const std::string value = trimmed(input);
  if (value.empty()) return "";
  std::vector<char> v;
  std::string plaintext;
  if (form == Form::kText) {
    // The conversion only validates here: v is not used afterwards, and decryptText receives the
    // trimmed string itself. Checking first lets malformed input be reported apart from a wrong
    // key.
    if (KestAESCipher::convertString2Vct(value, v) != 1) {
      throw ToolError(lineRef(n) +
                      ": not a cipher text (unmarked, or not a multiple of 32 hex digits)");
    }
    plaintext = key.decryptText(value);
  } else {
    // 32 hex digits make 16 bytes and pass, while 34 digits make 17 bytes and are refused.
    if (!fromHex(value, v) || v.empty() || v.size() % 16 != 0) {
      throw ToolError(lineRef(n) + ": not a cipher vector (hex of a multiple of 16 bytes)");
    }
    plaintext = key.decryptVector(v);
  }
  // A line break inside one plaintext would produce two output lines and shift every later one.
  // The wipe is set up before the throw because the caller never receives this string; on a normal
  // return the caller wipes it.
  if (plaintext.find('\n') != std::string::npos) {
    WipeOnExit wipe(plaintext);
    throw ToolError(lineRef(n) +
                    ": the plaintext holds a line break and cannot be written one "
                    "per line (or the key is wrong)");
  }
  return plaintext;
}

std::string rootOrEnvironment(const std::string& root) {
  return root.empty() ? rootFromEnvironment() : root;
}

// Reads standard input line by line and writes one output line for each: what `transform`
// returns for the line and its number. Every line read is wiped when the loop ends.
template <typename Transform>
int forEachInputLine(Transform transform) {
  // `line` is declared before its wiper, so the wiper is destroyed first and still acts on a live
  // string, also when transform throws. The same order holds for `out` below.
  std::string line;
  WipeOnExit wipeLine(line);
  for (std::size_t n = 1; std::getline(std::cin, line); ++n) {
    std::string out = transform(line, n);
    WipeOnExit wipeOut(out);
    std::cout << out << '\n';
    std::cout.flush();
  }
  return kExitOk;
}

}  // namespace

std::string rootFromEnvironment() {
  // getenv returns null for an unset variable, and a std::string must not be built from null. A
  // variable set to nothing gives the same "" as an unset one.
  const char* v = std::getenv("KEST_ROOT");
  return v == nullptr ? "" : v;
}

namespace {

// encrypt and decrypt: one key, one value per line.
template <typename Transform>
int runWithOneKey(const ValueOptions& o, Transform transform) {
  const std::string root = rootOrEnvironment(o.root);
  useRoot(root);
  // Parsed before the key is resolved, so a bad form is refused before anyone is asked for a
  // passphrase.
  const Form form = parseForm(o.form);
  const ValueKey key =
      ValueKey::resolve(o.key, "--key", root, o.passphraseFile, "--passphrase-file");
  return forEachInputLine(
      [&](const std::string& line, std::size_t n) { return transform(key, form, line, n); });
}

int runEncrypt(const ValueOptions& o) {
  return runWithOneKey(o, encryptValue);
}

int runDecrypt(const ValueOptions& o) {
  return runWithOneKey(o, decryptValue);
}

int runRecrypt(const ValueOptions& o) {
  const std::string root = rootOrEnvironment(o.root);
  useRoot(root);
  const Form form = parseForm(o.form);
  // Both keys are resolved before the first line is read, so an unusable --to is refused with
  // nothing written. When both passphrases come from the terminal, the one for --from is asked
  // first.
  const ValueKey from =
      ValueKey::resolve(o.key, "--from", root, o.passphraseFile, "--from-passphrase-file");
  const ValueKey to =
      ValueKey::resolve(o.toKey, "--to", root, o.toPassphraseFile, "--to-passphrase-file");
  return forEachInputLine([&](const std::string& line, std::size_t n) {
    // Blank lines must leave here: decryptValue returns "" for them, which the check below would
    // take for a failed decryption.
    if (trimmed(line).empty()) return std::string();
    std::string plaintext = decryptValue(from, form, line, n);
    WipeOnExit wipe(plaintext);
    // Without this refusal encryptValue would turn the empty plaintext into an empty line, and the
    // value would be lost without notice.
    if (plaintext.empty()) {
      throw ToolError(lineRef(n) + ": decrypts to an empty value under --from " + o.key);
    }
    return encryptValue(to, form, plaintext, n);
  });
}

int runPubkey(const PubkeyOptions& o) {
  const std::string root = rootOrEnvironment(o.root);
  // DER is binary, so it is kept off a terminal, and this is settled before the key is loaded.
  if (o.der && ::isatty(STDOUT_FILENO)) {
    throw ToolError("--der: standard output is a terminal; redirect it to a file");
  }
  useRoot(root);
  char* der = nullptr;
  int len = 0;
  const int rc = KestRSACipher::getRSAPublicKey(&der, len);
  if (rc != 0) {
    throw ToolError((root.empty() ? std::string("KEST_ROOT") : root) +
                    ": the RSA key does not load: code " + std::to_string(rc) + " (" +
                    rsaCodeMeaning(rc) + ")");
  }
  // The copy lets the library's buffer be released at once, so the later throws and returns need
  // not free it.
  const std::string bytes(der, static_cast<std::size_t>(len));
  KestRSACipher::freeRSAPublicKey(der);
  if (o.der) {
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return kExitOk;
  }
  // d2i_PUBKEY advances the pointer it is given, hence a separate p; `bytes` must outlive the
  // call.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes.size())), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    throw ToolError("the library's public key cannot be written as PEM");
  }
  char* data = nullptr;
  // The call yields a pointer into the BIO's own memory, not a copy, so it must be written out
  // while `bio` is alive.
  const long n = BIO_get_mem_data(bio.get(), &data);
  std::cout.write(data, n);
  return kExitOk;
}

void addValueOptions(CLI::App* cmd, ValueOptions& o) {
  cmd->add_option("--root", o.root, "installation root for the dynamic key (default: KEST_ROOT)");
  cmd->add_option("--form", o.form,
                  "text: marked cipher text; vector-hex: the cipher vector as lower-case hex")
      ->check(CLI::IsMember({"text", "vector-hex"}))
      ->capture_default_str();
}

// encrypt and decrypt take the same options: one key and the value form.
void setupOneKeyCommand(CLI::App& app, int& status, const char* name, const char* description,
                        int (*run)(const ValueOptions&)) {
  // Parsing happens after this function has returned, and the options write into *o by reference.
  // The callback's copy of the shared_ptr keeps it alive until then; `status` is held by reference
  // and must outlive parsing too.
  auto o = std::make_shared<ValueOptions>();
  auto* cmd = app.add_subcommand(name, description);
  cmd->add_option("--key", o->key, kKeyNamesHelp)->capture_default_str();
  cmd->add_option("--passphrase-file", o->passphraseFile,
                  "passphrase for --key passphrase (default: asked on the terminal)");
  addValueOptions(cmd, *o);
  cmd->footer(kExitCodesHelp);
  cmd->callback([o, &status, run] { status = run(*o); });
}

}  // namespace

void setupEncryptCommand(CLI::App& app, int& status) {
  setupOneKeyCommand(app, status, "encrypt",
                     "encrypt the lines of standard input, one cipher value per output line",
                     runEncrypt);
}

void setupDecryptCommand(CLI::App& app, int& status) {
  setupOneKeyCommand(app, status, "decrypt",
                     "decrypt the cipher values of standard input, one plaintext per output line",
                     runDecrypt);
}

void setupRecryptCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<ValueOptions>();
  auto* cmd = app.add_subcommand(
      "recrypt", "re-encrypt the cipher values of standard input from one key to another");
  // Being required, --from always overwrites the "default" that ValueOptions puts in key, so
  // recrypt never assumes a source key.
  cmd->add_option("--from", o->key, kKeyNamesHelp)->required();
  cmd->add_option("--to", o->toKey, kKeyNamesHelp)->required();
  cmd->add_option("--from-passphrase-file", o->passphraseFile,
                  "passphrase for --from passphrase (default: asked on the terminal)");
  cmd->add_option("--to-passphrase-file", o->toPassphraseFile,
                  "passphrase for --to passphrase (default: asked on the terminal)");
  addValueOptions(cmd, *o);
  cmd->footer(kExitCodesHelp);
  cmd->callback([o, &status] { status = runRecrypt(*o); });
}

void setupPubkeyCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<PubkeyOptions>();
  // Only gives --pem somewhere to store its value; runPubkey looks at `der` alone. The callback
  // captures it so that the flag's target still exists during parsing.
  auto pem = std::make_shared<bool>(false);
  auto* cmd =
      app.add_subcommand("pubkey", "write the installation's RSA public key to standard output");
  cmd->add_option("ROOT", o->root, "installation root (default: KEST_ROOT)");
  auto* derFlag = cmd->add_flag("--der", o->der, "DER SubjectPublicKeyInfo");
  cmd->add_flag("--pem", *pem, "PEM (the default)")->excludes(derFlag);
  cmd->footer(kExitCodesHelp);
  cmd->callback([o, pem, &status] { status = runPubkey(*o); });
}

}  // namespace kestcipher
