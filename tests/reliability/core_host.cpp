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

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "support/every_method.h"
#include "support/idle_worker.h"

namespace {

int g_wrong = 0;

void check(bool ok) {
  if (!ok) ++g_wrong;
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
  kest_test::hostWipe(unwrapped, static_cast<std::size_t>(unwrappedLen));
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
  std::unique_ptr<kest_test::IdleWorker> worker;
  if (argc == 3 && std::strcmp(argv[1], "keep-private-key") == 0) {
    keepPrivateKey(argv[2]);
  } else if (argc == 2 && std::strcmp(argv[1], "worker") == 0) {
    char* der = nullptr;
    int derLen = 0;
    check(KestRSACipher::getRSAPublicKey(&der, derLen) == 0);  // loaded by the main thread
    KestRSACipher::freeRSAPublicKey(der);
    worker = std::make_unique<kest_test::IdleWorker>(usePrivateKey);
  } else {
    g_wrong += kest_test::callEveryMethodOnce(/*installed=*/true);
  }
  // The control secret exists whole only here, on the heap.
  std::string* control = new std::string("kest core control ");
  control->append("5b0e9d2c7a41f386");
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  if (worker) worker->release();
  std::printf("%zu\n", control->size());
  return g_wrong == 0 ? 0 : 1;
}
