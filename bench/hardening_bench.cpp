// SPDX-License-Identifier: Apache-2.0
// The costs of what bounds or hardens the short-secret paths, as primitives timed in the same
// run as the paths themselves:
//   Rekey_*: the provider's work for a 24-byte round trip (two AES-128-ECB blocks each way,
//            one EVP update per block) on contexts kept under one key, against the same work
//            when every call re-keys its context and cleanses it afterwards
//            (EVP_EncryptInit_ex / EVP_DecryptInit_ex with the key on a kept context, then
//            EVP_CIPHER_CTX_reset, which frees the provider's key schedule with a cleanse),
//            without the cleanse, and on a fresh context per call;
//   Lock_*:  the key-state lock acquisitions alone that a round trip takes, on a lock of the
//            library's type (ACE_RW_Thread_Mutex): the default key two write locks, the
//            dynamic key four write locks and two read locks;
//   NonDumpable_*: the dynamic key copied out of ordinary static storage against out of an
//            mlocked page marked MADV_DONTDUMP, and the one-time set-up of such a page.
// Single-threaded; the keys are test data and are not wiped.
#include <ace/Guard_T.h>
#include <ace/RW_Thread_Mutex.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "bench_env.h"
#include "paired.h"

namespace kest_bench {
namespace {

constexpr int kBlock = 16;
constexpr int kBlocks = 2;  // the 24-byte secret, zero-filled to two blocks

const unsigned char kOtherKey128[16] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe,
                                        0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The provider's cipher, fetched once as it does.
const EVP_CIPHER* aes128Ecb() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return cipher;
}

bool initFor(EVP_CIPHER_CTX* ctx, const unsigned char* key, bool encrypt) {
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx, aes128Ecb(), nullptr, key, nullptr)
                         : EVP_DecryptInit_ex(ctx, aes128Ecb(), nullptr, key, nullptr);
  return ok == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

// Two blocks through ctx, one EVP update per block, in place.
bool blocks(EVP_CIPHER_CTX* ctx, unsigned char* data) {
  for (int i = 0; i < kBlocks; ++i) {
    int n = 0;
    if (EVP_CipherUpdate(ctx, data + i * kBlock, &n, data + i * kBlock, kBlock) != 1 ||
        n != kBlock) {
      return false;
    }
  }
  return true;
}

// Today's provider: contexts keyed once, reused.
void Rekey_KeptContext(benchmark::State& state) {
  CtxPtr enc(EVP_CIPHER_CTX_new());
  CtxPtr dec(EVP_CIPHER_CTX_new());
  if (!initFor(enc.get(), kKey128, true) || !initFor(dec.get(), kKey128, false)) {
    state.SkipWithError("context set-up failed");
    return;
  }
  for (auto _ : state) {
    unsigned char data[kBlocks * kBlock] = {};
    std::memcpy(data, kSecret.data(), kSecret.size());
    if (!blocks(enc.get(), data) || !blocks(dec.get(), data)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(data);
  }
}

// Every call keys its kept context, alternating two keys so each init really changes the key;
// cleanse says whether the context's key schedule is released with a cleanse after the call.
template <bool cleanse>
void rekeyRoundTrips(benchmark::State& state) {
  CtxPtr enc(EVP_CIPHER_CTX_new());
  CtxPtr dec(EVP_CIPHER_CTX_new());
  bool other = false;
  for (auto _ : state) {
    const unsigned char* key = other ? kOtherKey128 : kKey128;
    other = !other;
    unsigned char data[kBlocks * kBlock] = {};
    std::memcpy(data, kSecret.data(), kSecret.size());
    bool ok = initFor(enc.get(), key, true) && blocks(enc.get(), data);
    if (cleanse) ok = EVP_CIPHER_CTX_reset(enc.get()) == 1 && ok;
    ok = ok && initFor(dec.get(), key, false) && blocks(dec.get(), data);
    if (cleanse) ok = EVP_CIPHER_CTX_reset(dec.get()) == 1 && ok;
    if (!ok) state.SkipWithError("failed");
    benchmark::DoNotOptimize(data);
  }
}

void Rekey_RekeyAndCleanse(benchmark::State& state) {
  rekeyRoundTrips<true>(state);
}

void Rekey_RekeyNoCleanse(benchmark::State& state) {
  rekeyRoundTrips<false>(state);
}

// A context made and freed per call (EVP_CIPHER_CTX_free cleanses too).
void Rekey_FreshContext(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char data[kBlocks * kBlock] = {};
    std::memcpy(data, kSecret.data(), kSecret.size());
    CtxPtr enc(EVP_CIPHER_CTX_new());
    bool ok = enc && initFor(enc.get(), kKey128, true) && blocks(enc.get(), data);
    enc.reset();
    CtxPtr dec(EVP_CIPHER_CTX_new());
    ok = ok && dec && initFor(dec.get(), kKey128, false) && blocks(dec.get(), data);
    if (!ok) state.SkipWithError("failed");
    benchmark::DoNotOptimize(data);
  }
}

// The four re-key variants in turn, 256 round trips each, on the thread's CPU clock.
void Paired_Rekey(benchmark::State& state) {
  CtxPtr keptEnc(EVP_CIPHER_CTX_new());
  CtxPtr keptDec(EVP_CIPHER_CTX_new());
  CtxPtr enc(EVP_CIPHER_CTX_new());
  CtxPtr dec(EVP_CIPHER_CTX_new());
  if (!initFor(keptEnc.get(), kKey128, true) || !initFor(keptDec.get(), kKey128, false) || !enc ||
      !dec) {
    state.SkipWithError("context set-up failed");
    return;
  }
  bool other = false;
  const auto rekeyed = [&](bool cleanse) {
    const unsigned char* key = other ? kOtherKey128 : kKey128;
    other = !other;
    unsigned char data[kBlocks * kBlock] = {};
    std::memcpy(data, kSecret.data(), kSecret.size());
    bool ok = initFor(enc.get(), key, true) && blocks(enc.get(), data);
    if (cleanse) ok = EVP_CIPHER_CTX_reset(enc.get()) == 1 && ok;
    ok = ok && initFor(dec.get(), key, false) && blocks(dec.get(), data);
    if (cleanse) ok = EVP_CIPHER_CTX_reset(dec.get()) == 1 && ok;
    benchmark::DoNotOptimize(data);
    return ok;
  };
  const Side sides[] = {[&] {
                          unsigned char data[kBlocks * kBlock] = {};
                          std::memcpy(data, kSecret.data(), kSecret.size());
                          const bool ok =
                              blocks(keptEnc.get(), data) && blocks(keptDec.get(), data);
                          benchmark::DoNotOptimize(data);
                          return ok;
                        },
                        [&] { return rekeyed(true); }, [&] { return rekeyed(false); },
                        [] {
                          unsigned char data[kBlocks * kBlock] = {};
                          std::memcpy(data, kSecret.data(), kSecret.size());
                          CtxPtr e(EVP_CIPHER_CTX_new());
                          bool ok = e && initFor(e.get(), kKey128, true) && blocks(e.get(), data);
                          e.reset();
                          CtxPtr d(EVP_CIPHER_CTX_new());
                          ok = ok && d && initFor(d.get(), kKey128, false) && blocks(d.get(), data);
                          benchmark::DoNotOptimize(data);
                          return ok;
                        }};
  static const char* const names[] = {"KeptContext", "RekeyAndCleanse", "RekeyNoCleanse",
                                      "FreshContext"};
  paired(state, names, sides, 256, threadCpuSeconds, PairedFigure::kNanosecondsPerCall);
}

// A lock of the library's type, used by nothing else.
ACE_RW_Thread_Mutex g_lock;

inline bool writeLocked() {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(g_lock);
  benchmark::ClobberMemory();
  return guard.locked() != 0;
}

inline bool readLocked() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(g_lock);
  benchmark::ClobberMemory();
  return guard.locked() != 0;
}

