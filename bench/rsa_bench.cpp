// SPDX-License-Identifier: Apache-2.0
// RSA: the four KestRSACipher operations over the installation's key, next to OpenSSL doing
// the same steps directly:
//   decryptWithRSAPrivateKey  PKCS #8 decryption of the parsed PEM, key extraction and OAEP
//                             decryption, every call (the library also decrypts the stored
//                             password first);
//   encryptAESWithPubKey      the same unwrapping, then AES-128-ECB and hex of the data;
//   encryptWithRSAPubKey      OAEP encryption with a loaded public key;
//   getRSAPublicKey           DER of the loaded public key into a new buffer (i2d_PUBKEY).
// Names carry the key size of this run (--rsa_bits). Single-threaded. The reference cleanses
// the unwrapped AES key as the library does; other buffers hold test data only.
#include <KestCipher.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench_env.h"
#include "bench_registry.h"
#include "paired.h"

namespace kest_bench {
namespace {

// These deleters let unique_ptr release OpenSSL objects on every exit path, so the functions below
// can return early without freeing by hand.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OAEP (SHA-1, MGF1-SHA-1) with a new context on key; the result in a new array.
char* oaep(EVP_PKEY* key, bool encrypt, const unsigned char* in, std::size_t n, int& outLen) {
  // The null library context and null property query select OpenSSL's defaults. A failed
  // allocation leaves ctx empty, which the first term of the chain below catches.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  unsigned char buffer[4096];
  // Passes the capacity in and receives the length written. OAEP output never exceeds the modulus
  // length, so 4096 bytes serve moduli of up to 32768 bits.
  std::size_t size = sizeof buffer;
  // The order matters: the init call fixes the operation, the padding mode must be OAEP before its
  // digests can be set, and the data goes through last. The chain stops at the first step that
  // does not return 1.
  const bool ok =
      ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) == 1 &&
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) == 1 &&
      (encrypt ? EVP_PKEY_encrypt(ctx.get(), buffer, &size, in, n)
               : EVP_PKEY_decrypt(ctx.get(), buffer, &size, in, n)) == 1;
  // On failure outLen keeps the value the caller gave it, so callers test the pointer and not the
  // length.
  if (!ok) return nullptr;
  // The caller owns this array and must release it with delete[]. Its length is the real result
  // size: the modulus length after encryption, the message length (16 for a wrapped AES-128 key)
  // after decryption.
  char* out = new char[size];
  std::memcpy(out, buffer, size);
  outLen = static_cast<int>(size);
  return out;
}

// Passes the key through its SubjectPublicKeyInfo encoding, which has room for the public half
// only, so the returned key carries no private part. The caller owns it.
PkeyPtr publicOnlyKey() {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(env().rsaKey, &der);
  // d2i_PUBKEY advances the pointer it is given, so it gets a copy and der still points at the
  // start of the buffer for OPENSSL_free.
  const unsigned char* p = der;
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, len));
  OPENSSL_free(der);
  return key;
}

void Ours_DecryptPrivate(benchmark::State& state) {
  const Environment& e = env();
  for (auto _ : state) {
    char* out = nullptr;
    int outLen = 0;
    if (KestRSACipher::decryptWithRSAPrivateKey(
            reinterpret_cast<const char*>(e.rsaCipherText.data()),
            static_cast<int>(e.rsaCipherText.size()), &out, outLen) != 0) {
      // Marks the run as failed but does not leave the loop body, so the free call below is still
      // reached.
      state.SkipWithError("decryption failed");
    }
    benchmark::DoNotOptimize(out);
    KestRSACipher::freeRSAPlainText(out);
  }
}

void Ref_DecryptPrivate(benchmark::State& state) {
  const Environment& e = env();
  for (auto _ : state) {
    int outLen = 0;
    char* out = refPrivateDecrypt(e.rsaCipherText.data(), e.rsaCipherText.size(), outLen);
    if (out == nullptr) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(out);
    // Matches the new[] in oaep; a null pointer is allowed here.
    delete[] out;
  }
}

void Ours_EncryptAESWithPubKey(benchmark::State& state) {
  const Environment& e = env();
  for (auto _ : state) {
    std::string text =
        KestRSACipher::encryptAESWithPubKey(kSecret.data(), static_cast<int>(kSecret.size()),
                                            reinterpret_cast<const char*>(e.wrappedAesKey.data()),
                                            static_cast<int>(e.wrappedAesKey.size()));
    // The 24-byte secret fills two 16-byte blocks once padded to 32 bytes, and each byte becomes
    // two hex digits: 64 characters. Any other length counts as a failure.
    if (text.size() != 64) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(text);
  }
}

