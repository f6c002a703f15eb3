// SPDX-License-Identifier: Apache-2.0
// symScheduleKey / symEncryptScheduled / symDecryptScheduled and the run of blocks
// (symScheduledRunBegin, symEncryptScheduledBlock / symDecryptScheduledBlock,
// symScheduledRunEnd): AES-ECB on one 16-byte block with round keys in memory the caller places,
// computed and used with the processor's AES instructions (AES-NI).
//
// Constant time: the key expansion (AESENCLAST for SubWord, byte shuffles, XORs), the inverse
// schedule (AESIMC) and the rounds (AESENC / AESDEC) have no branch and no memory index that
// depends on a key or data byte; the loops depend only on the key length. Every value lives in
// registers or in the caller's schedule: this file is always compiled with optimisation (see
// platform/CMakeLists.txt), so that no intermediate round key is spilled to the provider's own
// stack, where it would outlive the call. The provider keeps nothing between calls.
//
// Without AES instructions (or on another architecture than x86-64) symScheduleKey refuses, and
// callers use symEncrypt / symDecrypt over OpenSSL.
#include <cstdint>
#include <cstring>

#include "KestCryptoProvider.h"
#include "provider_hooks.h"
#include "register_clear.h"
#include "secret_wipe.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KEST_HAVE_AESNI_CODE 1
#endif

namespace {

constexpr int kBlock = 16;
constexpr int kMaxRounds = 14;

// The opaque bytes of KestProvAesSchedule.
struct Layout {
  alignas(16) unsigned char roundKeys[kMaxRounds + 1][kBlock];  // in the order the rounds use them
  unsigned char key[32];    // the key (keyLen bytes), checked on every block
  std::uint32_t keyLen;     // 16, 24 or 32; 0: no schedule
  std::uint32_t rounds;     // 10, 12 or 14
  std::uint32_t direction;  // KEST_PROV_AES_ENCRYPT or KEST_PROV_AES_DECRYPT
  std::uint32_t reserved;
};
static_assert(sizeof(Layout) == KEST_PROV_AES_SCHEDULE_BYTES, "schedule size");
static_assert(alignof(KestProvAesSchedule) >= alignof(Layout), "schedule alignment");

Layout& layoutOf(KestProvAesSchedule* s) {
  return *reinterpret_cast<Layout*>(s->opaque);
}
const Layout& layoutOf(const KestProvAesSchedule* s) {
  return *reinterpret_cast<const Layout*>(s->opaque);
}

#ifdef KEST_HAVE_AESNI_CODE

#define KEST_AES_TARGET __attribute__((target("aes,ssse3")))

// Read from libgcc's processor model, set up when the library is loaded: no guard, no call.
bool processorHasAes() {
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
}

// Whether s was built from key: the lengths, then the bytes compared in vector registers only
// (cleared after each call), without an early exit.
KEST_AES_TARGET inline bool scheduleOfKey(const Layout& s, const unsigned char* key, int keyLen) {
  if (keyLen <= 0 || s.keyLen != static_cast<std::uint32_t>(keyLen)) return false;
  const auto* mine = reinterpret_cast<const __m128i*>(s.key);
  __m128i diff =
      _mm_xor_si128(_mm_loadu_si128(mine), _mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
  if (keyLen == 24) {
    diff = _mm_or_si128(diff,
                        _mm_xor_si128(_mm_loadl_epi64(mine + 1),
                                      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(key + 16))));
  } else if (keyLen == 32) {
    diff = _mm_or_si128(diff,
                        _mm_xor_si128(_mm_loadu_si128(mine + 1),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16))));
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xffff;
}

// Zeroes the round keys after the last one the expansion wrote, and the key bytes.
KEST_AES_TARGET inline void clearUnusedRows(Layout& s) {
  for (unsigned r = s.rounds + 1; r <= kMaxRounds; ++r) {
    _mm_store_si128(reinterpret_cast<__m128i*>(s.roundKeys[r]), _mm_setzero_si128());
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s.key), _mm_setzero_si128());
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s.key + 16), _mm_setzero_si128());
}

// The key into s.key with fixed-size copies, which the compiler inlines: no call out of this
// file while key bytes are in registers.
KEST_AES_TARGET inline void copyKey(Layout& s, const unsigned char* key, int keyLen) {
  switch (keyLen) {
    case 16: std::memcpy(s.key, key, 16); break;
    case 24: std::memcpy(s.key, key, 24); break;
    default: std::memcpy(s.key, key, 32); break;
  }
}

