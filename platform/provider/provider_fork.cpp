// SPDX-License-Identifier: Apache-2.0
// providerProtectAcrossFork and the gate of OpenSSL calls (provider_fork.h).
//
// OpenSSL 3 registers no fork handler that takes its locks (its OPENSSL_fork_* functions are
// empty): a child forked while another thread holds one of them (the random generator's, the
// method store's lock of a fetch, the decoders') blocks on it at its first call that needs it. So
// the provider keeps forks and its own OpenSSL calls apart: every call counts itself in, and
// the fork handlers, registered once with pthread_atfork, close the gate before a fork (new calls
// wait; the fork waits until the calls inside have left) and open it after. A closing gate lets
// no new call in, so a stream of overlapping calls from many threads cannot keep a fork waiting.
// The gate is a mutex, which the forking thread holds across the fork and releases in both
// processes (a plain mutex may be released in the child by the thread that locked it), and two
// condition variables, which the child makes anew: waiters of the parent's other threads are gone.
//
// Thread-safe; no secret passes here.
#include <pthread.h>

#include "KestCryptoProvider.h"
#include "provider_fork.h"

namespace {

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_lastLeft = PTHREAD_COND_INITIALIZER;  // the fork waits on it
pthread_cond_t g_opened = PTHREAD_COND_INITIALIZER;    // new calls wait on it
unsigned long g_inside = 0;                            // calls inside OpenSSL
bool g_closing = false;
thread_local bool t_held = false;  // this thread holds g_mutex across its fork
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void closeGate() {
  t_held = pthread_mutex_lock(&g_mutex) == 0;
  if (!t_held) return;
  g_closing = true;
  while (g_inside != 0) (void)pthread_cond_wait(&g_lastLeft, &g_mutex);
}

void openGate() {
  if (!t_held) return;
  t_held = false;
  g_closing = false;
  (void)pthread_cond_broadcast(&g_opened);
  (void)pthread_mutex_unlock(&g_mutex);
}

void openGateInChild() {
  if (!t_held) return;
  t_held = false;
  g_closing = false;
  g_inside = 0;
  (void)pthread_cond_init(&g_lastLeft, nullptr);
  (void)pthread_cond_init(&g_opened, nullptr);
  (void)pthread_mutex_unlock(&g_mutex);
}

void registerHandlers() {
  (void)pthread_atfork(closeGate, openGate, openGateInChild);
}

}  // namespace

extern "C" void providerProtectAcrossFork(void) {
  (void)pthread_once(&g_once, registerHandlers);
}

namespace kest_prov {

OpenSslCall::OpenSslCall() {
  providerProtectAcrossFork();
  held_ = pthread_mutex_lock(&g_mutex) == 0;
  if (!held_) return;
  while (g_closing) (void)pthread_cond_wait(&g_opened, &g_mutex);
  ++g_inside;
  (void)pthread_mutex_unlock(&g_mutex);
}

OpenSslCall::~OpenSslCall() {
  if (!held_ || pthread_mutex_lock(&g_mutex) != 0) return;
  if (--g_inside == 0 && g_closing) (void)pthread_cond_signal(&g_lastLeft);
  (void)pthread_mutex_unlock(&g_mutex);
}

}  // namespace kest_prov
