// Threads: encrypt, encryptEx and encryptWithRSAPubKey of the 24-byte secret from 1, 2, 4, 8
// threads and the machine's core count at once, as aggregate throughput (items per second of
// wall-clock time over all threads), and OpenSSL's own OAEP encryption the same way. The library
// calls are the thread-safe part; the benchmark state is per thread. Wipes nothing.
#include <KestCipher.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <set>
#include <string>

#include "bench_env.h"
#include "bench_registry.h"

namespace kest_bench {
namespace {

void Threads_Encrypt(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = KestAESCipher::encrypt(kSecret);
    if (text.empty()) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}

void Threads_EncryptEx(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = KestAESCipher::encryptEx(kSecret);
    if (text.empty()) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}

void Threads_EncryptWithRSAPubKey(benchmark::State& state) {
  Ours_EncryptWithPubKey(state);
  state.SetItemsProcessed(state.iterations());
}

// The same OAEP encryption done directly with OpenSSL (a new context per call on one loaded
// public key), to show how far OpenSSL itself scales on this machine.
void Threads_RefOpenSslOaepEncrypt(benchmark::State& state) {
  static EVP_PKEY* const key = [] {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(env().rsaKey, &der);
    const unsigned char* p = der;
    EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, len);
    OPENSSL_free(der);
    return k;
  }();
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    unsigned char out[512];
    std::size_t outLen = sizeof out;
    if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) != 1 ||
        EVP_PKEY_encrypt(ctx, out, &outLen, reinterpret_cast<const unsigned char*>(kSecret.data()),
                         kSecret.size()) != 1) {
      state.SkipWithError("encryption failed");
    }
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

void registerThreadBenchmarks(unsigned cores) {
  std::set<int> counts = {1, 2, 4, 8};
  if (cores > 0) counts.insert(static_cast<int>(cores));
  for (auto [name, fn] :
       {std::pair{"Threads_Encrypt", Threads_Encrypt},
        std::pair{"Threads_EncryptEx", Threads_EncryptEx},
        std::pair{"Threads_EncryptWithRSAPubKey", Threads_EncryptWithRSAPubKey},
        std::pair{"Threads_RefOpenSslOaepEncrypt", Threads_RefOpenSslOaepEncrypt}}) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    for (int n : counts) b->Threads(n);
    b->UseRealTime()->MinTime(0.2);
  }
}

}  // namespace kest_bench
