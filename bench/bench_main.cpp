// SPDX-License-Identifier: Apache-2.0
// main() of kest_bench: builds a temporary installation (crypto.cfg with the encrypted
// passphrase, rsakey.cfg and an RSA key of --rsa_bits bits, 2048 by default), then runs the
// registered benchmarks. The RSA key store loads once per process, so each key size is its own
// run of this binary. The installation is removed at exit. Runs on the main thread; wipes
// nothing (the installation holds only test secrets, and only in encrypted form).
#include <KestCipher.h>
#include <benchmark/benchmark.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench_env.h"
#include "bench_registry.h"
#include "support/installation.h"
#include "support/rsa_fixture.h"

namespace kest_bench {
namespace {

Environment g_env;

constexpr char kHexDigits[] = "0123456789ABCDEF";

struct HexTables {
  char pairs[256][2];
  unsigned char values[256];
  HexTables() {
    for (int b = 0; b < 256; ++b) {
      pairs[b][0] = kHexDigits[b >> 4];
      pairs[b][1] = kHexDigits[b & 15];
      values[b] = 0;
    }
    for (int d = 0; d < 10; ++d) values['0' + d] = static_cast<unsigned char>(d);
    for (int d = 0; d < 6; ++d) {
      values['A' + d] = static_cast<unsigned char>(10 + d);
      values['a' + d] = static_cast<unsigned char>(10 + d);
    }
  }
};
const HexTables kTables;

std::vector<unsigned char> oaepEncrypt(const std::vector<unsigned char>& in) {
  return kest_test::oaep(g_env.rsaKey, true, in);
}

// Writes the installation and points KEST_ROOT at it. The dynamic key loads here, before any
// benchmark, from the encrypted passphrase of crypto.cfg.
void buildEnvironment(const kest_test::TempInstallation& tree) {
  g_env.root = tree.root();
  tree.activate();
  tree.writeCryptoCfg(
      "[Crypto]\ncryptopassphrase_encrypted = " + KestAESCipher::encrypt(kPassphrase) + "\n");
  const kest_test::RsaMaterial m =
      kest_test::makeRsaMaterial(g_env.rsaBits, "pem password 7f3a9c1e5b2d");
  g_env.rsaKey = m.key;
  g_env.pemPassword = m.password;
  tree.writeRsaCfg("[rsakey]\nprivateKeyPassword = " + KestAESCipher::encryptEx(m.password) + "\n");
  tree.writeRsaPem(m.pem);

  BIO* bio = BIO_new_mem_buf(m.pem.data(), static_cast<int>(m.pem.size()));
  g_env.encryptedKey = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  g_env.wrappedAesKey = oaepEncrypt(std::vector<unsigned char>(kKey128, kKey128 + 16));
  g_env.rsaCipherText = oaepEncrypt(std::vector<unsigned char>(kSecret.begin(), kSecret.end()));
}

// Refuses to run against a broken installation: every benchmark would time a failure path.
bool environmentWorks() {
  char* out = nullptr;
  int outLen = 0;
  if (KestRSACipher::decryptWithRSAPrivateKey(
          reinterpret_cast<const char*>(g_env.rsaCipherText.data()),
          static_cast<int>(g_env.rsaCipherText.size()), &out, outLen) != 0) {
    return false;
  }
  const bool same = std::string(out, static_cast<std::size_t>(outLen)) == kSecret;
  KestRSACipher::freeRSAPlainText(out);
  return same && g_env.encryptedKey != nullptr &&
         KestAESCipher::decryptEx(KestAESCipher::encryptEx(kSecret)) == kSecret;
}

}  // namespace

const Environment& env() {
  return g_env;
}

void hexEncode(const unsigned char* bytes, std::size_t n, char* text) {
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(text + 2 * i, kTables.pairs[bytes[i]], 2);
  }
}

void hexDecode(const char* text, std::size_t n, unsigned char* bytes) {
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    bytes[i / 2] =
        static_cast<unsigned char>((kTables.values[static_cast<unsigned char>(text[i])] << 4) |
                                   kTables.values[static_cast<unsigned char>(text[i + 1])]);
  }
}

std::string bulkInput(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7) % 90);
  return s;
}

}  // namespace kest_bench

int main(int argc, char** argv) {
  // Our own flag first; the rest goes to Google Benchmark.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rsa_bits=", 11) == 0) {
      kest_bench::g_env.rsaBits = static_cast<unsigned>(std::strtoul(argv[i] + 11, nullptr, 10));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium failed to initialise\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  kest_test::TempInstallation tree;
  kest_bench::buildEnvironment(tree);
  if (!kest_bench::environmentWorks()) {
    std::fprintf(stderr, "the benchmark installation does not work; nothing measured\n");
    return 1;
  }
  kest_bench::registerRsaBenchmarks(kest_bench::g_env.rsaBits);
  kest_bench::registerThreadBenchmarks(std::thread::hardware_concurrency());
  benchmark::AddCustomContext("rsa_bits", std::to_string(kest_bench::g_env.rsaBits));
  benchmark::AddCustomContext("openssl", OPENSSL_VERSION_TEXT);
  benchmark::AddCustomContext("libsodium", sodium_version_string());
  benchmark::AddCustomContext("compiler", "g++ " __VERSION__);
  benchmark::AddCustomContext("hardware_concurrency",
                              std::to_string(std::thread::hardware_concurrency()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
