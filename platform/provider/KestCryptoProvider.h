// SPDX-License-Identifier: Apache-2.0
// The crypto provider: every cryptographic primitive the library uses, behind a small C
// interface. This build sits on OpenSSL 3 libcrypto.
//
// Conventions: status results are 0 on success; handle results are null on failure; an (out)
// argument is written by the provider. Every function may be called from any thread; key
// objects may be used by several threads at once. Release functions accept null.
//
// Fixed values:
//   algorithm 0x20012 (131090) and 0x12 (18): AES-ECB on one 16-byte block, no padding, no IV;
//     key length 16, 24 or 32 selects AES-128, -192 or -256.
//   direction 1 (encryption) and 0 (decryption) of a key schedule.
//   pbkdfDeriveKey scheme 47, function 1: PBKDF2 with HMAC-SHA-256.
//   object type 6: PEM "ENCRYPTED PRIVATE KEY" (encrypted PKCS #8) holding an RSA key.
//   RSA option 0: RSA-OAEP with SHA-1, MGF1-SHA-1 and an empty label.
//   RSA output: at most 4096 bytes; a longer modulus is refused.
#ifndef KEST_CRYPTO_PROVIDER_H
#define KEST_CRYPTO_PROVIDER_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KEST_PROV_ALG_AES_ECB_TEXT = 0x20012,
  KEST_PROV_ALG_AES_ECB = 0x12,
  KEST_PROV_PBKDF_SCHEME_PBKDF2 = 47,
  KEST_PROV_PBKDF_PRF_HMAC_SHA256 = 1,
  KEST_PROV_OBJECT_ENCRYPTED_PKCS8_PEM = 6,
  KEST_PROV_RSA_OAEP_SHA1 = 0,
  KEST_PROV_RSA_MAX_OUTPUT = 4096,
  KEST_PROV_AES_DECRYPT = 0,
  KEST_PROV_AES_ENCRYPT = 1,
  KEST_PROV_AES_SCHEDULE_BYTES = 288
};

// The round keys of one AES key for one direction, in memory the caller places (a stack frame,
// a page of its own), so that the caller decides where a schedule lives and when it is wiped.
// Opaque. It holds the key itself: wipe all of it when done. All zero is no schedule, and the
// scheduled block calls refuse it. Plain bytes: it may be copied with memcpy.
typedef struct KestProvAesSchedule {
  unsigned char opaque[KEST_PROV_AES_SCHEDULE_BYTES];
} __attribute__((aligned(16))) KestProvAesSchedule;

typedef struct KestProvEncryptedKey KestProvEncryptedKey;      // encrypted PKCS #8 key
typedef struct KestProvPrivateKeyInfo KestProvPrivateKeyInfo;  // decrypted PKCS #8 key info
typedef struct KestProvKeyObject KestProvKeyObject;            // asymmetric key object
typedef struct KestProvPublicKeyInfo KestProvPublicKeyInfo;    // X.509 SubjectPublicKeyInfo

// One-time library initialisation. Safe to call more than once.
void providerInitLogLock(void);

// Makes a fork safe for OpenSSL's own locks, which OpenSSL 3 does not release in a child: from
// the first call on (once per process; every function that enters OpenSSL also calls it), the
// fork of any thread waits until no thread is inside OpenSSL through this provider, and holds
// new such calls back until it has returned, in the parent and in the child. A caller that
// registers fork handlers of its own that take locks held around provider calls calls this
// first, so that its handlers run before the provider's. Safe to call more than once.
void providerProtectAcrossFork(void);

// Encrypts (decrypts) the 16 bytes at `in` into out[0..15] and sets *outLen to 16.
// Returns non-zero, writing nothing to out, for an unknown algorithm, a key length other than
// 16/24/32, an IV, an input length other than 16, or a null pointer.
int symEncrypt(int algorithm, const unsigned char* key, int keyLen, const unsigned char* iv,
               int ivLen, const unsigned char* in, int inLen, unsigned char* out, int* outLen);
int symDecrypt(int algorithm, const unsigned char* key, int keyLen, const unsigned char* iv,
               int ivLen, const unsigned char* in, int inLen, unsigned char* out, int* outLen);
// Ends this thread's run of symEncrypt / symDecrypt blocks: the provider keeps each thread's
// last key set up between blocks (so that a run under one key costs no key set-up per block),
// and after this call holds no copy of it, neither the key nor its schedule. Call it when the
// blocks of one operation are done. Never fails; a thread that ends forgets its keys too.
void symForgetKeys(void);

// Builds into *schedule the schedule of key (keyLen 16, 24 or 32 bytes) for direction (1 or 0),
// with the processor's AES instructions: constant time, nothing kept by the provider, nothing
// left on its stack. Returns 0, or non-zero with *schedule all zero when the processor has no
// AES instructions, for another key length or direction, or a null pointer. A caller that gets
// non-zero uses symEncrypt / symDecrypt instead.
int symScheduleKey(int direction, const unsigned char* key, int keyLen,
                   KestProvAesSchedule* schedule);