KEST_AES_TARGET inline __m128i loadRoundKey(const Layout& s, unsigned r) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(s.roundKeys[r]));
}

KEST_AES_TARGET inline void storeRoundKey(Layout& s, unsigned r, __m128i k) {
  _mm_store_si128(reinterpret_cast<__m128i*>(s.roundKeys[r]), k);
}

// AES-128: each round key from the one before, four words at a time. AESENCLAST on four copies
// of RotWord(w3) gives SubWord(RotWord(w3)) XOR rcon in every word (ShiftRows moves nothing when
// the four columns are equal). kInverse writes the schedule of the equivalent inverse cipher in
// the same pass (see invert): the round keys in reverse order, InvMixColumns on the inner ones.
template <bool kInverse>
KEST_AES_TARGET void expand128(const unsigned char* key, Layout& s) {
  const __m128i rotate =
      _mm_setr_epi8(13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12);
  __m128i rcon = _mm_set1_epi32(1);
  __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  storeRoundKey(s, kInverse ? 10 : 0, k);
  for (unsigned r = 1; r <= 10; ++r) {
    const __m128i t = _mm_aesenclast_si128(_mm_shuffle_epi8(k, rotate), rcon);
    rcon = r == 8 ? _mm_set1_epi32(0x1b) : _mm_slli_epi32(rcon, 1);
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 8));
    k = _mm_xor_si128(k, t);
    if (!kInverse) {
      storeRoundKey(s, r, k);
    } else {
      storeRoundKey(s, 10 - r, r == 10 ? k : _mm_aesimc_si128(k));
    }
  }
}

// SubWord(w): AESENCLAST with a zero round key on four copies of w.
KEST_AES_TARGET inline std::uint32_t subWord(std::uint32_t w) {
  const __m128i x = _mm_set1_epi32(static_cast<int>(w));
  return static_cast<std::uint32_t>(
      _mm_cvtsi128_si32(_mm_aesenclast_si128(x, _mm_setzero_si128())));
}

// AES-192 and AES-256: the word recurrence of FIPS 197, 5.2, written straight into the schedule.
template <std::size_t Nk>
KEST_AES_TARGET void expandWords(const unsigned char* key, Layout& s) {
  constexpr std::size_t kWords = 4 * (Nk + 7);
  static const std::uint8_t kRcon[10] = {1, 2, 4, 8, 16, 32, 64, 128, 0x1b, 0x36};
  unsigned char* w = &s.roundKeys[0][0];
  std::memcpy(w, key, 4 * Nk);
  for (std::size_t i = Nk; i < kWords; ++i) {
    std::uint32_t t = 0;
    std::uint32_t back = 0;
    std::memcpy(&t, w + 4 * (i - 1), 4);
    std::memcpy(&back, w + 4 * (i - Nk), 4);
    if (i % Nk == 0) {
      const std::uint32_t sub = subWord(t);
      t = ((sub >> 8) | (sub << 24)) ^ kRcon[i / Nk - 1];  // SubWord(RotWord(t)) ^ rcon
    } else if (Nk > 6 && i % Nk == 4) {
      t = subWord(t);
    }
    t ^= back;
    std::memcpy(w + 4 * i, &t, 4);
  }
}

// The schedule of the equivalent inverse cipher (FIPS 197, 5.3.5), in place: the round keys in
// reverse order, InvMixColumns applied to all but the first and the last.
KEST_AES_TARGET void invert(Layout& s) {
  for (unsigned i = 0, j = s.rounds; i < j; ++i, --j) {
    const __m128i a = loadRoundKey(s, i);
    storeRoundKey(s, i, loadRoundKey(s, j));
    storeRoundKey(s, j, a);
  }
  for (unsigned r = 1; r < s.rounds; ++r) storeRoundKey(s, r, _mm_aesimc_si128(loadRoundKey(s, r)));
}

// The schedule of key for encryption, or with inverse for decryption.
bool expand(const unsigned char* key, int keyLen, bool inverse, Layout& s) {
  if (!processorHasAes() || (keyLen != 16 && keyLen != 24 && keyLen != 32)) return false;
  s.rounds = static_cast<std::uint32_t>(keyLen / 4 + 6);
  if (keyLen == 16) {
    if (inverse) {
      expand128<true>(key, s);
    } else {
      expand128<false>(key, s);
    }
    return true;
  }
  if (keyLen == 24) {
    expandWords<6>(key, s);
  } else {
    expandWords<8>(key, s);
  }
  if (inverse) invert(s);
  return true;
}

