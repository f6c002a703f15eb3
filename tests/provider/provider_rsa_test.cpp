// SPDX-License-Identifier: Apache-2.0
// The asymmetric half of the provider: encrypted PKCS #8 PEM to RSA key object,
// SubjectPublicKeyInfo, public copies and RSA-OAEP, checked against OpenSSL used directly.
// The RSA key, its password and every message are fixed, so every run checks the same cases.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestCryptoProvider.h"
#include "KestProviderFaults.h"
#include "support/test_rsa_key.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(KestProvEncryptedKey* p) const { pkcs8FreeEncryptedKey(p); }
  void operator()(KestProvPrivateKeyInfo* p) const { pkcs8FreeKey(p); }
  void operator()(KestProvKeyObject* p) const { keyObjectFree(p); }
  void operator()(KestProvPublicKeyInfo* p) const { publicKeyInfoFree(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

constexpr int kEncryptedPem = KEST_PROV_OBJECT_ENCRYPTED_PKCS8_PEM;
constexpr int kModulusBytes = 256;  // RSA-2048
constexpr int kMaxOaepInput = 214;  // 256 - 2 * 20 - 2 for OAEP with SHA-1

// n bytes of a fixed pattern that starts at `first`: test data chosen, not drawn.
Bytes patternBytes(size_t n, unsigned first = 0x5A) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(first + 37 * i);
  return b;
}

// The PEM password. Its last byte is not zero: HMAC pads a short key with zero bytes, so a
// password ending in zero derives the same PBKDF2 key as the password one byte shorter.
const Bytes kPassword = {'p', 'r', 'o', 'v', 'i', 'd',  'e',  'r',
                         ' ', 'p', 'a', 's', 's', 0x01, 0x7f, 'Z'};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// Private key as PKCS #8 PEM: "ENCRYPTED PRIVATE KEY" under cipher, or "PRIVATE KEY" without.
std::string pkcs8Pem(EVP_PKEY* pkey, const EVP_CIPHER* cipher, const Bytes& password) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  const char* pass = password.empty() ? "" : reinterpret_cast<const char*>(password.data());
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey, cipher, cipher ? pass : nullptr,
                                    static_cast<int>(password.size()), nullptr, nullptr) != 1) {
    return "";
  }
  return bioText(bio.get());
}

std::string publicPem(EVP_PKEY* pkey) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey) != 1) return "";
  return bioText(bio.get());
}

// What `openssl pkey -pubout -outform DER` gives.
Bytes publicDer(EVP_PKEY* pkey) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(pkey, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

Ptr<EVP_PKEY> rsaPssKey() {
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) != 1 ||
      EVP_PKEY_generate(ctx.get(), &pkey) != 1) {
    return nullptr;
  }
  return Ptr<EVP_PKEY>(pkey);
}

// RSA-OAEP with SHA-1 and MGF1-SHA-1 done by OpenSSL itself; nullopt when it refuses.
std::optional<Bytes> opensslOaep(bool encrypt, EVP_PKEY* pkey, const Bytes& in) {
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  auto op = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
  size_t len = 0;
  if (!ctx ||
      (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1 ||
      op(ctx.get(), nullptr, &len, in.data(), in.size()) != 1) {
    return std::nullopt;
  }
  Bytes out(len);
  if (op(ctx.get(), out.data(), &len, in.data(), in.size()) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

Bytes sha1(const Bytes& in) {
  Bytes out(20);
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha1(), nullptr);
  return out;
}

// MGF1 with SHA-1 (RFC 8017 B.2.1).
Bytes mgf1(const Bytes& seed, size_t n) {
  Bytes mask;
  for (uint32_t counter = 0; mask.size() < n; ++counter) {
    Bytes block = seed;
    for (int shift = 24; shift >= 0; shift -= 8)
      block.push_back(static_cast<unsigned char>(counter >> shift));
    const Bytes h = sha1(block);
    mask.insert(mask.end(), h.begin(), h.end());
  }
  mask.resize(n);
  return mask;
}

// RSA-OAEP (SHA-1, MGF1-SHA-1, empty label) of message with the given 20-byte seed instead of
// a random one, then raw RSA with OpenSSL: a ciphertext chosen by the test, not by chance.
Bytes oaepWithSeed(EVP_PKEY* pkey, const Bytes& message, const Bytes& seed) {
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  Bytes db = sha1({});
  db.resize(k - 20 - 1 - message.size() - 1, 0);
  db.push_back(0x01);
  db.insert(db.end(), message.begin(), message.end());
  const Bytes dbMask = mgf1(seed, db.size());
  for (size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];
  Bytes maskedSeed = seed;
  const Bytes seedMask = mgf1(db, 20);
  for (size_t i = 0; i < 20; ++i) maskedSeed[i] ^= seedMask[i];
  Bytes em = {0x00};
  em.insert(em.end(), maskedSeed.begin(), maskedSeed.end());
  em.insert(em.end(), db.begin(), db.end());

  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  Bytes out(k);
  size_t len = k;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), out.data(), &len, em.data(), em.size()) != 1) {
    return {};
  }
  out.resize(len);
  return out;
}

