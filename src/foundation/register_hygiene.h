// SPDX-License-Identifier: Apache-2.0
// Vector registers left holding nothing: RegisterHygiene zeroes every vector register of the
// processor (xmm/ymm/zmm 0-31, as far as it has them) when it is made and when it goes out of
// scope. A call that handles keys or plaintext clears them on entry, so that a function it calls
// first in the process (which the dynamic linker resolves lazily, saving all registers on the
// stack) saves nothing its caller left there, and on exit, so that the caller's next such call
// saves nothing the library moved through them (libc's memcpy and memset use them too).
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

}  // namespace kest

#endif  // KEST_FOUNDATION_REGISTER_HYGIENE_H
