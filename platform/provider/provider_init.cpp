// SPDX-License-Identifier: Apache-2.0
// providerInitLogLock: OpenSSL's one-time initialisation. Idempotent; thread-safe; passes the
// fork gate (provider_fork.h).
#include <openssl/crypto.h>

#include "KestCryptoProvider.h"
#include "provider_fork.h"
#include "provider_hooks.h"

extern "C" void providerInitLogLock(void) {
  (void)KEST_PROV_INJECTED_FAULT(KEST_OP_INIT_LOG_LOCK);  // counted in the test build
  const kest_prov::OpenSslCall call;
  OPENSSL_init_crypto(0, nullptr);
}
