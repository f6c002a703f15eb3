// SPDX-License-Identifier: Apache-2.0
// Block loops of the AES paths over the crypto provider: one provider call per 16-byte block,
// on a key schedule for the call's direction, checked once per call (a run of blocks). Whole blocks
// go to the provider straight from the caller's data; only the zero-filled last chunk is copied
// (and wiped). Results are written in place into storage sized once. A schedule the call builds
// lives in its frame and is wiped on every exit; without one the call ends the provider's run of
// blocks, so the provider keeps no key past it.
#include "aes/block_engine.h"

#include <cstdint>
#include <cstring>

#include "foundation/cipher_text.h"
#include "foundation/crypto_provider.h"
#include "foundation/hex_codec.h"
#include "foundation/register_hygiene.h"
#include "secret_array.h"

namespace kest {
namespace {

// The schedule one call runs on: the caller's, or one built here and wiped when the call ends.
// On a schedule the blocks are one run of the provider's (checked once, one call per block, the
// vector registers cleared when the run ends). When the provider builds none, the blocks go
// through its per-thread run (symEncrypt / symDecrypt), ended by symForgetKeys when the call
// ends; that run calls into OpenSSL, whose own calls may be bound lazily and save the vector
// registers on the stack, so they are cleared before it (a local key copy may lie in them). On
// a schedule every call up to the call's exit clear is bound at load: no clear on entry.
class CallSchedule {
 public:
  CallSchedule(const BlockKey& key, int direction, int algorithm)
      : key_(key), algorithm_(algorithm), encrypt_(direction != 0) {
    if (key.schedule != nullptr) {
      schedule_ = key.schedule;
      accepted_ = symScheduledRunBegin(schedule_, direction, algorithm, key.key, key.keyLen) == 0;
    } else if (symScheduleKey(direction, key.key, key.keyLen, &own_) == 0) {
      // Built here from this key for this direction: nothing for a run's start to check but the
      // algorithm.
      schedule_ = &own_;
      owned_ = true;
      accepted_ = algorithm == kAlgCipherText || algorithm == kAlgCipherVector;
    } else {
      clearVectorRegisters();
    }
  }
  ~CallSchedule() {
    if (schedule_ != nullptr) symScheduledRunEnd();
    if (owned_) {
      kest::wipe(&own_, sizeof own_, 0);
    } else if (schedule_ == nullptr) {
      symForgetKeys();
    }
  }
  CallSchedule(const CallSchedule&) = delete;
  CallSchedule& operator=(const CallSchedule&) = delete;

  // One provider call on one block. in: 16 bytes, out: room for 16 (the provider writes 16).
  // Returns the provider's status and the reported length, clamped to one block.
  // True when the blocks run on an accepted schedule: each then yields exactly one block.
  bool wholeBlocks() const { return schedule_ != nullptr && accepted_; }
  const KestProvAesSchedule* scheduled() const { return schedule_; }

  // Decrypts `blocks` blocks of data over themselves (wholeBlocks() only); written counts the
  // bytes of the blocks done. The count stays in a local: the blocks do not wait on its stores.
  bool decryptInPlace(unsigned char* data, std::size_t blocks, std::size_t& written) const {
    for (std::size_t k = 0; k < blocks; ++k) {
      unsigned char* block = data + k * kBlockBytes;
      if (symDecryptScheduledBlock(schedule_, block, block) != 0) {
        written = k * kBlockBytes;
        return false;
      }
    }
    written = blocks * kBlockBytes;
    return true;
  }

