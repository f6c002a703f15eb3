// The installation as the library sees it, for the kestcipher tool. Single-threaded; the load
// check forks a child so that the library's once-per-process state starts fresh. Wipes the
// passphrases it decrypts and the PEM buffer of a new key.
#include "installation.h"

#include <KestCipher.h>
#include <KestIniReader.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rsa_result_codes.h"

namespace kestcipher {

namespace {

constexpr char kDefaultWord[] = "default";
constexpr std::size_t kPemLimit = 4096;  // the library reads no more of rsakey.pem

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Releases an array the RSA class handed out.
struct RsaArray {
  char* p = nullptr;
  ~RsaArray() {
    if (p != nullptr) KestRSACipher::freeRSAPlainText(p);
  }
};

std::string checkLoadsHere(const std::string& root, const std::vector<unsigned char>& spki) {
  useRoot(root);
  const KeyReading key = readInstallationKey(root);
  const std::string probe = "kestcipher load check";
  if (KestAESCipher::encryptEx(probe) != encryptUnder(key, probe)) {
    return "the library's dynamic key is not the one " + Layout(root).cryptoCfg() + " gives";
  }
  RsaArray der;
  int derLen = 0;
  const int rc = KestRSACipher::getRSAPublicKey(&der.p, derLen);
  if (rc != 0) {
    return "the RSA key does not load: code " + std::to_string(rc) + " (" + rsaCodeMeaning(rc) +
           ")";
  }
  if (!spki.empty() && (static_cast<std::size_t>(derLen) != spki.size() ||
                        std::memcmp(der.p, spki.data(), spki.size()) != 0)) {
    return "the RSA public key the library loads is not the new key";
  }
  RsaArray wrapped, unwrapped;
  int wrappedLen = 0, unwrappedLen = 0;
  int code = KestRSACipher::encryptWithRSAPubKey(probe.data(), static_cast<int>(probe.size()),
                                                 &wrapped.p, wrappedLen);
  if (code == 0) {
    code =
        KestRSACipher::decryptWithRSAPrivateKey(wrapped.p, wrappedLen, &unwrapped.p, unwrappedLen);
  }
  if (code != 0 || std::string(unwrapped.p, static_cast<std::size_t>(unwrappedLen)) != probe) {
    return "the RSA key pair fails an encryption round trip (code " + std::to_string(code) + ")";
  }
  return "";
}

}  // namespace

KeyReading readKeySource(const std::string& path, bool haveRoot) {
  KeyReading r;
  if (!haveRoot) {
    r.source = KeySource::kNoRoot;
    r.detail = "no installation root (KEST_ROOT is empty or unset)";
    return r;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    r.source = missing ? KeySource::kMissing : KeySource::kUnreadable;
    r.detail = path + (missing ? ": missing" : ": unreadable: " + lastError());
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.source = KeySource::kUnreadable;
    r.detail = path + ": unreadable: not a regular file";
    return r;
  }
  KestIniReader reader(path);
  const int status = reader.initialize(false);
  if (status != 0) {
    r.source = status == 2 ? KeySource::kUnparsable : KeySource::kUnreadable;
    r.detail = path + (status == 2 ? ": cannot be parsed as an INI file"
                                   : ": unreadable: cannot be opened or read");
    return r;
  }
  std::string encrypted = reader.getParamValue("[Crypto]", "cryptopassphrase_encrypted");
  if (encrypted.empty()) {
    r.passphrase.assign(reader.getParamValue("[Crypto]", "cryptopassphrase"));
    if (r.passphrase.empty()) {
      r.source = KeySource::kEmpty;
      r.detail =
          path + ": [Crypto] has no value for cryptopassphrase_encrypted or cryptopassphrase";
      return r;
    }
  } else {
    r.fromEncrypted = true;
    r.passphrase.assign(KestAESCipher::decrypt(encrypted));
    if (r.passphrase.empty()) {
      r.source = KeySource::kInvalidCipherText;
      r.detail =
          path + ": cryptopassphrase_encrypted is not a cipher text under this build's default key";
      return r;
    }
  }
  if (r.passphrase.str() == kDefaultWord) {
    r.passphrase.wipe();
    r.source = KeySource::kDefaultWord;
    r.detail = path + ": the passphrase is \"default\", which selects the default key";
    return r;
  }
  r.source = KeySource::kDerived;
  r.detail =
      std::string("derived from ") +
      (r.fromEncrypted ? "cryptopassphrase_encrypted" : "cryptopassphrase (stored in clear)") +
      " in " + path;
  return r;
}

KeyReading readInstallationKey(const std::string& root) {
  return readKeySource(Layout(root).cryptoCfg(), !root.empty());
}

std::string rsaCodeMeaning(int code) {
  const char* meaning = kest::rsaResultMeaning(code);
  return meaning != nullptr ? meaning : "unknown code";
}

std::string encryptUnder(const KeyReading& key, const std::string& plaintext) {
  if (key.source == KeySource::kDerived) {
    return KestAESCipher::encryptEx(plaintext, key.passphrase.str(), 0);
  }
  return KestAESCipher::encrypt(plaintext);
}

std::string decryptUnder(const KeyReading& key, const std::string& cipherText) {
  if (key.source == KeySource::kDerived) {
    return KestAESCipher::decryptEx(cipherText, key.passphrase.str(), 0);
  }
  return KestAESCipher::decrypt(cipherText);
}

NewRsaKey generateRsaKey(int bits, const std::string& password) {
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) throw ToolError("--bits " + std::to_string(bits) + ": RSA key generation failed");
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(
                  bio.get(), key.get(), EVP_aes_256_cbc(), const_cast<char*>(password.data()),
                  static_cast<int>(password.size()), nullptr, nullptr) != 1) {
    throw ToolError("--bits " + std::to_string(bits) + ": cannot write the encrypted key");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  NewRsaKey out;
  out.pem.assign(std::string(data, static_cast<std::size_t>(n)));
  if (out.pem.str().size() > kPemLimit) {
    throw ToolError("--bits " + std::to_string(bits) + ": the encrypted key is longer than the " +
                    std::to_string(kPemLimit) + " bytes the library reads");
  }
  unsigned char* der = nullptr;
  const int derLen = i2d_PUBKEY(key.get(), &der);
  if (derLen <= 0) throw ToolError("cannot encode the new public key");
  out.spkiDer.assign(der, der + derLen);
  OPENSSL_free(der);
  return out;
}

