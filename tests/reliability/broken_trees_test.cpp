// SPDX-License-Identifier: Apache-2.0
// Broken installation trees: for each tree, the dynamic key the AES methods end up with and the
// code of the RSA load, through the shipped libKestCipher.so. Every tree starts sound
// (crypto.cfg with the installation passphrase, rsakey.cfg with the PEM password under the
// dynamic key, the encrypted PEM) and is then broken in one way. Each tree runs in a fresh
// process, since both keys load once per process; trees that need an unreadable file drop
// root in that process (root reads files whatever their mode). A FIFO, a device or a sparse file
// in place of a file fails at once, and no fork of the host waits for it.
#include <KestCipher.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_keys.h"
#include "support/files.h"
#include "support/fresh_process.h"
#include "support/installation.h"
#include "support/rsa_fixture.h"

using kest_test::slurp;
using kest_test::TempInstallation;

namespace {

const std::string kProbe = "probe of the dynamic key";
constexpr std::size_t kTenMiB = 10u << 20;

enum class DynamicKey { kInstallation, kDefault, kTruncatedPassphrase };

struct BrokenTree {
  const char* name;
  // Breaks the sound tree; runs in the fresh process, before any library call.
  std::function<void(const TempInstallation&)> breakIt;
  DynamicKey dynamicKey;
  int rsaCode;
  bool unprivileged;  // run as an ordinary user, so that file modes apply
};

// Names the tree in test output (instead of the bytes of the struct).
void PrintTo(const BrokenTree& tree, std::ostream* os) {
  *os << tree.name;
}

std::string bioText(const std::function<void(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Other forms of key files, made once in the parent process.
struct OtherKeys {
  std::string ecPem, pssPem, unencryptedPem, traditionalPem, derPkcs8;
};

const OtherKeys& otherKeys() {
  static const OtherKeys k = [] {
    const auto& m = kest_test::rsa2048();
    char* pass = const_cast<char*>(m.password.c_str());
    const int passLen = static_cast<int>(m.password.size());
    OtherKeys o;
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    o.ecPem = kest_test::pemOf(ec, EVP_aes_256_cbc(), m.password);
    EVP_PKEY_free(ec);
    // EVP_PKEY_Q_keygen takes a size only for "RSA"; an RSA-PSS key needs the long way.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
    EVP_PKEY* pss = nullptr;
    if (EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) == 1) {
      EVP_PKEY_generate(ctx, &pss);
    }
    EVP_PKEY_CTX_free(ctx);
    o.pssPem = kest_test::pemOf(pss, EVP_aes_256_cbc(), m.password);
    EVP_PKEY_free(pss);
    o.unencryptedPem = kest_test::pemOf(m.key, nullptr, "");
    o.traditionalPem = bioText([&](BIO* b) {
      PEM_write_bio_PrivateKey_traditional(b, m.key, EVP_aes_128_cbc(),
                                           reinterpret_cast<unsigned char*>(pass), passLen, nullptr,
                                           nullptr);
    });
    o.derPkcs8 = bioText([&](BIO* b) {
      i2d_PKCS8PrivateKey_bio(b, m.key, EVP_aes_256_cbc(), pass, passLen, nullptr, nullptr);
    });
    return o;
  }();
  return k;
}

// Each of the other key forms is really made: an empty one would pass as "not decodable".
TEST(OtherKeyForms, AreMade) {
  const OtherKeys& k = otherKeys();
  for (const std::string* pem : {&k.ecPem, &k.pssPem}) {
    EXPECT_NE(pem->find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos) << *pem;
  }
  EXPECT_NE(k.unencryptedPem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(k.traditionalPem.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  EXPECT_FALSE(k.derPkcs8.empty());
}

std::string binaryJunk(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// Comment lines up to 10 MiB, then the file's own content.
std::string tenMiBBefore(const std::string& content) {
  std::string s;
  s.reserve(kTenMiB + content.size());
  const std::string line = "; " + std::string(1021, 'c') + "\n";
  while (s.size() + line.size() <= kTenMiB) s += line;
  return s + content;
}

void symlinkLoop(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::create_symlink(path + ".loop", path);
  std::filesystem::create_symlink(path, path + ".loop");
}

void replaceWithDirectory(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
}

void replaceWithFifo(const std::string& path) {
  std::filesystem::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}

// A link to /dev/zero, which reads as an endless run of zero bytes.
void replaceWithDevice(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/dev/zero", path);
}

// The file made 2 GiB long, sparse: its content first, then a hole.
void makeSparseTwoGiB(const std::string& path) {
  ASSERT_EQ(truncate(path.c_str(), off_t{2} << 30), 0) << path;
}

std::string passwordUnderInstallationKey(const std::string& password) {
  return kest_test::underPassphrase(kest_test::kInstallationPassphrase, password);
}

using T = const TempInstallation&;
constexpr auto kInst = DynamicKey::kInstallation;
constexpr auto kDef = DynamicKey::kDefault;

const std::vector<BrokenTree>& trees() {
  static const std::vector<BrokenTree> t = {
      {"Sound", [](T) {}, kInst, 0, false},
      {"NoRoot", [](T) { unsetenv("KEST_ROOT"); }, kDef, 10, false},
      {"EmptyRoot", [](T) { setenv("KEST_ROOT", "", 1); }, kDef, 10, false},
      {"RootDoesNotExist", [](T t) { setenv("KEST_ROOT", (t.root() + "/missing").c_str(), 1); },
       kDef, 1, false},
      {"RelativeRoot",
       [](T t) {
         const std::filesystem::path root(t.root());
         ASSERT_EQ(chdir(root.parent_path().c_str()), 0);
         setenv("KEST_ROOT", root.filename().c_str(), 1);
       },
       kInst, 0, false},
      {"RootWithTrailingSeparator", [](T t) { setenv("KEST_ROOT", (t.root() + "/").c_str(), 1); },
       kInst, 0, false},
      {"EmptyRootDirectory", [](T t) { std::filesystem::remove_all(t.root() + "/etc"); }, kDef, 1,
       false},
      // crypto.cfg broken: the dynamic key falls back to the default key, under which the
      // stored PEM password decrypts to other bytes.
      {"CryptoCfgMissing", [](T t) { std::filesystem::remove(t.cryptoCfg()); }, kDef, 3, false},
      {"CryptoCfgEmpty", [](T t) { t.writeCryptoCfg(""); }, kDef, 3, false},
      {"CryptoCfgBinary", [](T t) { t.writeCryptoCfg(binaryJunk(4096)); }, kDef, 3, false},
      {"CryptoCfgTruncatedInHeader", [](T t) { t.writeCryptoCfg("[Cryp"); }, kDef, 3, false},
      {"CryptoCfgTruncatedInValue",
       [](T t) { t.writeCryptoCfg("[Crypto]\ncryptopassphrase = installation pass"); },
       DynamicKey::kTruncatedPassphrase, 3, false},
      {"CryptoCfgIsADirectory", [](T t) { replaceWithDirectory(t.cryptoCfg()); }, kDef, 3, false},
      {"CryptoCfgUnreadable", [](T t) { chmod(t.cryptoCfg().c_str(), 0); }, kDef, 3, true},
      {"CryptoCfgSymlinkLoop", [](T t) { symlinkLoop(t.cryptoCfg()); }, kDef, 3, false},
      {"CryptoCfgDanglingSymlink",
       [](T t) {
         std::filesystem::remove(t.cryptoCfg());
         std::filesystem::create_symlink(t.root() + "/nowhere", t.cryptoCfg());
       },
       kDef, 3, false},
      {"CryptoCfgIsAFifo", [](T t) { replaceWithFifo(t.cryptoCfg()); }, kDef, 3, false},
      {"CryptoCfgIsADevice", [](T t) { replaceWithDevice(t.cryptoCfg()); }, kDef, 3, false},
      {"CryptoCfgTenMiB", [](T t) { t.writeCryptoCfg(tenMiBBefore(slurp(t.cryptoCfg()))); }, kInst,
       0, false},
      // Larger than the INI file limit: refused as an unreadable file.
      {"CryptoCfgSparseTwoGiB", [](T t) { makeSparseTwoGiB(t.cryptoCfg()); }, kDef, 3, false},
      // rsakey.cfg broken: the dynamic key is sound, the RSA load stops at the configuration.
      {"RsaKeyDirIsAFile",
       [](T t) {
         std::filesystem::remove_all(t.root() + "/etc/ssl/rsakey");
         TempInstallation::writeFile(t.root() + "/etc/ssl/rsakey", "not a directory");
       },
       kInst, 1, false},
      {"RsaCfgMissing", [](T t) { std::filesystem::remove(t.rsaCfg()); }, kInst, 1, false},
      {"RsaCfgEmpty", [](T t) { t.writeRsaCfg(""); }, kInst, 1, false},
      {"RsaCfgBinary", [](T t) { t.writeRsaCfg(binaryJunk(4096)); }, kInst, 1, false},
      {"RsaCfgIsADirectory", [](T t) { replaceWithDirectory(t.rsaCfg()); }, kInst, 1, false},
      {"RsaCfgUnreadable", [](T t) { chmod(t.rsaCfg().c_str(), 0); }, kInst, 1, true},
      {"RsaCfgSymlinkLoop", [](T t) { symlinkLoop(t.rsaCfg()); }, kInst, 1, false},
      {"RsaCfgWithoutPassword", [](T t) { t.writeRsaCfg("[rsakey]\n"); }, kInst, 1, false},
      {"RsaCfgTruncatedInValue", [](T t) { t.writeRsaCfg(slurp(t.rsaCfg()).substr(0, 40)); }, kInst,
       3, false},
      {"RsaCfgIsAFifo", [](T t) { replaceWithFifo(t.rsaCfg()); }, kInst, 1, false},
      {"RsaCfgTenMiB", [](T t) { t.writeRsaCfg(tenMiBBefore(slurp(t.rsaCfg()))); }, kInst, 0,
       false},
      {"RsaCfgSparseTwoGiB", [](T t) { makeSparseTwoGiB(t.rsaCfg()); }, kInst, 1, false},
      {"PasswordDecryptsToWrongText",
       [](T t) {
         t.writeRsaCfg("[rsakey]\nprivateKeyPassword = " +
                       passwordUnderInstallationKey("not the password") + "\n");
       },
       kInst, 3, false},
      {"PasswordInPlainText",
       [](T t) {
         t.writeRsaCfg("[rsakey]\nprivateKeyPassword = " + kest_test::rsa2048().password + "\n");
       },
       kInst, 3, false},
      // rsakey.pem broken.
      {"PemMissing", [](T t) { std::filesystem::remove(t.rsaPem()); }, kInst, 2, false},
      {"PemEmpty", [](T t) { t.writeRsaPem(""); }, kInst, 3, false},
      {"PemIsBinaryDer", [](T t) { t.writeRsaPem(otherKeys().derPkcs8); }, kInst, 3, false},
      {"PemTruncated", [](T t) { t.writeRsaPem(kest_test::rsa2048().pem.substr(0, 900)); }, kInst,
       3, false},
      // Anything but a regular file is refused as a file that cannot be opened.
      {"PemIsADirectory", [](T t) { replaceWithDirectory(t.rsaPem()); }, kInst, 2, false},
      {"PemIsAFifo", [](T t) { replaceWithFifo(t.rsaPem()); }, kInst, 2, false},
      {"PemIsADevice", [](T t) { replaceWithDevice(t.rsaPem()); }, kInst, 2, false},
      {"PemUnreadable", [](T t) { chmod(t.rsaPem().c_str(), 0); }, kInst, 2, true},
      {"PemSymlinkLoop", [](T t) { symlinkLoop(t.rsaPem()); }, kInst, 2, false},
      {"PemOfAnEcKey", [](T t) { t.writeRsaPem(otherKeys().ecPem); }, kInst, 3, false},
      {"PemOfAnRsaPssKey", [](T t) { t.writeRsaPem(otherKeys().pssPem); }, kInst, 3, false},
      {"PemUnencrypted", [](T t) { t.writeRsaPem(otherKeys().unencryptedPem); }, kInst, 3, false},
      {"PemTraditionalEncryptedRsa", [](T t) { t.writeRsaPem(otherKeys().traditionalPem); }, kInst,
       3, false},
      {"PemBlockPast4096Bytes",
       [](T t) { t.writeRsaPem(std::string(4096, '#') + "\n" + kest_test::rsa2048().pem); }, kInst,
       3, false},
      {"PemTenMiBKeyFirst",
       [](T t) { t.writeRsaPem(kest_test::rsa2048().pem + std::string(kTenMiB, '\n')); }, kInst, 0,
       false},
      // Only the first 4096 bytes are read: a sparse tail costs nothing.
      {"PemSparseTwoGiBKeyFirst", [](T t) { makeSparseTwoGiB(t.rsaPem()); }, kInst, 0, false},
  };
  return t;
}

class BrokenTrees : public ::testing::TestWithParam<BrokenTree> {};

// Lets an ordinary user reach the tree, then becomes one (nobody).
void becomeUnprivileged(const TempInstallation& tree) {
  if (geteuid() != 0) return;
  chmod(tree.root().c_str(), 0755);
  ASSERT_EQ(setgid(65534), 0);
  ASSERT_EQ(setuid(65534), 0);
}

TEST_P(BrokenTrees, DynamicKeyAndRsaLoadOutcome) {
  const BrokenTree& c = GetParam();
  const auto& m = kest_test::rsa2048();
  otherKeys();
  TempInstallation tree;  // removed by this process, whoever the child became
  kest_test::RunInFreshProcess([&] {
    kest_test::writeRsaInstallation(tree, m);
    tree.activate();
    c.breakIt(tree);
    if (c.unprivileged) becomeUnprivileged(tree);

    const std::string expected =
        c.dynamicKey == kInst
            ? kest_test::underPassphrase(kest_test::kInstallationPassphrase, kProbe)
        : c.dynamicKey == kDef ? kest_test::underDefaultKey(kProbe)
                               : kest_test::underPassphrase("installation pass", kProbe);
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), expected) << "dynamic key";

    char* der = nullptr;
    int derLen = 0;
    EXPECT_EQ(KestRSACipher::getRSAPublicKey(&der, derLen), c.rsaCode) << "RSA load";
    if (c.rsaCode == 0 && der != nullptr) {
      EXPECT_EQ(std::vector<unsigned char>(der, der + derLen), m.spkiDer);
      KestRSACipher::freeRSAPublicKey(der);
      char* out = nullptr;
      int outLen = 0;
      ASSERT_EQ(KestRSACipher::encryptWithRSAPubKey("probe", 5, &out, outLen), 0);
      char* plain = nullptr;
      int plainLen = 0;
      EXPECT_EQ(KestRSACipher::decryptWithRSAPrivateKey(out, outLen, &plain, plainLen), 0);
      EXPECT_EQ(std::string(plain, static_cast<std::size_t>(plainLen)), "probe");
      KestRSACipher::freeRSACipherText(out);
      KestRSACipher::freeRSAPlainText(plain);
    } else {
      // The failed load is tried again, with the same outcome.
      EXPECT_EQ(KestRSACipher::getRSAPublicKey(&der, derLen), c.rsaCode) << "retried load";
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Trees, BrokenTrees, ::testing::ValuesIn(trees()),
                         [](const ::testing::TestParamInfo<BrokenTree>& info) {
                           return std::string(info.param.name);
                         });

// A FIFO with no writer in place of each file: the first calls, on a thread of their own, get
// their failure at once, while the main thread forks (each fork waits for the load's lock). An
// open that waited for a writer would hold the load for ever, and every fork with it: the
// alarm then ends the process, which fails the test.
TEST(PlantedFifo, FailsAtOnceAndNoForkWaitsForIt) {
  const struct {
    const char* file;
    std::string (TempInstallation::*path)() const;
    DynamicKey dynamicKey;
    int rsaCode;
  } cases[] = {
      {"crypto.cfg", &TempInstallation::cryptoCfg, kDef, 3},
      {"rsakey.cfg", &TempInstallation::rsaCfg, kInst, 1},
      {"rsakey.pem", &TempInstallation::rsaPem, kInst, 2},
  };
  const auto& m = kest_test::rsa2048();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempInstallation tree;
    kest_test::RunInFreshProcess([&] {
      kest_test::writeRsaInstallation(tree, m);
      tree.activate();
      replaceWithFifo((tree.*c.path)());
      alarm(20);
      std::atomic<bool> done{false};
      std::string dynamic;
      int rsaCode = -1;
      std::thread caller([&] {
        char* der = nullptr;
        int derLen = 0;
        rsaCode = KestRSACipher::getRSAPublicKey(&der, derLen);
        dynamic = KestAESCipher::encryptEx(kProbe);
        done = true;
      });
      int forks = 0;
      while (!done.load() || forks < 20) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child becomes /bin/true at once: memcheck would count the other thread's state,
        // which a child does not have, as lost at its exit.
        if (pid == 0) {
          ::execl("/bin/true", "true", static_cast<char*>(nullptr));
          _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ++forks;
      }
      caller.join();
      alarm(0);
      EXPECT_EQ(rsaCode, c.rsaCode);
      EXPECT_EQ(dynamic, c.dynamicKey == kInst ? kest_test::underPassphrase(
                                                     kest_test::kInstallationPassphrase, kProbe)
                                               : kest_test::underDefaultKey(kProbe));
    });
  }
}

}  // namespace