// symEncrypt / symDecrypt on a schedule that symScheduleKey built from the same key for this
// direction: the arguments after the schedule, the results and the refusals are symEncrypt's;
// a schedule of another key, key length or direction, or an all-zero one, is refused too. The
// provider keeps nothing between calls: nothing to forget. Thread-safe; the schedule is only
// read.
int symEncryptScheduled(const KestProvAesSchedule* schedule, int algorithm,
                        const unsigned char* key, int keyLen, const unsigned char* iv, int ivLen,
                        const unsigned char* in, int inLen, unsigned char* out, int* outLen);
int symDecryptScheduled(const KestProvAesSchedule* schedule, int algorithm,
                        const unsigned char* key, int keyLen, const unsigned char* iv, int ivLen,
                        const unsigned char* in, int inLen, unsigned char* out, int* outLen);

// A run of blocks on one schedule, for a caller that transforms many blocks under one key: what
// symEncryptScheduled checks on every block is checked once by symScheduledRunBegin (0: the run
// may go on; non-zero for another algorithm than the two above, a schedule of another key, key
// length or direction, an all-zero one, or a null pointer). Then each block is one call of
// symEncryptScheduledBlock / symDecryptScheduledBlock (the direction begun), which checks
// nothing and does not clear the vector registers: 16 bytes from in, 16 bytes to out, 0 (in the
// fault-injection build non-zero when an armed fault fails the block, which writes nothing).
// A schedule symScheduleKey has just built for the direction from the same key needs no
// symScheduledRunBegin (the algorithm is the caller's to check).
// symScheduledRunEnd clears the vector registers, which hold round keys and the last block
// until then; call it once the run's blocks are done, before any call that may save them (a
// lazily bound call, a system call). Thread-safe; the schedule is only read.
int symScheduledRunBegin(const KestProvAesSchedule* schedule, int direction, int algorithm,
                         const unsigned char* key, int keyLen);
int symEncryptScheduledBlock(const KestProvAesSchedule* schedule, const unsigned char* in,
                             unsigned char* out);
int symDecryptScheduledBlock(const KestProvAesSchedule* schedule, const unsigned char* in,
                             unsigned char* out);
void symScheduledRunEnd(void);

// Derives keyLen bytes into out. Deterministic. Returns non-zero for another scheme or
// function, a non-positive iteration count or key length, or a null pointer with a length.
int pbkdfDeriveKey(int scheme, int prf, const unsigned char* password, int passwordLen,
                   const unsigned char* salt, int saltLen, int iterations, int keyLen,
                   unsigned char* out);

// Decodes the zero-terminated PEM text as `objectType` (6 only). The password is not needed to
// decode and is not used. Returns null on failure.
KestProvEncryptedKey* pemDecode(const char* pemText, int objectType, const unsigned char* password,
                                int passwordLen);
// Decrypts an encrypted PKCS #8 key into *keyInfo. Returns 0, or non-zero with *keyInfo null.
int pkcs8DecryptKey(const KestProvEncryptedKey* encryptedKey, const unsigned char* password,
                    int passwordLen, KestProvPrivateKeyInfo** keyInfo);
// The RSA private key held by keyInfo, as a key object; null for another key type.
KestProvKeyObject* pkcs8ExtractKey(const KestProvPrivateKeyInfo* keyInfo);
void pkcs8FreeKey(KestProvPrivateKeyInfo* keyInfo);
void pkcs8FreeEncryptedKey(KestProvEncryptedKey* encryptedKey);

// An empty key object.
KestProvKeyObject* keyObjectNew(void);
// Makes destination hold the public half of source alone. Non-zero for a null argument or a
// source without a key.
int keyObjectCopyPublic(const KestProvKeyObject* source, KestProvKeyObject* destination);
void keyObjectFree(KestProvKeyObject* key);

KestProvPublicKeyInfo* publicKeyInfoCreate(const KestProvKeyObject* key);
// DER of the SubjectPublicKeyInfo in a new buffer; *length its size. A caller that keeps it
// never releases it; one that does not releases it with publicKeyInfoFreeEncoding.
unsigned char* publicKeyInfoEncode(const KestProvPublicKeyInfo* info, int* length);
// Releases a buffer publicKeyInfoEncode returned; null does nothing.
void publicKeyInfoFreeEncoding(unsigned char* der);
void publicKeyInfoFree(KestProvPublicKeyInfo* info);

// RSA with `option` (0 only) into out, which has room for 4096 bytes; *outLen the result's
// length. Non-zero for an input that does not fit the key or a modulus over 4096 bytes.
int publicKeyEncrypt(const KestProvKeyObject* key, const unsigned char* data, int length,
                     int option, unsigned char* out, int* outLen);
int privateKeyDecrypt(const KestProvKeyObject* key, const unsigned char* data, int length,
                      int option, unsigned char* out, int* outLen);

#ifdef __cplusplus
}
#endif

#endif  // KEST_CRYPTO_PROVIDER_H