std::string verifyLoads(const std::string& root, const std::vector<unsigned char>& expectedSpki) {
  int fds[2];
  if (::pipe(fds) != 0) throw ToolError("cannot check the installation: " + lastError());
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw ToolError("cannot check the installation: " + lastError());
  if (pid == 0) {
    ::close(fds[0]);
    std::string problem;
    try {
      problem = checkLoadsHere(root, expectedSpki);
    } catch (const std::exception& e) {
      problem = e.what();
    }
    (void)!::write(fds[1], problem.data(), problem.size());
    ::_exit(problem.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string problem;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) problem.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return "the load check ended abnormally";
  if (WEXITSTATUS(status) != 0 && problem.empty()) return "the load check failed";
  return problem;
}

void useRoot(const std::string& root) {
  ::setenv("KEST_ROOT", root.c_str(), 1);
  KestAESCipher::setCryptoBoolean(false);
}

KeyFacts describePublicKey(const std::vector<unsigned char>& spkiDer) {
  KeyFacts facts;
  const unsigned char* p = spkiDer.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())));
  if (!key) return facts;
  facts.bits = EVP_PKEY_get_bits(key.get());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(spkiDer.data(), spkiDer.size(), digest, &len, EVP_sha256(), nullptr) == 1) {
    facts.fingerprint = "SHA256";
    for (unsigned int i = 0; i < len; ++i) {
      facts.fingerprint += ':';
      facts.fingerprint += toHex(&digest[i], 1);
    }
  }
  return facts;
}

}  // namespace kestcipher