// One reference call of encryptAESWithPubKey; false when the unwrapping fails.
bool refEncryptAesWithPubKey() {
  const Environment& e = env();
  int keyLen = 0;
  char* key = refPrivateDecrypt(e.wrappedAesKey.data(), e.wrappedAesKey.size(), keyLen);
  // The cipher init below takes no key length and reads 16 bytes, so a key of another size must be
  // turned away here.
  if (key == nullptr || keyLen != 16) {
    delete[] key;
    return false;
  }
  // The zero fill is the padding: 24 bytes of secret leave 8 zero bytes at the end. The secret
  // must not exceed 32 bytes, or the copy would run past the array.
  unsigned char padded[32] = {};
  std::memcpy(padded, kSecret.data(), kSecret.size());
  unsigned char cipher[32];
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, EVP_aes_128_ecb(), reinterpret_cast<unsigned char*>(key), nullptr, 1,
                     nullptr);
  // Set after the init, on a configured context. The input is exactly two blocks, so with padding
  // off the single update yields all 32 bytes and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, cipher, &n, padded, 32);
  EVP_CIPHER_CTX_free(ctx);
  // Must come before delete[], while the memory is still owned. OPENSSL_cleanse is used because a
  // plain memset just before a release may be optimized away.
  OPENSSL_cleanse(key, 16);
  delete[] key;
  std::string text(64, '\0');
  hexEncode(cipher, 32, &text[0]);
  // Shifts the first character's code by 32 and keeps the length at 64: 'A' (65) would become 'a'
  // (97), and '3' (51) becomes 'S' (83).
  text[0] = static_cast<char>(text[0] + 32);
  benchmark::DoNotOptimize(text);
  return true;
}

void Ref_EncryptAESWithPubKey(benchmark::State& state) {
  for (auto _ : state) {
    if (!refEncryptAesWithPubKey()) {
      state.SkipWithError("unwrapping failed");
      // SkipWithError alone does not end a range-based loop, so the break does.
      break;
    }
  }
}

void Ref_EncryptWithPubKey(benchmark::State& state) {
  // Made before the loop, so the timing covers the new context and the encryption but not the
  // key's construction.
  PkeyPtr key = publicOnlyKey();
  for (auto _ : state) {
    int outLen = 0;
    char* out = oaep(key.get(), true, reinterpret_cast<const unsigned char*>(kSecret.data()),
                     kSecret.size(), outLen);
    if (out == nullptr) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(out);
    delete[] out;
  }
}

void Ours_GetPublicKey(benchmark::State& state) {
  for (auto _ : state) {
    char* der = nullptr;
    int len = 0;
    if (KestRSACipher::getRSAPublicKey(&der, len) != 0) state.SkipWithError("export failed");
    benchmark::DoNotOptimize(der);
    KestRSACipher::freeRSAPublicKey(der);
  }
}

void Ref_GetPublicKey(benchmark::State& state) {
  PkeyPtr key = publicOnlyKey();
  for (auto _ : state) {
    // Has to be null on each pass: i2d_PUBKEY then allocates the buffer itself, whereas a non-null
    // pointer would make it write there and move the pointer on.
    unsigned char* der = nullptr;
    if (i2d_PUBKEY(key.get(), &der) <= 0) state.SkipWithError("export failed");
    benchmark::DoNotOptimize(der);
    OPENSSL_free(der);
  }
}

// Ours and the reference in turn, one operation each: counters "Ours" and "Ref" in nanoseconds
// per call of thread CPU time.
void pairedRsa(benchmark::State& state, const Side& ours, const Side& ref, int batch) {
  static const char* const names[] = {"Ours", "Ref"};
  // The order must match names, since paired joins the two arrays by index.
  const Side sides[] = {ours, ref};
  paired(state, names, sides, batch, threadCpuSeconds, PairedFigure::kNanosecondsPerCall);
}

void Paired_DecryptPrivate(benchmark::State& state) {
  const Environment& e = env();
  pairedRsa(
      state,
      [&e] {
        char* out = nullptr;
        int outLen = 0;
        const bool ok = KestRSACipher::decryptWithRSAPrivateKey(
                            reinterpret_cast<const char*>(e.rsaCipherText.data()),
                            static_cast<int>(e.rsaCipherText.size()), &out, outLen) == 0;
        benchmark::DoNotOptimize(out);
        KestRSACipher::freeRSAPlainText(out);
        return ok;
      },
      [&e] {
        int outLen = 0;
        char* out = refPrivateDecrypt(e.rsaCipherText.data(), e.rsaCipherText.size(), outLen);
        benchmark::DoNotOptimize(out);
        // Taken before the release; the side reports success through this flag, and paired turns
        // false into an error.
        const bool ok = out != nullptr;
        delete[] out;
        return ok;
      },
      1);
}

void Paired_EncryptAESWithPubKey(benchmark::State& state) {
  const Environment& e = env();
  pairedRsa(
      state,
      [&e] {
        const std::string text = KestRSACipher::encryptAESWithPubKey(
            kSecret.data(), static_cast<int>(kSecret.size()),
            reinterpret_cast<const char*>(e.wrappedAesKey.data()),
            static_cast<int>(e.wrappedAesKey.size()));
        benchmark::DoNotOptimize(text.data());
        // The same length test as in the separate benchmark, so an empty or short result stops
        // counting as a success.
        return text.size() == 64;
      },
      refEncryptAesWithPubKey, 1);
}

