// SPDX-License-Identifier: Apache-2.0
// Internal to the provider: the gate every call into OpenSSL passes, so that a fork never
// happens while a thread is inside OpenSSL (whose locks a child would inherit held, with no
// thread to release them). OpenSslCall holds the gate shared for one call; the fork handlers of
// provider_fork.cpp hold it exclusively from before the fork until after it, in both processes.
//
// Thread-safe. Calls through the gate never nest (no provider function calls another while
// inside it): the gate prefers a waiting fork to new calls, so a nested call would wait for the
// fork that waits for the outer call.
#ifndef KEST_PROVIDER_FORK_H
#define KEST_PROVIDER_FORK_H

namespace kest_prov {

class OpenSslCall {
 public:
  OpenSslCall();
  ~OpenSslCall();
  OpenSslCall(const OpenSslCall&) = delete;
  OpenSslCall& operator=(const OpenSslCall&) = delete;

 private:
  bool held_;
};

}  // namespace kest_prov

#endif  // KEST_PROVIDER_FORK_H
