// SPDX-License-Identifier: Apache-2.0
// SIGINT, SIGTERM and SIGHUP held back while an installation is being replaced: the signal is
// recorded instead of ending the process, so that the replacement can stop at its next safe
// point (before its commit, removing what it staged) or finish (after it), and then say what
// is on disk. Only the first signal is kept.
//
// One DeferredSignals at a time, on the main thread; a forked child inherits the recording
// handler and goes on with its work. Wipes nothing.
#ifndef KESTCIPHER_DEFERRED_SIGNALS_H
#define KESTCIPHER_DEFERRED_SIGNALS_H

#include <signal.h>

#include <string>

#include "common/tool_error.h"

namespace kestcipher {

// Thrown by throwIfSignalled: a signal arrived before the point of no return.
class SignalledError : public ToolError {
 public:
  SignalledError(int signal, const std::string& what) : ToolError(what), signal_(signal) {}
  int signal() const { return signal_; }

 private:
  int signal_;
};

class DeferredSignals {
 public:
  DeferredSignals();   // records the three signals from now on (system calls restart)
  ~DeferredSignals();  // restores the dispositions it found
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;

  // Leaves the recording handlers in place when this object ends: a run that has finished its
  // work is not ended by a signal on its way to exit.
  void keepUntilExit() { restore_ = false; }

  // The first signal recorded since construction, or 0.
  static int received();
  // Ends the process by `signal` as its default action would (after the caller has said what
  // it did), so that a shell sees the interrupt. Does not return.
  [[noreturn]] static void endBy(int signal);

 private:
  struct sigaction old_[3]{};
  bool restore_ = true;
};

// Throws SignalledError ("interrupted by SIGINT " + where) when a signal was recorded.
void throwIfSignalled(const std::string& where);

}  // namespace kestcipher

#endif  // KESTCIPHER_DEFERRED_SIGNALS_H
