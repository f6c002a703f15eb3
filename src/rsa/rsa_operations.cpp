// SPDX-License-Identifier: Apache-2.0
// The operations of KestRSACipher over the key store: public key export, RSA-OAEP encryption
// and decryption, and AES encryption under a plain or an RSA-wrapped key.
//
// Thread-safety: once loaded, every operation takes only the read lock of m_rwLock, so all of
// them run in parallel; a private-key decryption holds it only until the PKCS #8 key is
// decrypted. If the read lock cannot be taken, an operation fails with the code of its own
// key step (4 for the public key export, 6 for encryption, 3 for decryption).
// Wipes: the decrypted password (0xCC), the 4096-byte RSA buffer after a private-key
// decryption (0xCC), and an unwrapped AES key (zeros) before release.
#include <KestCipher.h>
#include <ace/Guard_T.h>

#include <cstring>
#include <new>

#include "aes/block_engine.h"
#include "rsa/rsa_key_store.h"
#include "secret_array.h"
#include "string_wipe_guard.h"

namespace {

using ReadGuard = ACE_Read_Guard<ACE_RW_Thread_Mutex>;
constexpr int kMaxPublicInput = 200;

// A new array holding n bytes of src; null when it cannot be allocated.
char* copyToCaller(const void* src, int n) {
  char* out = new (std::nothrow) char[n > 0 ? n : 1];
  if (out != nullptr && n > 0) std::memcpy(out, src, static_cast<std::size_t>(n));
  return out;
}

// The RSA output buffer of a private-key decryption: overwritten with 0xCC when it goes.
struct PlainRsaBuffer {
  unsigned char bytes[kest::kRsaBufferSize];
  PlainRsaBuffer() { std::memset(bytes, 0, sizeof bytes); }
  ~PlainRsaBuffer() { kest::wipe(bytes, sizeof bytes); }
};

}  // namespace

int KestRSAKeyStore::copyPublicKey(char** key, int& length) {
  const int loaded = ensureLoaded();
  if (loaded != kest::kRsaOk) return loaded;
  ReadGuard guard(m_rwLock);
  if (!guard.locked()) return kest::kRsaPublicKeyUnusable;
  if (key == nullptr) return kest::kRsaNoRoot;
  *key = copyToCaller(m_pPublicKeyDer, m_nPublicKeyDerLen);
  if (*key == nullptr) return kest::kRsaAllocationFailed;
  length = m_nPublicKeyDerLen;
  return kest::kRsaOk;
}

int KestRSAKeyStore::publicEncrypt(const char* in, int inLen, char** out, int& outLen) {
  if (in == nullptr || inLen <= 0 || out == nullptr) return kest::kRsaInvalidArgument;
  if (inLen > kMaxPublicInput) return kest::kRsaInputTooLong;
  const int loaded = ensureLoaded();
  if (loaded != kest::kRsaOk) return loaded;
  ReadGuard guard(m_rwLock);
  if (!guard.locked()) return kest::kRsaEncryptFailed;

  unsigned char buffer[kest::kRsaBufferSize] = {};
  int n = 0;
  if (publicKeyEncrypt(m_pPublicKey, reinterpret_cast<const unsigned char*>(in), inLen,
                       kest::kRsaOption, buffer, &n) != 0) {
    return kest::kRsaEncryptFailed;
  }
  *out = copyToCaller(buffer, n);
  if (*out == nullptr) return kest::kRsaAllocationFailed;
  outLen = n;
  return kest::kRsaOk;
}

int KestRSAKeyStore::privateDecrypt(const char* in, int inLen, char** out, int& outLen) {
  if (in == nullptr || inLen <= 0 || out == nullptr) return kest::kRsaInvalidArgument;
  const int loaded = ensureLoaded();
  if (loaded != kest::kRsaOk) return loaded;

  std::string password;
  kest::StringWipeGuard wipePassword(&password);
  kest::PrivateKeyInfoPtr keyInfo;
  {
    ReadGuard guard(m_rwLock);
    if (!guard.locked()) return kest::kRsaPrivateKeyUnusable;
    (void)KestAESCipher_i::decryptEx(m_strKeyPassword, password);
    KestProvPrivateKeyInfo* info = nullptr;
    const int status =
        pkcs8DecryptKey(m_pEncryptedKey, reinterpret_cast<const unsigned char*>(password.c_str()),
                        static_cast<int>(password.size()), &info);
    keyInfo.reset(info);
    if (status != 0) return kest::kRsaPrivateKeyUnusable;
  }
  kest::KeyObjectPtr privateKey(pkcs8ExtractKey(keyInfo.get()));
  if (!privateKey) return kest::kRsaPrivateKeyUnusable;

  PlainRsaBuffer buffer;
  int n = 0;
  const int status = privateKeyDecrypt(privateKey.get(), reinterpret_cast<const unsigned char*>(in),
                                       inLen, kest::kRsaOption, buffer.bytes, &n);
  keyInfo.reset();
  privateKey.reset();
  if (status != 0) return kest::kRsaDecryptFailed;
  *out = copyToCaller(buffer.bytes, n);
  if (*out == nullptr) return kest::kRsaAllocationFailed;
  outLen = n;
  return kest::kRsaOk;
}

std::string KestRSAKeyStore::aesEncrypt(const char* data, int dataLen, const char* key,
                                        int keyLen) {
  std::string text;
  if (data == nullptr || dataLen <= 0 || key == nullptr || keyLen <= 0) return text;
  kest::encryptToCipherText(reinterpret_cast<const unsigned char*>(data),
                            static_cast<std::size_t>(dataLen),
                            reinterpret_cast<const unsigned char*>(key), keyLen, text);
  return text;
}

std::string KestRSAKeyStore::aesEncryptWithWrappedKey(const char* data, int dataLen,
                                                      const char* wrappedKey, int wrappedKeyLen) {
  char* key = nullptr;
  int keyLen = 0;
  if (privateDecrypt(wrappedKey, wrappedKeyLen, &key, keyLen) != kest::kRsaOk) return std::string();
  // The unwrapped key is zeroed and released on every exit, an exception included.
  kest::WipedArray<char> owner(key, static_cast<std::size_t>(keyLen));
  return aesEncrypt(data, dataLen, key, keyLen);
}

void KestRSAKeyStore::releaseBuffer(const char* p) {
  delete[] p;
}
