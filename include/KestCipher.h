// SPDX-License-Identifier: Apache-2.0
// KestCipher: encryption of short secrets for server processes.
//
// Three classes of static methods:
//   KestAESCipher    AES-128 cipher text (marked upper-case hex) or cipher vectors (raw bytes)
//                    under the default key, the installation's dynamic key, or a key derived
//                    from a caller's passphrase.
//   KestAESCipher_i  the same cipher text over C buffers with a caller's 16-byte key, and a
//                    decryption under the dynamic key into a string.
//   KestRSACipher    the installation's RSA key pair: public key export, RSA-OAEP encryption and
//                    decryption, AES encryption under a plain or an RSA-wrapped key.
//
// The installation root is the environment variable KEST_ROOT, read with secure_getenv: in a
// process run with privileges its caller lacks (set-user-ID, set-group-ID, file capabilities) it
// reads as unset, so the dynamic key is the default key and RSA calls return 10. Each file below
// the root must be a regular file (links are followed) and is opened without blocking, so a
// FIFO or device there fails at once; an INI file past 16 MiB is refused, and of rsakey.pem the
// first 4096 bytes are read. All methods are thread-safe.
// Failures are reported only through results: the empty string, or an int code documented on
// each method. Nothing is logged. Exceptions (std::bad_alloc) are not caught and reach the caller.
#ifndef KEST_CIPHER_H
#define KEST_CIPHER_H

#include <string>
#include <vector>

#if defined(_WIN32)
#if defined(KEST_CIPHER_BUILDING)
#define KEST_CIPHER_EXPORT __declspec(dllexport)
#else
#define KEST_CIPHER_EXPORT __declspec(dllimport)
#endif
#else
#define KEST_CIPHER_EXPORT __attribute__((visibility("default")))
#endif

// AES-128 over std::string and std::vector<char>.
//
// Cipher text: 32 upper-case hex digits per 16-byte block, with the code of character 0 raised
// by 32 (so it is one of 'P'..'Y' or 'a'..'f'). Cipher vector: the raw blocks. The plaintext is
// zero-filled to a whole block; decryption removes trailing zero bytes, so a plaintext that ends
// in zero bytes does not come back whole. There is no IV: equal plaintexts give equal output.
class KEST_CIPHER_EXPORT KestAESCipher {
 public:
  // Initialises the provider and loads the dynamic key ahead of use.
  KestAESCipher();
  ~KestAESCipher();
  // Copies nothing; returns *this.
  KestAESCipher& operator=(const KestAESCipher& other);

  // Default key. The vector is cleared first; empty plaintext leaves it empty.
  static void encrypt(const std::string& plaintext, std::vector<char>& cipherVector);
  // Default key. Returns the cipher text, or "" for empty input or a provider failure.
  static std::string encrypt(const std::string& plaintext);
  // Default key. Returns the plaintext, or "" for a vector whose size is not a non-zero
  // multiple of 16 or a provider failure.
  static std::string decrypt(const std::vector<char>& cipherVector);
  // Default key. Returns the plaintext, or "" for text that is empty, unmarked, not a multiple
  // of 32 characters long, or a provider failure.
  static std::string decrypt(const std::string& cipherText);

  // Dynamic key (loaded from KEST_ROOT on first use); results as for encrypt/decrypt, and ""
  // (an empty vector) when the key-state lock cannot be taken: no key is used then.
  static void encryptEx(const std::string& plaintext, std::vector<char>& cipherVector);
  static std::string encryptEx(const std::string& plaintext);
  static std::string decryptEx(const std::string& cipherText);
  static std::string decryptEx(const std::vector<char>& cipherVector);

  // Key derived from `passphrase` for this call (PBKDF2, not cached). The int is ignored.
  // An empty passphrase encrypts and decrypts nothing: "" (and an empty vector).
  static void encryptEx(const std::string& plaintext, std::vector<char>& cipherVector,
                        const std::string& passphrase, int unused);
  static std::string encryptEx(const std::string& plaintext, const std::string& passphrase,
                               int unused);
  static std::string decryptEx(const std::string& cipherText, const std::string& passphrase,
                               int unused);
  static std::string decryptEx(const std::vector<char>& cipherVector, const std::string& passphrase,
                               int unused);

  // Cipher vector to cipher text; "" for an empty vector or a size not a multiple of 16.
  static std::string convertVct2String(const std::vector<char>& cipherVector);
  // Cipher text to cipher vector (cleared first). Returns 1 on success (the empty text is a
  // success with an empty vector), 0 for an unmarked text or a length not a multiple of 32.
  static int convertString2Vct(const std::string& cipherText, std::vector<char>& cipherVector);

  // Derives the 16-byte key for a passphrase of `length` bytes into a new array that the
  // caller owns (release with delete[] or KestAESCipher_i::freeText), whatever the result.
  // A null or empty passphrase, length 0, or "default" with length 7 give the default key.
  // Returns 0, or the derivation's non-zero status. keyLength is always set to 16.
  static int generateKey(const unsigned char* passphrase, int length, unsigned char*& key,
                         int& keyLength);
  // false: the next dynamic-key operation reloads the configuration. true: the dynamic key
  // counts as loaded (if it never was, it stays 16 zero bytes).
  static void setCryptoBoolean(bool value);

 private:
  friend struct KestCipherTestPeer;  // lets the test suite drive the block transforms

  static void initSECLogLock();
  static void getDynamicKey();
  static int getCipherPassPhrase(std::string& passphrase);
  static const unsigned char* generateDynamicKeyFromPassphrase(const std::string& passphrase);