  int transform(const unsigned char* in, unsigned char* out, std::size_t& outLen) const {
    if (schedule_ != nullptr) {
      const int status = !accepted_ ? 1
                         : encrypt_ ? symEncryptScheduledBlock(schedule_, in, out)
                                    : symDecryptScheduledBlock(schedule_, in, out);
      outLen = status == 0 ? kBlockBytes : 0;
      return status;
    }
    int reported = 0;
    const int inLen = static_cast<int>(kBlockBytes);
    const int status = (encrypt_ ? symEncrypt : symDecrypt)(algorithm_, key_.key, key_.keyLen,
                                                            nullptr, 0, in, inLen, out, &reported);
    outLen = reported < 0                               ? 0
             : reported > static_cast<int>(kBlockBytes) ? kBlockBytes
                                                        : static_cast<std::size_t>(reported);
    return status;
  }

 private:
  KestProvAesSchedule own_;  // written only by symScheduleKey
  const KestProvAesSchedule* schedule_ = nullptr;
  BlockKey key_;
  int algorithm_;
  bool encrypt_;
  bool owned_ = false;
  bool accepted_ = false;
};

std::size_t chunkCount(std::size_t n) {
  return (n + kBlockBytes - 1) / kBlockBytes;
}

// Calls sink(i, cipher) with the 16 cipher bytes of every chunk i of data (the last one
// zero-filled). Returns false at the first provider failure.
template <typename Sink>
bool encryptChunks(int algorithm, const unsigned char* data, std::size_t n, const BlockKey& key,
                   Sink sink) {
  const CallSchedule schedule(key, KEST_PROV_AES_ENCRYPT, algorithm);
  const std::size_t whole = n / kBlockBytes;
  unsigned char cipher[kBlockBytes];
  std::size_t ignored = 0;
  // On a schedule every block call writes all 16 bytes; through the provider's per-thread run
  // a short report leaves the rest of the zeroed buffer.
  const bool whole16 = schedule.wholeBlocks();
  for (std::size_t i = 0; i < whole; ++i) {
    if (!whole16) std::memset(cipher, 0, kBlockBytes);
    if (schedule.transform(data + i * kBlockBytes, cipher, ignored) != 0) {
      return false;
    }
    sink(i, cipher);
  }
  const std::size_t rest = n - whole * kBlockBytes;
  if (rest == 0) return true;
  unsigned char block[kBlockBytes] = {};
  std::memcpy(block, data + whole * kBlockBytes, rest);
  if (!whole16) std::memset(cipher, 0, kBlockBytes);
  const int status = schedule.transform(block, cipher, ignored);
  kest::wipe(block, sizeof block, 0);
  if (status != 0) return false;
  sink(whole, cipher);
  return true;
}

// Decrypts one 16-byte block straight to plain + written, which has room for 16 bytes, and
// counts the reported bytes.
inline bool decryptBlockInto(const CallSchedule& schedule, const unsigned char* block,
                             unsigned char* plain, std::size_t& written) {
  std::size_t outLen = 0;
  const int status = schedule.transform(block, plain + written, outLen);
  if (status == 0) written += outLen;
  return status == 0;
}

}  // namespace

std::size_t cipherTextLength(std::size_t n) {
  return chunkCount(n) * kBlockChars;
}

namespace {

bool encryptIntoText(const unsigned char* data, std::size_t n, const BlockKey& key, char* text) {
  if (!encryptChunks(kAlgCipherText, data, n, key,
                     [text](std::size_t i, const unsigned char* cipher) {
                       renderBlock(cipher, text + i * kBlockChars);
                     })) {
    return false;
  }
  applyMarker(text);
  return true;
}

}  // namespace

bool encryptToCipherTextBuffer(const unsigned char* data, std::size_t n, const BlockKey& key,
                               char* text) {
  const RegistersClearedOnExit registers;
  return encryptIntoText(data, n, key, text);
}

bool encryptToCipherText(const unsigned char* data, std::size_t n, const BlockKey& key,
                         std::string& text) {
  const RegistersClearedOnExit registers;
  text = std::string(cipherTextLength(n), '\0');  // cipher text: the old storage holds no secret
  if (!encryptIntoText(data, n, key, text.data())) {
    text.clear();
    return false;
  }
  return true;
}

bool encryptToCipherText(const unsigned char* data, std::size_t n, const unsigned char* key,
                         int keyLen, std::string& text) {
  return encryptToCipherText(data, n, BlockKey{key, keyLen, nullptr}, text);
}

namespace {

bool decryptGroupsInto(const char* text, std::size_t groups, const BlockKey& key,
                       unsigned char* plain, std::size_t& written) {
  written = 0;
  if (groups == 0) return true;
  const CallSchedule schedule(key, KEST_PROV_AES_DECRYPT, kAlgCipherText);
  // First every group is decoded in place (cipher bytes, not secret), then each block is
  // decrypted over itself: one tight decoding loop, then one provider call per block.
  decodeMarkedGroup(text, plain);
  decodeGroups(text + kBlockChars, groups - 1, plain + kBlockBytes);
  if (schedule.wholeBlocks()) return schedule.decryptInPlace(plain, groups, written);
  for (std::size_t k = 0; k < groups; ++k) {
    unsigned char* block = plain + k * kBlockBytes;
    if (written != k * kBlockBytes) {
      // Only after a short report from the provider: the output would overlap this input.
      unsigned char copy[kBlockBytes];
      std::memcpy(copy, block, kBlockBytes);
      if (!decryptBlockInto(schedule, copy, plain, written)) return false;
      continue;
    }
    if (!decryptBlockInto(schedule, block, plain, written)) return false;
  }
  return true;
}

}  // namespace

bool decryptCipherTextGroupsInto(const char* text, std::size_t groups, const BlockKey& key,
                                 unsigned char* plain, std::size_t& written) {
  const RegistersClearedOnExit registers;
  return decryptGroupsInto(text, groups, key, plain, written);
}

bool encryptToCipherVector(const unsigned char* data, std::size_t n, const BlockKey& key,
                           std::vector<char>& vector) {
  const RegistersClearedOnExit registers;
  vector.assign(chunkCount(n) * kBlockBytes, 0);
  char* bytes = vector.data();
  if (!encryptChunks(kAlgCipherVector, data, n, key,
                     [bytes](std::size_t i, const unsigned char* cipher) {
                       std::memcpy(bytes + i * kBlockBytes, cipher, kBlockBytes);
                     })) {
    vector.clear();
    return false;
  }
  return true;
}

bool decryptCipherVectorBlocksInto(const char* bytes, std::size_t blocks, const BlockKey& key,
                                   unsigned char* plain, std::size_t& written) {
  const RegistersClearedOnExit registers;
  written = 0;
  const CallSchedule schedule(key, KEST_PROV_AES_DECRYPT, kAlgCipherVector);
  if (schedule.wholeBlocks()) {
    // Out of the caller's vector into plain: the same loop as in place, block by block.
    for (std::size_t k = 0; k < blocks; ++k) {
      const auto* block = reinterpret_cast<const unsigned char*>(bytes + k * kBlockBytes);
      if (symDecryptScheduledBlock(schedule.scheduled(), block, plain + k * kBlockBytes) != 0) {
        written = k * kBlockBytes;
        return false;
      }
    }
    written = blocks * kBlockBytes;
    return true;
  }
  for (std::size_t k = 0; k < blocks; ++k) {
    const auto* block = reinterpret_cast<const unsigned char*>(bytes + k * kBlockBytes);
    if (!decryptBlockInto(schedule, block, plain, written)) return false;
  }
  return true;
}

void stripZeroFill(std::string& plain) {
  // Eight bytes at a time over the fill (at most 15 bytes), then byte by byte within the last
  // word that is not zero.
  const char* p = plain.data();
  std::size_t n = plain.size();
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p + n - 8, 8);
    if (word != 0) break;
    n -= 8;
  }
  while (n > 0 && p[n - 1] == '\0') --n;
  if (n > 0) plain.resize(n);
}

}  // namespace kest