using RsaFunction = int (*)(const KestProvKeyObject*, const unsigned char*, int, int,
                            unsigned char*, int*);

// publicKeyEncrypt or privateKeyDecrypt into a buffer of exactly the documented 4096 bytes,
// so that a write past it is caught by the address sanitizer; nullopt when refused.
std::optional<Bytes> provider(RsaFunction fn, const KestProvKeyObject* key, const Bytes& in) {
  Bytes out(KEST_PROV_RSA_MAX_OUTPUT);
  int outLen = -1;
  if (fn(key, in.data(), static_cast<int>(in.size()), KEST_PROV_RSA_OAEP_SHA1, out.data(),
         &outLen) != 0) {
    return std::nullopt;
  }
  EXPECT_TRUE(outLen >= 0 && outLen <= KEST_PROV_RSA_MAX_OUTPUT) << outLen;
  out.resize(static_cast<size_t>(outLen));
  return out;
}

// pemDecode, pkcs8DecryptKey and pkcs8ExtractKey in a row; null when any of them fails.
Ptr<KestProvKeyObject> loadKey(const std::string& pem, const Bytes& password) {
  Ptr<KestProvEncryptedKey> encrypted(
      pemDecode(pem.c_str(), kEncryptedPem, password.data(), static_cast<int>(password.size())));
  KestProvPrivateKeyInfo* info = nullptr;
  if (!encrypted || pkcs8DecryptKey(encrypted.get(), password.data(),
                                    static_cast<int>(password.size()), &info) != 0) {
    return nullptr;
  }
  Ptr<KestProvPrivateKeyInfo> infoOwner(info);
  return Ptr<KestProvKeyObject>(pkcs8ExtractKey(info));
}

// The SubjectPublicKeyInfo DER of a key object; empty when either step fails.
Bytes spkiDer(const KestProvKeyObject* key) {
  Ptr<KestProvPublicKeyInfo> info(publicKeyInfoCreate(key));
  int len = -1;
  unsigned char* der = info ? publicKeyInfoEncode(info.get(), &len) : nullptr;
  if (der == nullptr) return {};
  Bytes out(der, der + len);
  OPENSSL_free(der);  // the library keeps its copy for good; freed here to keep leak checks quiet
  return out;
}

class ProviderRsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Ptr<BIO> bio(BIO_new_mem_buf(kest_test::kTestRsa2048Pem, -1));
    rsa_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    password_ = kPassword;
    if (rsa_) pem_ = pkcs8Pem(rsa_.get(), EVP_aes_256_cbc(), password_);
    key_ = loadKey(pem_, password_);
  }
  static void TearDownTestSuite() {
    key_.reset();
    rsa_.reset();
  }
  void SetUp() override {
    kestProvResetFaults();
    ASSERT_TRUE(rsa_ && key_) << "test key not made or not loaded";
  }

  static const KestProvKeyObject* key() { return key_.get(); }

  inline static Ptr<EVP_PKEY> rsa_;
  inline static Bytes password_;
  inline static std::string pem_;
  inline static Ptr<KestProvKeyObject> key_;
};

TEST_F(ProviderRsaTest, LoadsEncryptedPkcs8RsaKeyAsTheSameKey) {
  const struct {
    const char* name;
    Bytes password;
  } cases[] = {{"the test password", password_}, {"empty password", {}}};
  for (const auto& c : cases) {
    const std::string pem = pkcs8Pem(rsa_.get(), EVP_aes_256_cbc(), c.password);
    Ptr<KestProvKeyObject> loaded = loadKey(pem, c.password);
    ASSERT_NE(loaded, nullptr) << c.name;
    EXPECT_EQ(spkiDer(loaded.get()), publicDer(rsa_.get())) << c.name;
  }
}

