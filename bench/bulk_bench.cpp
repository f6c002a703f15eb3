// SPDX-License-Identifier: Apache-2.0
// Bulk: encryptWithKey_128 and decryptWithKey_128 over 1 KiB, 64 KiB and 1 MiB, next to
//   Loop:  the same one-cipher-call-per-block loop written directly on a reused OpenSSL
//          AES-128-ECB context, with a table hex encoder and the same output format;
//   Limit: one AES-128-ECB call over the whole zero-filled buffer, plus the table hex codec.
// Sizes are those of the input: the plaintext for encryption, the cipher text for decryption
// (decryptWithKey_128 takes at most 1 MiB of cipher text, the text of 512 KiB).
// Every variant hands out a new zero-terminated array, as the library does. The references'
// contexts are made once per benchmark and reused. Single-threaded; wipes nothing (test
// data only).
#include <KestCipher.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_env.h"
#include "paired.h"

namespace kest_bench {
namespace {

// Times the library's encryption and decryption under kKey128 against two OpenSSL references built
// to give the same result. Plaintext comes from bulkInput; the decryption cases first turn it into
// text through cipherTextOf, so the library supplies their input. Each separate reference
// benchmark runs its helper once and compares the outcome with the library before its timed loop.
// The Paired cases hand the same three calls to paired() as lambdas that report success. A context
// is keyed for one direction, so it has to go to the helper of that direction.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// ECB carries nothing from one block to the next, so a context keyed here serves any number of
// later calls without a new init.
CtxPtr ecbContext(bool encrypt) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  EVP_CipherInit_ex2(ctx.get(), EVP_aes_128_ecb(), kKey128, nullptr, encrypt ? 1 : 0, nullptr);
  // With padding on, a decrypting update holds back its last block until a final call. The helpers
  // make no final call and expect each update to deliver all its output, so padding has to be off
  // in both directions.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// Rounds up to whole 16-byte blocks: 16 bytes give 1, 17 give 2 and 1024 give 64.
std::size_t blocksOf(std::size_t n) {
  return (n + 15) / 16;
}

// The library's cipher text of `plain`, made by the library (inputs for the decryptions).
std::string cipherTextOf(const std::string& plain) {
  char* text = nullptr;
  int len = static_cast<int>(plain.size());
  KestAESCipher_i::encryptWithKey_128(reinterpret_cast<const char*>(kKey128), plain.data(), &text,
                                      len);
  // Reads up to the terminating zero, which works because the text is made of printable
  // characters. The copy has to be taken before freeText releases the library's array.
  std::string s(text);
  KestAESCipher_i::freeText(text);
  return s;
}

// The caller owns the returned array and releases it with delete[]; null means that a cipher call
// failed.
char* loopEncrypt(EVP_CIPHER_CTX* ctx, const unsigned char* data, std::size_t n) {
  const std::size_t blocks = blocksOf(n);
  // Each block becomes 16 cipher bytes and so 32 hex digits, plus one terminator: 1024 bytes give
  // 64 blocks and 2049 characters.
  char* text = new char[blocks * 32 + 1];
  for (std::size_t i = 0; i < blocks; ++i) {
    // Cleared afresh for each block, so that a short last block is filled up with zeros. For n =
    // 24 the second pass copies 8 bytes and leaves 8 zeros.
    unsigned char block[16] = {};
    const std::size_t take = n - i * 16 < 16 ? n - i * 16 : 16;
    std::memcpy(block, data + i * 16, take);
    unsigned char cipher[16];
    int len = 0;
    if (EVP_CipherUpdate(ctx, cipher, &len, block, 16) != 1) {
      delete[] text;
      return nullptr;
    }
    hexEncode(cipher, 16, text + i * 32);
  }
  text[blocks * 32] = '\0';
  // The output format shifts the first character up by 32, so a leading 'A' is stored as 'a' and a
  // leading '3' as 'S'. The decrypting helpers undo this before they read the digit.
  text[0] = static_cast<char>(text[0] + 32);
  return text;
}

char* loopDecrypt(EVP_CIPHER_CTX* ctx, const char* text, std::size_t m) {
  // One group of 32 digits stands for one block; digits beyond the last full group are ignored.
  const std::size_t groups = m / 32;
  char* plain = new char[groups * 16 + 1];
  for (std::size_t k = 0; k < groups; ++k) {
    char group[32];
    std::memcpy(group, text + k * 32, 32);
    // Only the very first character of the text is shifted. It is put right in the local copy
    // because the input is const and is read again by the next iteration.
    if (k == 0) group[0] = static_cast<char>(group[0] - 32);
    unsigned char block[16];
    hexDecode(group, 32, block);
    int len = 0;
    if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(plain) + k * 16, &len, block, 16) !=
        1) {
      delete[] plain;
      return nullptr;
    }
  }
  // The zero fill is not recorded anywhere, so the end of the plaintext is found by dropping
  // trailing zeros. A plaintext that itself ended in zero bytes would come back shorter.
  std::size_t n = groups * 16;
  while (n > 0 && plain[n - 1] == '\0') --n;
  plain[n] = '\0';
  return plain;
}

