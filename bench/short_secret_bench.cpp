// Short secrets: a round trip (encryption then decryption) of the 24-byte password, by the
// library's three key choices and by the two references a careful developer would write by
// hand: libsodium's secretbox and a one-shot OpenSSL AES-128-GCM with a fresh context. Both
// references draw a fresh random nonce per encryption, as those constructions require.
// Single-threaded; wipes nothing (test data only). Each failed round trip stops the benchmark
// with an error.
#include <KestCipher.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_env.h"

namespace kest_bench {
namespace {

void ShortSecret_Default(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = KestAESCipher::encrypt(kSecret);
    std::string back = KestAESCipher::decrypt(text);
    if (back.size() != kSecret.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}

void ShortSecret_Dynamic(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = KestAESCipher::encryptEx(kSecret);
    std::string back = KestAESCipher::decryptEx(text);
    if (back.size() != kSecret.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}

void ShortSecret_Key128(benchmark::State& state) {
  const char* key = reinterpret_cast<const char*>(kKey128);
  for (auto _ : state) {
    char* text = nullptr;
    int len = static_cast<int>(kSecret.size());
    char* back = nullptr;
    if (KestAESCipher_i::encryptWithKey_128(key, kSecret.data(), &text, len) != 0 ||
        KestAESCipher_i::decryptWithKey_128(key, text, &back, len) != 0 ||
        len != static_cast<int>(kSecret.size())) {
      state.SkipWithError("round trip failed");
    }
    benchmark::DoNotOptimize(back);
    KestAESCipher_i::freeText(text);
    KestAESCipher_i::freeText(back);
  }
  state.SetItemsProcessed(state.iterations());
}

void ShortSecret_RefSodiumSecretbox(benchmark::State& state) {
  unsigned char key[crypto_secretbox_KEYBYTES];
  crypto_secretbox_keygen(key);
  const auto* m = reinterpret_cast<const unsigned char*>(kSecret.data());
  const std::size_t mlen = kSecret.size();
  for (auto _ : state) {
    unsigned char nonce[crypto_secretbox_NONCEBYTES];
    unsigned char boxed[crypto_secretbox_MACBYTES + 24];
    unsigned char back[24];
    randombytes_buf(nonce, sizeof nonce);
    crypto_secretbox_easy(boxed, m, mlen, nonce, key);
    if (crypto_secretbox_open_easy(back, boxed, crypto_secretbox_MACBYTES + mlen, nonce, key) !=
        0) {
      state.SkipWithError("round trip failed");
    }
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}

// One-shot AES-128-GCM: a new context per call, 12-byte random IV, 16-byte tag.
bool gcmEncrypt(const unsigned char* key, const unsigned char* iv, const unsigned char* in, int n,
                unsigned char* out, unsigned char* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  int fin = 0;
  const bool ok = ctx != nullptr &&
                  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv) == 1 &&
                  EVP_EncryptUpdate(ctx, out, &len, in, n) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out + len, &fin) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool gcmDecrypt(const unsigned char* key, const unsigned char* iv, const unsigned char* in, int n,
                unsigned char* tag, unsigned char* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  int fin = 0;
  const bool ok = ctx != nullptr &&
                  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv) == 1 &&
                  EVP_DecryptUpdate(ctx, out, &len, in, n) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void ShortSecret_RefOpenSslGcmOneShot(benchmark::State& state) {
  const auto* m = reinterpret_cast<const unsigned char*>(kSecret.data());
  const int mlen = static_cast<int>(kSecret.size());
  for (auto _ : state) {
    unsigned char iv[12];
    unsigned char sealed[24];
    unsigned char tag[16];
    unsigned char back[24 + 16];
    if (RAND_bytes(iv, sizeof iv) != 1 || !gcmEncrypt(kKey128, iv, m, mlen, sealed, tag) ||
        !gcmDecrypt(kKey128, iv, sealed, mlen, tag, back)) {
      state.SkipWithError("round trip failed");
    }
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(ShortSecret_Default);
BENCHMARK(ShortSecret_Dynamic);
BENCHMARK(ShortSecret_Key128);
BENCHMARK(ShortSecret_RefSodiumSecretbox);
BENCHMARK(ShortSecret_RefOpenSslGcmOneShot);

}  // namespace kest_bench
