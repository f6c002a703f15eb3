// SPDX-License-Identifier: Apache-2.0
// A host as most are: linked without -z now and run without LD_BIND_NOW, so that its first call
// of each function goes through the dynamic linker's lazy-binding trampoline, which saves the
// vector registers (xsavec) on the host's stack. Whatever key bytes a call of the library leaves
// in those registers then lie on the stack of a thread that idles, below every frame the library
// wiped or scrubbed. Each case runs a call on a thread whose stack the test owns
// (support/stack_probe.h), then the host's first call of a function it has not called before,
// and looks on that dead stack for the key: the RSA private key's values (in 8-byte windows, as
// OpenSSL's big numbers hold them in limbs) after the first getRSAPublicKey, which loads the key
// pair, and after the private-key operations; the default key after encrypt() and decrypt()
// whose result the host keeps. Positive control: the same key bytes left in a vector register
// at the host's first lazily bound call are found there, as the library's would be if it did not
// clear its registers.
#include <KestCipher.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/expected_keys.h"
#include "support/fresh_process.h"
#include "support/rsa_fixture.h"
#include "support/stack_probe.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kPlain = "a value the host keeps";

// The host's first call of a function it has not called before: resolved by the trampoline.
// Every case runs in a fresh process forked from a parent that never calls it.
__attribute__((noinline)) void firstLazilyBoundCall() {
  (void)getppid();
}

// Whether this executable binds its functions lazily: no BIND_NOW in its dynamic section.
bool bindsLazily() {
  struct Found {
    bool now = false;
  } found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* f = static_cast<Found*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
          const auto* dyn =
              reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          for (; dyn->d_tag != DT_NULL; ++dyn) {
            if (dyn->d_tag == DT_BIND_NOW ||
                (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_BIND_NOW) != 0) ||
                (dyn->d_tag == DT_FLAGS_1 && (dyn->d_un.d_val & DF_1_NOW) != 0)) {
              f->now = true;
            }
          }
        }
        return 1;  // the first object is the executable
      },
      &found);
  return !found.now && std::getenv("LD_BIND_NOW") == nullptr;
}

// 8-byte windows of a big number at every 8-byte step, least significant limb first (as OpenSSL
// holds it) and in big-endian order.
std::vector<Bytes> limbWindows(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  std::vector<Bytes> out;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return out;
  Bytes little(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2lebinpad(bn, little.data(), static_cast<int>(little.size()));
  BN_clear_free(bn);
  const Bytes big(little.rbegin(), little.rend());
  for (const Bytes* order : {static_cast<const Bytes*>(&little), &big}) {
    for (std::size_t at = 0; at + 8 <= order->size(); at += 8) {
      out.emplace_back(order->begin() + static_cast<std::ptrdiff_t>(at),
                       order->begin() + static_cast<std::ptrdiff_t>(at + 8));
    }
  }
  return out;
}

struct Secret {
  std::string name;
  std::vector<Bytes> windows;
};

std::vector<Secret> privateValues() {
  const EVP_PKEY* key = kest_test::rsa2048().key;
  std::vector<Secret> values;
  for (const char* name :
       {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
        OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2}) {
    values.push_back({name, limbWindows(key, name)});
  }
  return values;
}

// How many of the secrets' windows the probe's dead stack holds, named in *found.
std::size_t windowsOnStack(const kest_test::StackProbe& probe, const std::vector<Secret>& secrets,
                           std::string* found) {
  std::size_t n = 0;
  for (const Secret& s : secrets) {
    for (const Bytes& w : s.windows) {
      if (probe.contains(w.data(), w.size())) {
        ++n;
        *found += " " + s.name;
      }
    }
  }
  return n;
}

// Leaves bytes in xmm7, as a call that did not clear its registers would.
__attribute__((noinline)) void leaveInRegister(const Bytes& bytes) {
  unsigned char block[16] = {};
  std::memcpy(block, bytes.data(), bytes.size() < 16 ? bytes.size() : 16);
#if defined(__x86_64__)
  __asm__ __volatile__("movdqu %0, %%xmm7" : : "m"(block) : "xmm7");
#endif
  std::memset(block, 0, sizeof block);
  __asm__ __volatile__("" : : "r"(block) : "memory");
}

class LazyHost : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's runtime runs on every function exit, over the very "
                    "dead stack this test reads";
#endif
    ASSERT_TRUE(bindsLazily()) << "this host must be linked without -z now and run without "
                                  "LD_BIND_NOW";
  }

  // Runs call, then the host's first lazily bound call, on a probe's stack in a fresh process;
  // expects `expected` windows of secrets there (0, or at least one for a control).
  static void expectOnStack(const std::function<void()>& call, const std::vector<Secret>& secrets,
                            bool control, bool withRsaInstallation) {
    kest_test::RunInFreshProcess([&] {
      kest_test::TempInstallation tree;
      if (withRsaInstallation) kest_test::writeRsaInstallation(tree, kest_test::rsa2048());
      tree.activate();
      const kest_test::StackProbe probe([&] {
        call();
        firstLazilyBoundCall();
      });
      ASSERT_TRUE(probe.ran());
      std::string found;
      const std::size_t n = windowsOnStack(probe, secrets, &found);
      if (control) {
        EXPECT_GE(n, 1u) << "the scan does not see registers saved by a lazily bound call";
      } else {
        EXPECT_EQ(n, 0u) << "windows found:" << found;
      }
    });
  }
};