  static std::string encryptInternal(const std::string& plaintext, const unsigned char* key);
  static std::string decryptInternal(const std::string& cipherText, const unsigned char* key);
  static void encryptVectorInternal(const std::string& plaintext, std::vector<char>& cipherVector,
                                    const unsigned char* key);
  static std::string decryptVectorInternal(const std::vector<char>& cipherVector,
                                           const unsigned char* key);

  static void Format16Byte2Str(const unsigned char* block, char* text);
  static void FormatStr2Byte(const char* text, unsigned char* bytes);

  static bool m_bIsCryptoInit;
  static bool m_bSECLogLock;
};

// AES-128 cipher text over C buffers. Result codes of the two cipher methods:
//   0  success: *out holds a new zero-terminated array (release with freeText), len its length
//      up to the first zero byte;
//   1  refused input: null key or input, len outside 1..1048576, or (decryption) a cipher text
//      that is unmarked or whose length is not a multiple of 32;
//   2  the crypto provider failed on a block.
// On failure *out and len are unchanged.
class KEST_CIPHER_EXPORT KestAESCipher_i {
 public:
  // Encrypts the first len bytes of plaintext under the 16 bytes at key.
  static int encryptWithKey_128(const char* key, const char* plaintext, char** out, int& len);
  // Decrypts the 32-character groups of the zero-terminated cipherText that begin below len.
  // The array holds every decrypted byte up to the last non-zero one (zero bytes before it
  // included), then a zero; len counts the bytes before the first zero byte.
  static int decryptWithKey_128(const char* key, const char* cipherText, char** out, int& len);
  // Releases an array returned by the two methods above; null is ignored. Always returns 0.
  static int freeText(char* text);
  // Decrypts cipherText under the dynamic key into plainText (up to its first zero byte).
  // Returns 0, or -1 with plainText unchanged (also when the key-state lock cannot be taken).
  static int decryptEx(const std::string& cipherText, std::string& plainText);

  // Writes the 16 bytes at block as 32 upper-case hex digits to text[0..31]; no terminator.
  static void Format16Byte2Str(const unsigned char* block, char* text);
  // Decodes the zero-terminated text of n characters into (n + 1) / 2 bytes. Characters that
  // are not hex digits decode leniently (c - '0'); an odd last digit becomes a whole byte.
  static void FormatStr2Byte(const char* text, unsigned char* bytes);

  KestAESCipher_i& operator=(const KestAESCipher_i& other);

 private:
  KestAESCipher_i();
  ~KestAESCipher_i();
};

// The installation's RSA key pair, loaded once per process from
// KEST_ROOT/etc/ssl/rsakey/rsakey.pem with the password in rsakey.cfg. Result codes of the int
// methods:
//   0   success
//   1   rsakey.cfg cannot be read, or privateKeyPassword is empty or missing
//   2   rsakey.pem cannot be opened
//   3   the private key cannot be decrypted (PEM, PKCS #8 or key extraction failed; a wrong
//       password ends here)
//   4   the public key cannot be prepared
//   5   RSA decryption failed
//   6   RSA encryption failed
//   7   null input, input length 0 or less, or null output pointer
//   8   input longer than 200 bytes
//   9   the caller's array cannot be allocated
//   10  KEST_ROOT is empty or unset; for getRSAPublicKey after a successful load, a null output
//       pointer
// Codes 1-4 and 10 come from loading, which is retried by every call that needs the key pair
// until it succeeds. Arrays handed out are released with any of the three free methods.
class KEST_CIPHER_EXPORT KestRSACipher {
 public:
  // The public key as DER of an X.509 SubjectPublicKeyInfo: on 0, *key holds a new array of
  // length bytes. Loads first, so a null key gives the load's code, and 10 only once the key
  // pair is loaded. Returns 0, 1-4, 9 or 10. On failure *key and length are unchanged, except
  // that 9 sets *key to null.
  static int getRSAPublicKey(char** key, int& length);
  // RSA-OAEP encryption of 1 to 200 bytes with the public key: on 0, *out holds a new array of
  // outLen bytes. The arguments are tested before loading. Returns 0, 7, 8, 1-4, 10, 6 or 9, the
  // first that applies in this order. On failure *out and outLen are unchanged, except that 9
  // sets *out to null.
  static int encryptWithRSAPubKey(const char* in, int inLen, char** out, int& outLen);
  // RSA-OAEP decryption with the private key: on 0, *out holds a new array of the outLen
  // plaintext bytes. The arguments are tested before loading. Returns 0, 7, 1-4, 10, 3, 5 or 9,
  // the first that applies in this order. On failure *out and outLen are unchanged, except that
  // 9 sets *out to null.
  static int decryptWithRSAPrivateKey(const char* in, int inLen, char** out, int& outLen);
  // AES cipher text of dataLen bytes of data under a 16-, 24- or 32-byte key; "" for a null or
  // empty argument, another key length or a provider failure. Never loads the key pair.
  static std::string encryptAES(const char* data, int dataLen, const char* key, int keyLen);
  // As encryptAES, with the key given RSA-wrapped under the public key; "" on any failure,
  // every code of the key's RSA decryption included.
  static std::string encryptAESWithPubKey(const char* data, int dataLen, const char* wrappedKey,
                                          int wrappedKeyLen);
  // Release an array returned by this class (any of the three releases any array); null is
  // ignored. Never load the key pair.
  static void freeRSACipherText(const char* p);
  static void freeRSAPlainText(const char* p);
  static void freeRSAPublicKey(const char* p);

  // Copies nothing; returns *this.
  KestRSACipher& operator=(const KestRSACipher& other);
};

#endif  // KEST_CIPHER_H
