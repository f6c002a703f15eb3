// SPDX-License-Identifier: Apache-2.0
// The steps of a short-secret round trip on owned key schedules, each timed alone on the
// provider and the library code the shipped object runs (linked here from the same sources):
//   Steps_ScheduleEncrypt / _Decrypt: symScheduleKey of one AES-128 key for one direction into
//            a schedule on the stack, then its wipe (a transient key, once per call);
//   Steps_Blocks: two blocks encrypted and two decrypted on kept schedules, one provider call
//            per block (the block work of a round trip);
//   Steps_ScheduleCopy: the dynamic key and one kept schedule copied under a read lock of the
//            key-state lock's type out of a non-dumped page, then wiped (once per dynamic-key
//            call);
//   Steps_RegisterClear: one clearing of every vector register (once per call of the block
//            engine, on its exit);
// The lock acquisitions are the Lock_* rows of hardening_bench.cpp. Single-threaded; test keys.
#include <KestCryptoProvider.h>
#include <ace/Guard_T.h>
#include <ace/RW_Thread_Mutex.h>
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "bench_env.h"
#include "foundation/register_hygiene.h"
#include "secret_wipe.h"

namespace kest_bench {
namespace {

ACE_RW_Thread_Mutex g_lock;

void scheduleStep(benchmark::State& state, int direction) {
  for (auto _ : state) {
    KestProvAesSchedule schedule;
    if (symScheduleKey(direction, kKey128, 16, &schedule) != 0) {
      state.SkipWithError("no AES instructions");
      return;
    }
    benchmark::DoNotOptimize(schedule.opaque);
    kest::wipe(&schedule, sizeof schedule, 0);
  }
}

void Steps_ScheduleEncrypt(benchmark::State& state) {
  scheduleStep(state, KEST_PROV_AES_ENCRYPT);
}

void Steps_ScheduleDecrypt(benchmark::State& state) {
  scheduleStep(state, KEST_PROV_AES_DECRYPT);
}

void Steps_Blocks(benchmark::State& state) {
  KestProvAesSchedule enc;
  KestProvAesSchedule dec;
  if (symScheduleKey(KEST_PROV_AES_ENCRYPT, kKey128, 16, &enc) != 0 ||
      symScheduleKey(KEST_PROV_AES_DECRYPT, kKey128, 16, &dec) != 0) {
    state.SkipWithError("no AES instructions");
    return;
  }
  unsigned char data[32] = {1, 2, 3};
  unsigned char cipher[32];
  for (auto _ : state) {
    int n = 0;
    bool ok = true;
    for (int b = 0; b < 2; ++b) {
      ok &= symEncryptScheduled(&enc, KEST_PROV_ALG_AES_ECB_TEXT, kKey128, 16, nullptr, 0,
                                data + 16 * b, 16, cipher + 16 * b, &n) == 0;
    }
    for (int b = 0; b < 2; ++b) {
      ok &= symDecryptScheduled(&dec, KEST_PROV_ALG_AES_ECB_TEXT, kKey128, 16, nullptr, 0,
                                cipher + 16 * b, 16, data + 16 * b, &n) == 0;
    }
    if (!ok) state.SkipWithError("block failed");
    benchmark::DoNotOptimize(data);
  }
}

void Steps_ScheduleCopy(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    state.SkipWithError("no page");
    return;
  }
  (void)madvise(page, size, MADV_DONTDUMP);
  struct Kept {
    KestProvAesSchedule schedule;
    unsigned char key[16];
  };
  auto* kept = static_cast<Kept*>(page);
  std::memcpy(kept->key, kKey128, 16);
  if (symScheduleKey(KEST_PROV_AES_ENCRYPT, kKey128, 16, &kept->schedule) != 0) {
    state.SkipWithError("no AES instructions");
  }
  for (auto _ : state) {
    Kept copy;
    {
      ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(g_lock);
      std::memcpy(copy.key, kept->key, sizeof copy.key);
      std::memcpy(&copy.schedule, &kept->schedule, sizeof copy.schedule);
    }
    benchmark::DoNotOptimize(copy.schedule.opaque);
    kest::wipe(&copy, sizeof copy, 0);
  }
  munmap(page, size);
}

void Steps_RegisterClear(benchmark::State& state) {
  for (auto _ : state) {
    kest::clearVectorRegisters();
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(Steps_ScheduleEncrypt);
BENCHMARK(Steps_ScheduleDecrypt);
BENCHMARK(Steps_Blocks);
BENCHMARK(Steps_ScheduleCopy);
BENCHMARK(Steps_RegisterClear);

}  // namespace kest_bench