TEST_F(LazyHost, TheFirstGetRsaPublicKeyLeavesNoPrivateValue) {
  expectOnStack(
      [] {
        char* der = nullptr;
        int len = 0;
        ASSERT_EQ(KestRSACipher::getRSAPublicKey(&der, len), 0);
        KestRSACipher::freeRSAPublicKey(der);
      },
      privateValues(), false, true);
}

TEST_F(LazyHost, PrivateKeyOperationsLeaveNoPrivateValue) {
  const Bytes aesKey(16, 0x5A);
  const Bytes wrapped = kest_test::oaep(kest_test::rsa2048().key, true, aesKey);
  expectOnStack(
      [&] {
        char* out = nullptr;
        int outLen = 0;
        ASSERT_EQ(
            KestRSACipher::decryptWithRSAPrivateKey(reinterpret_cast<const char*>(wrapped.data()),
                                                    static_cast<int>(wrapped.size()), &out, outLen),
            0);
        KestRSACipher::freeRSAPlainText(out);
        EXPECT_FALSE(
            KestRSACipher::encryptAESWithPubKey(kPlain.data(), static_cast<int>(kPlain.size()),
                                                reinterpret_cast<const char*>(wrapped.data()),
                                                static_cast<int>(wrapped.size()))
                .empty());
      },
      privateValues(), false, true);
}

TEST_F(LazyHost, TheRegistersOfALazilyBoundCallAreFound) {
  const std::vector<Secret> values = privateValues();
  const Secret qInv{values[0].name, {values[0].windows[0]}};
  expectOnStack([&] { leaveInRegister(qInv.windows[0]); }, {qInv}, true, true);
  const Bytes defaultKey = kest_test::configuredDefaultKey();
  expectOnStack([&] { leaveInRegister(defaultKey); }, {{"default key", {defaultKey}}}, true, false);
}

// The default key's result kept by the host: the call's result is not freed, so no later frame
// of the host overwrites what the call and the binding left below it.
TEST_F(LazyHost, KeptResultsOfTheDefaultKeyLeaveNoKey) {
  const Bytes defaultKey = kest_test::configuredDefaultKey();
  const std::vector<Secret> secrets = {{"default key", {defaultKey}}};
  static std::string kept;
  static std::vector<char> keptVector;
  const std::string cipher = kest_test::underDefaultKey(kPlain);
  const struct {
    const char* name;
    std::function<void()> call;
  } calls[] = {
      {"encrypt (text)", [] { kept = KestAESCipher::encrypt(kPlain); }},
      {"encrypt (vector)", [] { KestAESCipher::encrypt(kPlain, keptVector); }},
      {"decrypt (text)", [&] { kept = KestAESCipher::decrypt(cipher); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    expectOnStack(c.call, secrets, false, false);
  }
}

}  // namespace
