// SPDX-License-Identifier: Apache-2.0
// Deferred SIGINT, SIGTERM and SIGHUP (see deferred_signals.h).
#include "common/deferred_signals.h"

#include <unistd.h>

#include <cstdio>

namespace kestcipher {

namespace {

// Installs a handler that does no more than store a signal number; ordinary code then polls that
// number through throwIfSignalled at points where it can stop. The record is shared by the whole
// process, so constructing a DeferredSignals clears it.
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t g_received = 0;  // written only by the handler, read between steps

extern "C" void recordSignal(int signal) {
  if (g_received == 0) g_received = signal;
}

}  // namespace

DeferredSignals::DeferredSignals() {
  // Cleared before the handlers go in: the other way round, a signal arriving in between would be
  // erased.
  g_received = 0;
  struct sigaction act {};
  act.sa_handler = recordSignal;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  for (int i = 0; i < 3; ++i) (void)::sigaction(kSignals[i], &act, &old_[i]);
}

DeferredSignals::~DeferredSignals() {
  if (!restore_) return;
  for (int i = 0; i < 3; ++i) (void)::sigaction(kSignals[i], &old_[i], nullptr);
}

int DeferredSignals::received() {
  return g_received;
}

void DeferredSignals::endBy(int signal) {
  (void)std::fflush(nullptr);
  struct sigaction act {};
  act.sa_handler = SIG_DFL;
  sigemptyset(&act.sa_mask);
  (void)::sigaction(signal, &act, nullptr);
  sigset_t set;
  sigemptyset(&set);
  // A blocked signal would only stay pending after raise, and the process would go on to _exit
  // with 128 + signal, 130 for SIGINT.
  sigaddset(&set, signal);
  (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  (void)::raise(signal);
  ::_exit(128 + signal);
}

void throwIfSignalled(const std::string& where) {
  const int signal = DeferredSignals::received();
  if (signal == 0) return;
  const char* name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
  throw SignalledError(signal, std::string("interrupted by ") + name + " " + where);
}

}  // namespace kestcipher