// AES-128, the library's key length, with its ten rounds unrolled; the other lengths loop.
KEST_AES_TARGET void encryptBlock(const Layout& s, const unsigned char* in, unsigned char* out) {
  __m128i x =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), loadRoundKey(s, 0));
  if (s.rounds == 10) {
    x = _mm_aesenc_si128(x, loadRoundKey(s, 1));
    x = _mm_aesenc_si128(x, loadRoundKey(s, 2));
    x = _mm_aesenc_si128(x, loadRoundKey(s, 3));
    x = _mm_aesenc_si128(x, loadRoundKey(s, 4));
    x = _mm_aesenc_si128(x, loadRoundKey(s, 5));
    x = _mm_aesenc_si128(x, loadRoundKey(s, 6));
    x = _mm_aesenc_si128(x, loadRoundKey(s, 7));
    x = _mm_aesenc_si128(x, loadRoundKey(s, 8));
    x = _mm_aesenc_si128(x, loadRoundKey(s, 9));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesenclast_si128(x, loadRoundKey(s, 10)));
    return;
  }
  for (unsigned r = 1; r < s.rounds; ++r) x = _mm_aesenc_si128(x, loadRoundKey(s, r));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_aesenclast_si128(x, loadRoundKey(s, s.rounds)));
}

KEST_AES_TARGET void decryptBlock(const Layout& s, const unsigned char* in, unsigned char* out) {
  __m128i x =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), loadRoundKey(s, 0));
  if (s.rounds == 10) {
    x = _mm_aesdec_si128(x, loadRoundKey(s, 1));
    x = _mm_aesdec_si128(x, loadRoundKey(s, 2));
    x = _mm_aesdec_si128(x, loadRoundKey(s, 3));
    x = _mm_aesdec_si128(x, loadRoundKey(s, 4));
    x = _mm_aesdec_si128(x, loadRoundKey(s, 5));
    x = _mm_aesdec_si128(x, loadRoundKey(s, 6));
    x = _mm_aesdec_si128(x, loadRoundKey(s, 7));
    x = _mm_aesdec_si128(x, loadRoundKey(s, 8));
    x = _mm_aesdec_si128(x, loadRoundKey(s, 9));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesdeclast_si128(x, loadRoundKey(s, 10)));
    return;
  }
  for (unsigned r = 1; r < s.rounds; ++r) x = _mm_aesdec_si128(x, loadRoundKey(s, r));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_aesdeclast_si128(x, loadRoundKey(s, s.rounds)));
}

// Zeroes the registers that may still hold round keys, key bytes or a block once a call is
// done: they are caller-saved, and the next call that the dynamic linker resolves lazily (or a
// signal) saves them on the stack, below the frames a caller has wiped. The block calls touch
// key bytes in vector registers only; the key expansion also in general ones.
inline void clearVectorRegisters() {
  kest::clearXmmRegisters();
}

inline void clearScratchRegisters() {
  __asm__ __volatile__(
      "xorl %%eax, %%eax\n\txorl %%ecx, %%ecx\n\txorl %%edx, %%edx\n\t"
      "xorl %%esi, %%esi\n\txorl %%edi, %%edi\n\txorl %%r8d, %%r8d\n\t"
      "xorl %%r9d, %%r9d\n\txorl %%r10d, %%r10d\n\txorl %%r11d, %%r11d"
      :
      :
      : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "cc");
  kest::clearXmmRegisters();
}

#else

inline void clearVectorRegisters() {}
inline void clearScratchRegisters() {}

bool scheduleOfKey(const Layout&, const unsigned char*, int) {
  return false;
}
void copyKey(Layout&, const unsigned char*, int) {}
bool expand(const unsigned char*, int, bool, Layout&) {
  return false;
}
void clearUnusedRows(Layout&) {}
void encryptBlock(const Layout&, const unsigned char*, unsigned char*) {}
void decryptBlock(const Layout&, const unsigned char*, unsigned char*) {}

#endif

int transformScheduled(int direction, const KestProvAesSchedule* schedule, int algorithm,
                       const unsigned char* key, int keyLen, const unsigned char* iv, int ivLen,
                       const unsigned char* in, int inLen, unsigned char* out, int* outLen) {
  if (algorithm != KEST_PROV_ALG_AES_ECB_TEXT && algorithm != KEST_PROV_ALG_AES_ECB) return 1;
  if (schedule == nullptr || key == nullptr || in == nullptr || out == nullptr ||
      outLen == nullptr) {
    return 1;
  }
  if (iv != nullptr || ivLen != 0 || inLen != kBlock) return 1;
  const Layout& s = layoutOf(schedule);
  const bool ofKey =
      s.direction == static_cast<std::uint32_t>(direction) && scheduleOfKey(s, key, keyLen);
  if (ofKey && direction == KEST_PROV_AES_ENCRYPT) {
    encryptBlock(s, in, out);
  } else if (ofKey) {
    decryptBlock(s, in, out);
  }
  clearVectorRegisters();
  if (!ofKey) return 1;
  *outLen = kBlock;
  return 0;
}

