// SPDX-License-Identifier: Apache-2.0
// providerProtectAcrossFork and the gate of OpenSSL calls (provider_fork.h).
//
// OpenSSL 3 registers no fork handler that takes its locks (its OPENSSL_fork_* functions are
// empty): a child forked while another thread holds one of them (the method store's lock of a
// fetch, the decoders' and the random generator's locks) blocks on it at its first call that
// needs it. So the provider keeps forks and its own OpenSSL calls apart: every call takes the gate
// shared, and the fork handlers, registered once with pthread_atfork, take it exclusively
// before a fork (waiting for the calls inside to return) and give it back after. The gate is a
// read-write lock that prefers writers, so that a stream of overlapping calls from many threads
// cannot keep a fork waiting. In the child the gate is made anew rather than unlocked: the C
// library tells the writer of a read-write lock by its thread id, which a child's thread does
// not share with the parent's.
//
// Thread-safe; no secret passes here.
#include <pthread.h>

#include "KestCryptoProvider.h"
#include "provider_fork.h"

namespace {

pthread_rwlock_t g_gate;
bool g_closed = false;  // written only by the forking thread, inside the gate
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void makeGate() {
  pthread_rwlockattr_t attr;
  (void)pthread_rwlockattr_init(&attr);
#if defined(__GLIBC__)
  (void)pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
  (void)pthread_rwlock_init(&g_gate, &attr);
  (void)pthread_rwlockattr_destroy(&attr);
}

void closeGate() {
  g_closed = pthread_rwlock_wrlock(&g_gate) == 0;
}

void openGate() {
  if (g_closed) (void)pthread_rwlock_unlock(&g_gate);
  g_closed = false;
}

void openGateInChild() {
  g_closed = false;
  makeGate();
}

void registerHandlers() {
  makeGate();
  (void)pthread_atfork(closeGate, openGate, openGateInChild);
}

}  // namespace

extern "C" void providerProtectAcrossFork(void) {
  (void)pthread_once(&g_once, registerHandlers);
}

namespace kest_prov {

OpenSslCall::OpenSslCall() {
  providerProtectAcrossFork();
  held_ = pthread_rwlock_rdlock(&g_gate) == 0;
}

OpenSslCall::~OpenSslCall() {
  if (held_) (void)pthread_rwlock_unlock(&g_gate);
}

}  // namespace kest_prov