// encrypt + decrypt: one write lock per call.
void Lock_DefaultRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    if (!writeLocked() || !writeLocked()) state.SkipWithError("lock failed");
  }
}

// encryptEx + decryptEx: per call two write locks (set-up, key load check) and the read lock
// (key copy).
void Lock_DynamicRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    for (int call = 0; call < 2; ++call) {
      if (!writeLocked() || !writeLocked() || !readLocked()) state.SkipWithError("lock failed");
    }
  }
}

unsigned char g_ordinaryKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A page locked in memory and left out of core dumps; mlock may be refused under
// RLIMIT_MEMLOCK, and the page is used unlocked then.
struct NonDumpablePage {
  std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  bool locked = page != MAP_FAILED && mlock(page, size) == 0;
  bool excluded = page != MAP_FAILED && madvise(page, size, MADV_DONTDUMP) == 0;
  NonDumpablePage() = default;
  NonDumpablePage(const NonDumpablePage&) = delete;
  NonDumpablePage& operator=(const NonDumpablePage&) = delete;
  ~NonDumpablePage() {
    if (page == MAP_FAILED) return;
    if (locked) munlock(page, size);
    munmap(page, size);
  }
};

template <typename Source>
void copyKeyUnderReadLock(benchmark::State& state, Source source) {
  for (auto _ : state) {
    unsigned char key[16];
    {
      ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(g_lock);
      std::memcpy(key, source(), sizeof key);
    }
    benchmark::DoNotOptimize(key);
  }
}

void NonDumpable_KeyCopyOrdinary(benchmark::State& state) {
  copyKeyUnderReadLock(state, [] { return g_ordinaryKey; });
}

void NonDumpable_KeyCopyFromPage(benchmark::State& state) {
  NonDumpablePage page;
  if (page.page == MAP_FAILED || !page.excluded) {
    state.SkipWithError("no non-dumpable page");
    return;
  }
  auto* key = static_cast<unsigned char*>(page.page);
  std::memcpy(key, g_ordinaryKey, sizeof g_ordinaryKey);
  copyKeyUnderReadLock(state, [key] { return key; });
}

// Once per process in a library that keeps its key so.
void NonDumpable_PageSetUp(benchmark::State& state) {
  for (auto _ : state) {
    NonDumpablePage page;
    if (page.page == MAP_FAILED || !page.excluded) state.SkipWithError("no non-dumpable page");
    benchmark::DoNotOptimize(page.page);
  }
}

}  // namespace

BENCHMARK(Paired_Rekey)->MinTime(0.3);
BENCHMARK(Rekey_KeptContext);
BENCHMARK(Rekey_RekeyAndCleanse);
BENCHMARK(Rekey_RekeyNoCleanse);
BENCHMARK(Rekey_FreshContext);
BENCHMARK(Lock_DefaultRoundTrip);
BENCHMARK(Lock_DynamicRoundTrip);
BENCHMARK(NonDumpable_KeyCopyOrdinary);
BENCHMARK(NonDumpable_KeyCopyFromPage);
BENCHMARK(NonDumpable_PageSetUp);

}  // namespace kest_bench