TEST_F(ProviderRsaTest, DecodeRefusesAnythingButEncryptedPkcs8) {
  const std::string unencrypted = pkcs8Pem(rsa_.get(), nullptr, {});
  const std::string publicKey = publicPem(rsa_.get());
  const std::string truncated = pem_.substr(0, pem_.size() / 2);
  ASSERT_NE(unencrypted.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  ASSERT_NE(Ptr<KestProvEncryptedKey>(pemDecode(pem_.c_str(), kEncryptedPem, nullptr, 0)), nullptr);
  const struct {
    const char* name;
    const char* text;
    int objectType;
  } cases[] = {
      {"object type 5", pem_.c_str(), 5},
      {"object type 7", pem_.c_str(), 7},
      {"unencrypted PRIVATE KEY", unencrypted.c_str(), kEncryptedPem},
      {"PUBLIC KEY", publicKey.c_str(), kEncryptedPem},
      {"truncated", truncated.c_str(), kEncryptedPem},
      {"not base64",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nnot base64!\n-----END ENCRYPTED PRIVATE KEY-----\n",
       kEncryptedPem},
      {"not DER",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAAAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
       kEncryptedPem},
      {"garbage", "garbage", kEncryptedPem},
      {"empty text", "", kEncryptedPem},
      {"null text", nullptr, kEncryptedPem},
  };
  for (const auto& c : cases) {
    Ptr<KestProvEncryptedKey> decoded(
        pemDecode(c.text, c.objectType, password_.data(), static_cast<int>(password_.size())));
    EXPECT_EQ(decoded, nullptr) << c.name;
  }
}

TEST_F(ProviderRsaTest, DecryptRefusesWrongPasswordAndBadArguments) {
  Ptr<KestProvEncryptedKey> encrypted(pemDecode(pem_.c_str(), kEncryptedPem, nullptr, 0));
  ASSERT_NE(encrypted, nullptr);
  Bytes wrong = password_;
  wrong[0] ^= 0x01;
  const int len = static_cast<int>(password_.size());
  const struct {
    const char* name;
    const KestProvEncryptedKey* key;
    const unsigned char* password;
    int passwordLen;
    bool withOut;
  } cases[] = {
      {"wrong password", encrypted.get(), wrong.data(), len, true},
      {"password one byte short", encrypted.get(), password_.data(), len - 1, true},
      {"empty password", encrypted.get(), nullptr, 0, true},
      {"null password with a length", encrypted.get(), nullptr, len, true},
      {"negative length", encrypted.get(), password_.data(), -1, true},
      {"null encrypted key", nullptr, password_.data(), len, true},
      {"null out pointer", encrypted.get(), password_.data(), len, false},
  };
  for (const auto& c : cases) {
    KestProvPrivateKeyInfo* info = reinterpret_cast<KestProvPrivateKeyInfo*>(&info);  // stale
    EXPECT_NE(pkcs8DecryptKey(c.key, c.password, c.passwordLen, c.withOut ? &info : nullptr), 0)
        << c.name;
    if (c.withOut) {
      EXPECT_EQ(info, nullptr) << c.name;
    }
  }
}

TEST_F(ProviderRsaTest, ExtractRefusesOtherKeyTypes) {
  const struct {
    const char* name;
    std::function<EVP_PKEY*()> generate;
  } cases[] = {
      {"EC P-256", [] { return EVP_EC_gen("P-256"); }},
      {"RSA-PSS", [] { return rsaPssKey().release(); }},
  };
  for (const auto& c : cases) {
    Ptr<EVP_PKEY> other(c.generate());
    ASSERT_NE(other, nullptr) << c.name;
    const std::string pem = pkcs8Pem(other.get(), EVP_aes_256_cbc(), password_);
    Ptr<KestProvEncryptedKey> encrypted(pemDecode(pem.c_str(), kEncryptedPem, nullptr, 0));
    ASSERT_NE(encrypted, nullptr) << c.name;
    KestProvPrivateKeyInfo* info = nullptr;
    ASSERT_EQ(pkcs8DecryptKey(encrypted.get(), password_.data(), static_cast<int>(password_.size()),
                              &info),
              0)
        << c.name;
    Ptr<KestProvPrivateKeyInfo> infoOwner(info);
    EXPECT_EQ(Ptr<KestProvKeyObject>(pkcs8ExtractKey(info)), nullptr) << c.name;
  }
}

TEST_F(ProviderRsaTest, OaepInteroperatesWithOpenSsl) {
  for (const size_t len : {size_t{1}, size_t{200}, size_t{kMaxOaepInput}}) {
    const Bytes message = patternBytes(len);
    const std::optional<Bytes> ours = provider(publicKeyEncrypt, key(), message);
    ASSERT_TRUE(ours) << len;
    EXPECT_EQ(ours->size(), size_t{kModulusBytes}) << len;
    EXPECT_EQ(opensslOaep(false, rsa_.get(), *ours), message) << len;

    const std::optional<Bytes> theirs = opensslOaep(true, rsa_.get(), message);
    ASSERT_TRUE(theirs) << len;
    EXPECT_EQ(provider(privateKeyDecrypt, key(), *theirs), message) << len;
  }
}

TEST_F(ProviderRsaTest, RefusesInputThatDoesNotFitTheKey) {
  EXPECT_FALSE(provider(publicKeyEncrypt, key(), patternBytes(kMaxOaepInput + 1)));

  const Bytes message = patternBytes(16);
  const std::optional<Bytes> ciphertext = opensslOaep(true, rsa_.get(), message);
  ASSERT_TRUE(ciphertext);
  // A ciphertext whose first byte is zero still decrypts when that byte is dropped, unless its
  // length is checked. About one seed in 200 gives one; seeds are tried in a fixed order.
  Bytes leadingZero;
  for (uint32_t i = 0; i < 100000 && (leadingZero.empty() || leadingZero[0] != 0); ++i) {
    Bytes seed(20, 0x5E);
    for (int b = 0; b < 4; ++b) seed[b] = static_cast<unsigned char>(i >> (8 * b));
    leadingZero = oaepWithSeed(rsa_.get(), message, seed);
  }
  ASSERT_TRUE(!leadingZero.empty() && leadingZero[0] == 0);
  ASSERT_EQ(opensslOaep(false, rsa_.get(), leadingZero), message) << "a valid OAEP ciphertext";
  const Bytes shortened(leadingZero.begin() + 1, leadingZero.end());
  ASSERT_EQ(opensslOaep(false, rsa_.get(), shortened), message)
      << "OpenSSL itself takes the shortened ciphertext";

  Bytes longer = *ciphertext;
  longer.push_back(0);
  const struct {
    const char* name;
    Bytes ciphertext;
  } cases[] = {
      {"one byte short", Bytes(ciphertext->begin(), ciphertext->end() - 1)},
      {"one byte long", longer},
      {"leading zero dropped", shortened},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(provider(privateKeyDecrypt, key(), c.ciphertext)) << c.name;
}

TEST_F(ProviderRsaTest, RsaRefusesMissingOrInvalidArguments) {
  Ptr<KestProvKeyObject> empty(keyObjectNew());
  ASSERT_NE(empty, nullptr);
  struct Args {
    const KestProvKeyObject* key;
    const unsigned char* data;
    int length;
    int option;
    unsigned char* out;
    int* outLen;
  };
  const struct {
    const char* name;
    std::function<void(Args&)> spoil;
  } cases[] = {
      {"null key", [](Args& a) { a.key = nullptr; }},
      {"empty key object", [&](Args& a) { a.key = empty.get(); }},
      {"null data", [](Args& a) { a.data = nullptr; }},
      {"zero length", [](Args& a) { a.length = 0; }},
      {"negative length", [](Args& a) { a.length = -1; }},
      {"option 1", [](Args& a) { a.option = 1; }},
      {"null out", [](Args& a) { a.out = nullptr; }},
      {"null outLen", [](Args& a) { a.outLen = nullptr; }},
  };
  const Bytes message = patternBytes(32);
  const std::optional<Bytes> ciphertext = opensslOaep(true, rsa_.get(), message);
  ASSERT_TRUE(ciphertext);
  const struct {
    const char* name;
    RsaFunction fn;
    const Bytes& input;
  } functions[] = {{"publicKeyEncrypt", publicKeyEncrypt, message},
                   {"privateKeyDecrypt", privateKeyDecrypt, *ciphertext}};
  Bytes out(KEST_PROV_RSA_MAX_OUTPUT);
  int outLen = 0;
  for (const auto& f : functions) {
    const Args valid{key(), f.input.data(), static_cast<int>(f.input.size()),
                     0,     out.data(),     &outLen};
    ASSERT_EQ(f.fn(valid.key, valid.data, valid.length, valid.option, valid.out, valid.outLen), 0)
        << f.name;
    for (const auto& c : cases) {
      Args a = valid;
      c.spoil(a);
      EXPECT_NE(f.fn(a.key, a.data, a.length, a.option, a.out, a.outLen), 0)
          << f.name << ": " << c.name;
    }
  }
}

TEST_F(ProviderRsaTest, PublicCopyHoldsOnlyThePublicHalf) {
  // The destination starts with a private key, which the copy must replace.
  Ptr<KestProvKeyObject> copy = loadKey(pem_, password_);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(keyObjectCopyPublic(key(), copy.get()), 0);
  EXPECT_EQ(spkiDer(copy.get()), publicDer(rsa_.get()));

  const Bytes message = patternBytes(32);
  const std::optional<Bytes> ciphertext = provider(publicKeyEncrypt, copy.get(), message);
  ASSERT_TRUE(ciphertext);
  EXPECT_EQ(provider(privateKeyDecrypt, key(), *ciphertext), message);
  EXPECT_FALSE(provider(privateKeyDecrypt, copy.get(), *ciphertext));
}

TEST_F(ProviderRsaTest, KeyHandlesRefuseMissingArguments) {
  Ptr<KestProvKeyObject> empty(keyObjectNew());
  Ptr<KestProvPublicKeyInfo> info(publicKeyInfoCreate(key()));
  ASSERT_TRUE(empty && info);
  int len = 0;
  EXPECT_NE(keyObjectCopyPublic(nullptr, empty.get()), 0);
  EXPECT_NE(keyObjectCopyPublic(key(), nullptr), 0);
  EXPECT_NE(keyObjectCopyPublic(empty.get(), empty.get()), 0);
  EXPECT_EQ(Ptr<KestProvPublicKeyInfo>(publicKeyInfoCreate(nullptr)), nullptr);
  EXPECT_EQ(Ptr<KestProvPublicKeyInfo>(publicKeyInfoCreate(empty.get())), nullptr);
  EXPECT_EQ(publicKeyInfoEncode(nullptr, &len), nullptr);
  EXPECT_EQ(publicKeyInfoEncode(info.get(), nullptr), nullptr);
  EXPECT_EQ(pkcs8ExtractKey(nullptr), nullptr);
  pkcs8FreeEncryptedKey(nullptr);
  pkcs8FreeKey(nullptr);
  keyObjectFree(nullptr);
  publicKeyInfoFree(nullptr);
}

TEST_F(ProviderRsaTest, InjectedFaultFailsTheNamedOperation) {
  const Bytes message = patternBytes(32);
  const std::optional<Bytes> ciphertext = opensslOaep(true, rsa_.get(), message);
  ASSERT_TRUE(ciphertext);
  Ptr<KestProvEncryptedKey> encrypted(pemDecode(pem_.c_str(), kEncryptedPem, nullptr, 0));
  ASSERT_NE(encrypted, nullptr);
  const auto decrypt = [&](KestProvPrivateKeyInfo** info) {
    return pkcs8DecryptKey(encrypted.get(), password_.data(), static_cast<int>(password_.size()),
                           info) == 0;
  };
  const struct {
    KestProvOp op;
    std::function<bool()> succeeds;
  } cases[] = {
      {KEST_OP_PEM_DECODE,
       [&] {
         return Ptr<KestProvEncryptedKey>(pemDecode(pem_.c_str(), kEncryptedPem, nullptr, 0)) !=
                nullptr;
       }},
      {KEST_OP_PKCS8_DECRYPT,
       [&] {
         KestProvPrivateKeyInfo* info = nullptr;
         const bool ok = decrypt(&info);
         Ptr<KestProvPrivateKeyInfo> owner(info);
         return ok && info != nullptr;
       }},
      {KEST_OP_PKCS8_EXTRACT,
       [&] {
         KestProvPrivateKeyInfo* info = nullptr;
         if (!decrypt(&info)) return false;
         Ptr<KestProvPrivateKeyInfo> owner(info);
         return Ptr<KestProvKeyObject>(pkcs8ExtractKey(info)) != nullptr;
       }},
      {KEST_OP_KEY_OBJECT_NEW, [] { return Ptr<KestProvKeyObject>(keyObjectNew()) != nullptr; }},
      {KEST_OP_KEY_COPY_PUBLIC,
       [] {
         Ptr<KestProvKeyObject> copy(keyObjectNew());
         return copy && keyObjectCopyPublic(key(), copy.get()) == 0;
       }},
      {KEST_OP_PUBKEY_INFO_CREATE,
       [] { return Ptr<KestProvPublicKeyInfo>(publicKeyInfoCreate(key())) != nullptr; }},
      {KEST_OP_PUBKEY_INFO_ENCODE, [] { return !spkiDer(key()).empty(); }},
      {KEST_OP_PUBLIC_ENCRYPT,
       [&] { return provider(publicKeyEncrypt, key(), message).has_value(); }},
      {KEST_OP_PRIVATE_DECRYPT,
       [&] { return provider(privateKeyDecrypt, key(), *ciphertext) == message; }},
  };
  for (const auto& c : cases) {
    kestProvFailNthCall(c.op, 1);
    EXPECT_FALSE(c.succeeds()) << "op " << c.op;
    EXPECT_TRUE(c.succeeds()) << "op " << c.op << ": the fault must hit one call only";
  }
}

}  // namespace
