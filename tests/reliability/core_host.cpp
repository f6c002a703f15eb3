// SPDX-License-Identifier: Apache-2.0
// A host for the core dump test. With no argument it uses every method of the three classes
// against the installation KEST_ROOT names, wipes every secret it owns itself, keeps one
// control secret on its heap, prints "ready" and waits until its standard input closes; the
// test takes a core of it meanwhile. With "keep-private-key PASSWORD" it instead decodes
// rsakey.pem with OpenSSL itself and keeps the key, so the core holds the private values (the
// test's positive control for its search of them). With "worker" the main thread loads the key
// pair and a worker thread does the private-key operations, keeps some state of its own and
// stays alive, idle, as a thread pool's does (its malloc arena and its stack are in the core). The
// exit status says whether every result was right.
#include <KestCipher.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int g_wrong = 0;

void check(bool ok) {
  if (!ok) ++g_wrong;
}

void wipe(void* p, std::size_t n) {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

void useEveryMethod() {
  const std::string plain = "text handled by the host";
  const std::string pass = "host caller passphrase";
  KestAESCipher object;
  // A result the host keeps: no later free of it overwrites what the call left below its frame.
  static const std::string* kept = new std::string(KestAESCipher::encrypt(plain));
  check(KestAESCipher::decrypt(*kept) == plain);
  check(KestAESCipher::decryptEx(KestAESCipher::encryptEx(plain)) == plain);
  check(KestAESCipher::decryptEx(KestAESCipher::encryptEx(plain, pass, 0), pass, 0) == plain);
  std::vector<char> v;
  KestAESCipher::encrypt(plain, v);
  check(KestAESCipher::decrypt(v) == plain);
  KestAESCipher::encryptEx(plain, v);
  check(KestAESCipher::decryptEx(v) == plain);
  KestAESCipher::encryptEx(plain, v, pass, 0);
  check(KestAESCipher::decryptEx(v, pass, 0) == plain);
  std::vector<char> w;
  check(KestAESCipher::convertString2Vct(KestAESCipher::convertVct2String(v), w) == 1 && w == v);
  unsigned char* key = nullptr;
  int keyLen = 0;
  check(KestAESCipher::generateKey(reinterpret_cast<const unsigned char*>(pass.data()),
                                   static_cast<int>(pass.size()), key, keyLen) == 0);
  KestAESCipher::setCryptoBoolean(false);  // the next call reads crypto.cfg again
  std::string out;
  check(KestAESCipher_i::decryptEx(KestAESCipher::encryptEx(plain), out) == 0 && out == plain);

  char* text = nullptr;
  int len = static_cast<int>(plain.size());
  const char* k = reinterpret_cast<const char*>(key);
  check(KestAESCipher_i::encryptWithKey_128(k, plain.data(), &text, len) == 0);
  char* back = nullptr;
  check(KestAESCipher_i::decryptWithKey_128(k, text, &back, len) == 0 && plain == back);
  KestAESCipher_i::freeText(text);
  KestAESCipher_i::freeText(back);
  unsigned char block[16] = {1, 2, 3};
  char hex[33] = {};
  KestAESCipher_i::Format16Byte2Str(block, hex);
  unsigned char decoded[16];
  KestAESCipher_i::FormatStr2Byte(hex, decoded);
  check(decoded[2] == 3);

  char* der = nullptr;
  int derLen = 0;
  check(KestRSACipher::getRSAPublicKey(&der, derLen) == 0);
  KestRSACipher::freeRSAPublicKey(der);
  char* cipher = nullptr;
  int cipherLen = 0;
  check(KestRSACipher::encryptWithRSAPubKey(k, 16, &cipher, cipherLen) == 0);
  char* unwrapped = nullptr;
  int unwrappedLen = 0;
  check(KestRSACipher::decryptWithRSAPrivateKey(cipher, cipherLen, &unwrapped, unwrappedLen) == 0);
  check(KestRSACipher::encryptAESWithPubKey(plain.data(), len, cipher, cipherLen) ==
        KestRSACipher::encryptAES(plain.data(), len, k, 16));
  KestRSACipher::freeRSACipherText(cipher);
  wipe(unwrapped, static_cast<std::size_t>(unwrappedLen));
  KestRSACipher::freeRSAPlainText(unwrapped);
  wipe(key, static_cast<std::size_t>(keyLen));
  delete[] key;
}

// The private-key operations alone, as a host's RSA worker does them.
void usePrivateKey() {
  const unsigned char key[16] = {7, 1, 7, 2};
  char* cipher = nullptr;
  int cipherLen = 0;
  check(KestRSACipher::encryptWithRSAPubKey(reinterpret_cast<const char*>(key), 16, &cipher,
                                            cipherLen) == 0);
  char* unwrapped = nullptr;
  int unwrappedLen = 0;
  check(KestRSACipher::decryptWithRSAPrivateKey(cipher, cipherLen, &unwrapped, unwrappedLen) == 0);
  check(!KestRSACipher::encryptAESWithPubKey("worker", 6, cipher, cipherLen).empty());
  KestRSACipher::freeRSACipherText(cipher);
  wipe(unwrapped, static_cast<std::size_t>(unwrappedLen));
  KestRSACipher::freeRSAPlainText(unwrapped);
  // The worker's own state, allocated after the calls and kept: what the calls freed now lies
  // below live blocks of the thread's arena, which is then never trimmed back.
  static std::string* state = new std::string(16384, 's');
  (void)state;
}

// The private key of rsakey.pem, decoded here and kept for good.
void keepPrivateKey(const char* password) {
  const char* root = std::getenv("KEST_ROOT");
  const std::string path = std::string(root != nullptr ? root : "") + "/etc/ssl/rsakey/rsakey.pem";
  std::FILE* file = std::fopen(path.c_str(), "r");
  EVP_PKEY* key = file != nullptr
                      ? PEM_read_PrivateKey(file, nullptr, nullptr, const_cast<char*>(password))
                      : nullptr;
  if (file != nullptr) std::fclose(file);
  check(key != nullptr);
  static EVP_PKEY* kept = key;
  (void)kept;
}

}  // namespace

int main(int argc, char** argv) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool release = false;
  std::thread worker;
  if (argc == 3 && std::strcmp(argv[1], "keep-private-key") == 0) {
    keepPrivateKey(argv[2]);
  } else if (argc == 2 && std::strcmp(argv[1], "worker") == 0) {
    char* der = nullptr;
    int derLen = 0;
    check(KestRSACipher::getRSAPublicKey(&der, derLen) == 0);  // loaded by the main thread
    KestRSACipher::freeRSAPublicKey(der);
    worker = std::thread([&] {
      usePrivateKey();
      std::unique_lock<std::mutex> lock(mutex);
      done = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return done; });
  } else {
    useEveryMethod();
  }
  // The control secret exists whole only here, on the heap.
  std::string* control = new std::string("kest core control ");
  control->append("5b0e9d2c7a41f386");
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  if (worker.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    changed.notify_all();
    worker.join();
  }
  std::printf("%zu\n", control->size());
  return g_wrong == 0 ? 0 : 1;
}