// The checks of transformScheduled that do not depend on the block: 0 when blocks of this
// algorithm may run on schedule for direction under key.
int acceptRun(int direction, const KestProvAesSchedule* schedule, int algorithm,
              const unsigned char* key, int keyLen) {
  if (algorithm != KEST_PROV_ALG_AES_ECB_TEXT && algorithm != KEST_PROV_ALG_AES_ECB) return 1;
  if (schedule == nullptr || key == nullptr) return 1;
  const Layout& s = layoutOf(schedule);
  // The compared key bytes stay in vector registers with the run's round keys: the run's end
  // clears them all.
  return s.direction == static_cast<std::uint32_t>(direction) && scheduleOfKey(s, key, keyLen) ? 0
                                                                                               : 1;
}

}  // namespace

extern "C" int symScheduleKey(int direction, const unsigned char* key, int keyLen,
                              KestProvAesSchedule* schedule) {
  if (schedule == nullptr) return 1;
  Layout& s = layoutOf(schedule);
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_SYM_SCHEDULE) || key == nullptr ||
      (direction != KEST_PROV_AES_ENCRYPT && direction != KEST_PROV_AES_DECRYPT) ||
      !expand(key, keyLen, direction == KEST_PROV_AES_DECRYPT, s)) {
    kest::wipe(schedule, sizeof *schedule, 0);
    return 1;
  }
  // Every byte the expansion did not write is zeroed here, with 16-byte stores: a schedule holds
  // nothing of an earlier one, without a wipe of the whole before the expansion.
  clearUnusedRows(s);
  copyKey(s, key, keyLen);
  s.reserved = 0;
  clearScratchRegisters();
  s.keyLen = static_cast<std::uint32_t>(keyLen);
  s.direction = static_cast<std::uint32_t>(direction);
  return 0;
}

extern "C" int symEncryptScheduled(const KestProvAesSchedule* schedule, int algorithm,
                                   const unsigned char* key, int keyLen, const unsigned char* iv,
                                   int ivLen, const unsigned char* in, int inLen,
                                   unsigned char* out, int* outLen) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_SYM_ENCRYPT)) return 1;
  return transformScheduled(KEST_PROV_AES_ENCRYPT, schedule, algorithm, key, keyLen, iv, ivLen, in,
                            inLen, out, outLen);
}

extern "C" int symDecryptScheduled(const KestProvAesSchedule* schedule, int algorithm,
                                   const unsigned char* key, int keyLen, const unsigned char* iv,
                                   int ivLen, const unsigned char* in, int inLen,
                                   unsigned char* out, int* outLen) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_SYM_DECRYPT)) return 1;
  return transformScheduled(KEST_PROV_AES_DECRYPT, schedule, algorithm, key, keyLen, iv, ivLen, in,
                            inLen, out, outLen);
}

extern "C" int symScheduledRunBegin(const KestProvAesSchedule* schedule, int direction,
                                    int algorithm, const unsigned char* key, int keyLen) {
  if (direction != KEST_PROV_AES_ENCRYPT && direction != KEST_PROV_AES_DECRYPT) return 1;
  return acceptRun(direction, schedule, algorithm, key, keyLen);
}

// No check and no register clearing here: symScheduledRunBegin checked the schedule once, and
// the run's end clears the registers (symScheduledRunEnd). A block costs its rounds.
extern "C" int symEncryptScheduledBlock(const KestProvAesSchedule* schedule,
                                        const unsigned char* in, unsigned char* out) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_SYM_ENCRYPT)) return 1;
  encryptBlock(layoutOf(schedule), in, out);
  return 0;
}

extern "C" int symDecryptScheduledBlock(const KestProvAesSchedule* schedule,
                                        const unsigned char* in, unsigned char* out) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_SYM_DECRYPT)) return 1;
  decryptBlock(layoutOf(schedule), in, out);
  return 0;
}

extern "C" void symScheduledRunEnd(void) {
  clearVectorRegisters();
}