// One ECB call over the whole zero-filled buffer (scratch is reused between calls).
char* limitEncrypt(EVP_CIPHER_CTX* ctx, const unsigned char* data, std::size_t n,
                   std::vector<unsigned char>& scratch) {
  const std::size_t bytes = blocksOf(n) * 16;
  // After the first call at a given size this allocates nothing, which keeps the buffer's
  // allocation out of the later timings.
  scratch.resize(bytes);
  std::memcpy(scratch.data(), data, n);
  // A reused scratch still holds the cipher bytes of the previous call, so the tail has to be
  // zeroed every time. It is empty when n is a multiple of 16.
  std::memset(scratch.data() + n, 0, bytes - n);
  int len = 0;
  if (EVP_CipherUpdate(ctx, scratch.data(), &len, scratch.data(), static_cast<int>(bytes)) != 1) {
    return nullptr;
  }
  char* text = new char[2 * bytes + 1];
  hexEncode(scratch.data(), bytes, text);
  text[2 * bytes] = '\0';
  text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Decodes straight into the result array and decrypts it in place with one ECB call.
char* limitDecrypt(EVP_CIPHER_CTX* ctx, const char* text, std::size_t m) {
  // Two digits make a byte, counted in whole blocks: 1024 digits give 32 groups and 512 bytes.
  const std::size_t bytes = m / 32 * 16;
  auto* plain = reinterpret_cast<unsigned char*>(new char[bytes + 1]);
  // The shifted first digit is corrected in a two-character copy that yields byte 0. The remaining
  // digits are decoded from the const input in one go: for 1024 digits, the other 1022 fill bytes
  // 1 to 511.
  char first[2] = {static_cast<char>(text[0] - 32), text[1]};
  hexDecode(first, 2, plain);
  hexDecode(text + 2, 2 * bytes - 2, plain + 1);
  int len = 0;
  if (EVP_CipherUpdate(ctx, plain, &len, plain, static_cast<int>(bytes)) != 1) {
    delete[] plain;
    return nullptr;
  }
  std::size_t n = bytes;
  while (n > 0 && plain[n - 1] == 0) --n;
  plain[n] = 0;
  return reinterpret_cast<char*>(plain);
}

void Bulk_Encrypt_Ours(benchmark::State& state) {
  const std::string input = bulkInput(static_cast<std::size_t>(state.range(0)));
  const char* key = reinterpret_cast<const char*>(kKey128);
  for (auto _ : state) {
    char* text = nullptr;
    int len = static_cast<int>(input.size());
    if (KestAESCipher_i::encryptWithKey_128(key, input.data(), &text, len) != 0) {
      state.SkipWithError("encryption failed");
    }
    // Makes the pointer count as used, so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(text);
    KestAESCipher_i::freeText(text);
  }
  // Throughput is counted in bytes of input, not in the hex text, which is twice as long.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Bulk_Encrypt_RefLoop(benchmark::State& state) {
  const std::string input = bulkInput(static_cast<std::size_t>(state.range(0)));
  CtxPtr ctx = ecbContext(true);
  char* check =
      loopEncrypt(ctx.get(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // Runs before the timed loop, so the comparison is not measured. After SkipWithError the loop
  // below makes no iterations.
  if (std::string(check) != cipherTextOf(input)) {
    state.SkipWithError("reference disagrees with the library");
  }
  delete[] check;
  for (auto _ : state) {
    char* text =
        loopEncrypt(ctx.get(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
    benchmark::DoNotOptimize(text);
    delete[] text;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Bulk_Encrypt_RefLimit(benchmark::State& state) {
  const std::string input = bulkInput(static_cast<std::size_t>(state.range(0)));
  CtxPtr ctx = ecbContext(true);
  std::vector<unsigned char> scratch;
  // This untimed call also grows scratch to its full size, so the timed calls below reuse its
  // storage.
  char* check = limitEncrypt(ctx.get(), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size(), scratch);
  if (std::string(check) != cipherTextOf(input)) {
    state.SkipWithError("reference disagrees with the library");
  }
  delete[] check;
  for (auto _ : state) {
    char* text = limitEncrypt(ctx.get(), reinterpret_cast<const unsigned char*>(input.data()),
                              input.size(), scratch);
    benchmark::DoNotOptimize(text);
    delete[] text;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Bulk_Decrypt_Ours(benchmark::State& state) {
  // Half the size goes in as plaintext because hex doubles it: for 1024, 512 bytes become 32
  // blocks and 1024 characters.
  const std::string text = cipherTextOf(bulkInput(static_cast<std::size_t>(state.range(0)) / 2));
  const char* key = reinterpret_cast<const char*>(kKey128);
  for (auto _ : state) {
    char* plain = nullptr;
    int len = static_cast<int>(text.size());
    // len goes in as the length of the text and is expected back as the length of the plaintext,
    // 512 for a size of 1024. It is set again in each iteration for that reason.
    if (KestAESCipher_i::decryptWithKey_128(key, text.c_str(), &plain, len) != 0 ||
        len != state.range(0) / 2) {
      state.SkipWithError("decryption failed");
    }
    benchmark::DoNotOptimize(plain);
    KestAESCipher_i::freeText(plain);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Bulk_Decrypt_RefLoop(benchmark::State& state) {
  const std::string input = bulkInput(static_cast<std::size_t>(state.range(0)) / 2);
  const std::string text = cipherTextOf(input);
  CtxPtr ctx = ecbContext(false);
  char* check = loopDecrypt(ctx.get(), text.c_str(), text.size());
  // Compares up to the terminator that loopDecrypt wrote, so a wrong length fails as well as a
  // wrong byte.
  if (input != check) state.SkipWithError("reference disagrees with the library");
  delete[] check;
  for (auto _ : state) {
    char* plain = loopDecrypt(ctx.get(), text.c_str(), text.size());
    benchmark::DoNotOptimize(plain);
    delete[] plain;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Bulk_Decrypt_RefLimit(benchmark::State& state) {
  const std::string input = bulkInput(static_cast<std::size_t>(state.range(0)) / 2);
  const std::string text = cipherTextOf(input);
  CtxPtr ctx = ecbContext(false);
  char* check = limitDecrypt(ctx.get(), text.c_str(), text.size());
  if (input != check) state.SkipWithError("reference disagrees with the library");
  delete[] check;
  for (auto _ : state) {
    char* plain = limitDecrypt(ctx.get(), text.c_str(), text.size());
    benchmark::DoNotOptimize(plain);
    delete[] plain;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Ours, the per-block loop and the bulk limit in turn at one size (state.range(0)): counters
// in nanoseconds per call of thread CPU time. Small inputs run in batches so that the clock's
// own cost stays small next to the calls.
void Paired_Bulk_Encrypt(benchmark::State& state) {
  const std::string input = bulkInput(static_cast<std::size_t>(state.range(0)));
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  CtxPtr loopCtx = ecbContext(true);
  CtxPtr limitCtx = ecbContext(true);
  std::vector<unsigned char> scratch;
  // Tests for null before the delete, and frees within the timed call, just as the library's side
  // includes freeText.
  const auto handOut = [](char* text) {
    benchmark::DoNotOptimize(text);
    const bool ok = text != nullptr;
    delete[] text;
    return ok;
  };
  const Side sides[] = {
      [&] {
        char* text = nullptr;
        int len = static_cast<int>(input.size());
        const bool ok = KestAESCipher_i::encryptWithKey_128(reinterpret_cast<const char*>(kKey128),
                                                            input.data(), &text, len) == 0;
        benchmark::DoNotOptimize(text);
        KestAESCipher_i::freeText(text);
        return ok;
      },
      [&] { return handOut(loopEncrypt(loopCtx.get(), data, input.size())); },
      [&] { return handOut(limitEncrypt(limitCtx.get(), data, input.size(), scratch)); }};
  // These names go with the entries of sides by position, so both lists have to be reordered
  // together.
  static const char* const names[] = {"Ours", "RefLoop", "RefLimit"};
  // Aims at 64 KiB of input per batch: 1024 bytes give 64 calls, while 64 KiB and 1 MiB give one.
  const int batch = state.range(0) >= 65536 ? 1 : static_cast<int>(65536 / state.range(0));
  paired(state, names, sides, batch, threadCpuSeconds, PairedFigure::kNanosecondsPerCall);
}

void Paired_Bulk_Decrypt(benchmark::State& state) {
  const std::string text = cipherTextOf(bulkInput(static_cast<std::size_t>(state.range(0)) / 2));
  CtxPtr loopCtx = ecbContext(false);
  CtxPtr limitCtx = ecbContext(false);
  const auto handOut = [](char* plain) {
    benchmark::DoNotOptimize(plain);
    const bool ok = plain != nullptr;
    delete[] plain;
    return ok;
  };
  // Success here is the status or a non-null result; contents are compared in the separate
  // reference benchmarks.
  const Side sides[] = {
      [&] {
        char* plain = nullptr;
        int len = static_cast<int>(text.size());
        const bool ok = KestAESCipher_i::decryptWithKey_128(reinterpret_cast<const char*>(kKey128),
                                                            text.c_str(), &plain, len) == 0;
        benchmark::DoNotOptimize(plain);
        KestAESCipher_i::freeText(plain);
        return ok;
      },
      [&] { return handOut(loopDecrypt(loopCtx.get(), text.c_str(), text.size())); },
      [&] { return handOut(limitDecrypt(limitCtx.get(), text.c_str(), text.size())); }};
  static const char* const names[] = {"Ours", "RefLoop", "RefLimit"};
  const int batch = state.range(0) >= 65536 ? 1 : static_cast<int>(65536 / state.range(0));
  paired(state, names, sides, batch, threadCpuSeconds, PairedFigure::kNanosecondsPerCall);
}

// Shared by all the registrations below, so that the variants are measured at equal sizes and can
// be compared.
void bulkSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
}

}  // namespace

BENCHMARK(Bulk_Encrypt_Ours)->Apply(bulkSizes);
BENCHMARK(Bulk_Encrypt_RefLoop)->Apply(bulkSizes);
BENCHMARK(Bulk_Encrypt_RefLimit)->Apply(bulkSizes);
BENCHMARK(Bulk_Decrypt_Ours)->Apply(bulkSizes);
BENCHMARK(Bulk_Decrypt_RefLoop)->Apply(bulkSizes);
BENCHMARK(Bulk_Decrypt_RefLimit)->Apply(bulkSizes);
BENCHMARK(Paired_Bulk_Encrypt)->Apply(bulkSizes)->MinTime(0.3);
BENCHMARK(Paired_Bulk_Decrypt)->Apply(bulkSizes)->MinTime(0.3);

}  // namespace kest_bench