void Paired_EncryptWithPubKey(benchmark::State& state) {
  PkeyPtr key = publicOnlyKey();
  // The lambda captures a raw pointer because std::function needs a copyable callable, which a
  // captured unique_ptr would prevent. key stays the owner and outlives the pairedRsa call.
  EVP_PKEY* k = key.get();
  pairedRsa(
      state,
      [] {
        char* out = nullptr;
        int outLen = 0;
        const bool ok = KestRSACipher::encryptWithRSAPubKey(
                            kSecret.data(), static_cast<int>(kSecret.size()), &out, outLen) == 0;
        benchmark::DoNotOptimize(out);
        KestRSACipher::freeRSACipherText(out);
        return ok;
      },
      [k] {
        int outLen = 0;
        char* out = oaep(k, true, reinterpret_cast<const unsigned char*>(kSecret.data()),
                         kSecret.size(), outLen);
        benchmark::DoNotOptimize(out);
        const bool ok = out != nullptr;
        delete[] out;
        return ok;
      },
      4);
}

void Paired_GetPublicKey(benchmark::State& state) {
  PkeyPtr key = publicOnlyKey();
  EVP_PKEY* k = key.get();
  pairedRsa(
      state,
      [] {
        char* der = nullptr;
        int len = 0;
        const bool ok = KestRSACipher::getRSAPublicKey(&der, len) == 0;
        benchmark::DoNotOptimize(der);
        KestRSACipher::freeRSAPublicKey(der);
        return ok;
      },
      [k] {
        // Starts null in every call so that i2d_PUBKEY allocates a new buffer, which is the work
        // being compared.
        unsigned char* der = nullptr;
        const bool ok = i2d_PUBKEY(k, &der) > 0;
        benchmark::DoNotOptimize(der);
        OPENSSL_free(der);
        return ok;
      },
      4);
}

}  // namespace

// Decrypts the PKCS #8 key, extracts it and OAEP-decrypts in with it.
char* refPrivateDecrypt(const unsigned char* in, std::size_t n, int& outLen) {
  const Environment& e = env();
  // The password goes in with its explicit length. A wrong password or damaged input yields null,
  // and the function then returns null with outLen untouched.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
      PKCS8_decrypt(e.encryptedKey, e.pemPassword.c_str(), static_cast<int>(e.pemPassword.size())));
  if (!p8) return nullptr;
  // Builds a separate key object from the decrypted structure. Both are local, so they are
  // released on return, while the array from oaep passes to the caller.
  PkeyPtr key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return nullptr;
  return oaep(key.get(), false, in, n, outLen);
}

// Defined outside the unnamed namespace, so it has external linkage, unlike the other benchmark
// bodies; the table below takes its address in the same way.
void Ours_EncryptWithPubKey(benchmark::State& state) {
  for (auto _ : state) {
    char* out = nullptr;
    int outLen = 0;
    if (KestRSACipher::encryptWithRSAPubKey(kSecret.data(), static_cast<int>(kSecret.size()), &out,
                                            outLen) != 0) {
      state.SkipWithError("encryption failed");
    }
    benchmark::DoNotOptimize(out);
    KestRSACipher::freeRSACipherText(out);
  }
}

void registerRsaBenchmarks(unsigned bits) {
  // The prefix puts the key size into each name: 2048 bits gives "Rsa2048_DecryptPrivate_Ours".
  const std::string p = "Rsa" + std::to_string(bits) + "_";
  // One row per benchmark. A new operation needs a row here to be run, since registration goes
  // through this table alone.
  struct Entry {
    const char* name;
    void (*fn)(benchmark::State&);
    bool slow;  // involves the private key
  } const entries[] = {
      {"DecryptPrivate_Ours", Ours_DecryptPrivate, true},
      {"DecryptPrivate_Ref", Ref_DecryptPrivate, true},
      {"EncryptAESWithPubKey_Ours", Ours_EncryptAESWithPubKey, true},
      {"EncryptAESWithPubKey_Ref", Ref_EncryptAESWithPubKey, true},
      {"EncryptWithPubKey_Ours", Ours_EncryptWithPubKey, false},
      {"EncryptWithPubKey_Ref", Ref_EncryptWithPubKey, false},
      {"GetPublicKey_Ours", Ours_GetPublicKey, false},
      {"GetPublicKey_Ref", Ref_GetPublicKey, false},
      {"DecryptPrivate_Paired", Paired_DecryptPrivate, true},
      {"EncryptAESWithPubKey_Paired", Paired_EncryptAESWithPubKey, true},
      {"EncryptWithPubKey_Paired", Paired_EncryptWithPubKey, false},
      {"GetPublicKey_Paired", Paired_GetPublicKey, false},
  };
  for (const Entry& e : entries) {
    // The flag picks microseconds and at least 0.2 s for private-key rows, nanoseconds and 0.1 s
    // for the others. The unit changes the reported times only; the counters of the paired rows
    // stay in nanoseconds.
    benchmark::RegisterBenchmark((p + e.name).c_str(), e.fn)
        ->Unit(e.slow ? benchmark::kMicrosecond : benchmark::kNanosecond)
        ->MinTime(e.slow ? 0.2 : 0.1);
  }
}

}  // namespace kest_bench
