// SPDX-License-Identifier: Apache-2.0
// Internal to the provider: the gate every call into OpenSSL passes, so that a fork never
// happens while a thread is inside OpenSSL (whose locks a child would inherit held, with no
// thread to release them). An OpenSslCall counts one call in for its lifetime; the fork handlers
// of provider_fork.cpp close the gate from before the fork until after it, in both processes.
//
// Thread-safe. Calls through the gate never nest (no provider function calls another while
// inside it): a closing gate lets no call in, so a nested call would wait for the fork that
// waits for the outer call.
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
  bool held_;  // counted in
};

}  // namespace kest_prov

#endif  // KEST_PROVIDER_FORK_H
