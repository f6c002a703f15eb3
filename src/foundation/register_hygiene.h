// SPDX-License-Identifier: Apache-2.0
// Vector registers left holding nothing: RegisterHygiene zeroes every vector register of the
// processor (xmm/ymm/zmm 0-31, as far as it has them) when it is made and when it goes out of
// scope. A call that handles keys or plaintext clears them on entry, so that a function it calls
// first in the process (which the dynamic linker resolves lazily, saving all registers on the
// stack) saves nothing its caller left there, and on exit, so that the caller's next such call
// saves nothing the library moved through them (libc's memcpy and memset use them too).
// RegistersClearedOnExit clears them when it goes out of scope only: for a call whose work, up
// to that exit, runs in the library's own code and the C library alone, all bound when the
// library is loaded (it is linked -z now), so that no call on the way saves the registers.
//
// Thread-safe (registers are per thread); no state.
#ifndef KEST_FOUNDATION_REGISTER_HYGIENE_H
#define KEST_FOUNDATION_REGISTER_HYGIENE_H

namespace kest {

// Zeroes every vector register the processor has.
void clearVectorRegisters();

class RegisterHygiene {
 public:
  RegisterHygiene() { clearVectorRegisters(); }
  ~RegisterHygiene() { clearVectorRegisters(); }
  RegisterHygiene(const RegisterHygiene&) = delete;
  RegisterHygiene& operator=(const RegisterHygiene&) = delete;
};

class RegistersClearedOnExit {
 public:
  RegistersClearedOnExit() = default;
  ~RegistersClearedOnExit() { clearVectorRegisters(); }
  RegistersClearedOnExit(const RegistersClearedOnExit&) = delete;
  RegistersClearedOnExit& operator=(const RegistersClearedOnExit&) = delete;
};

}  // namespace kest

#endif  // KEST_FOUNDATION_REGISTER_HYGIENE_H
