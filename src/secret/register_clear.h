// SPDX-License-Identifier: Apache-2.0
// kest::clearXmmRegisters: zeroes xmm0-15, the vector registers every x86-64 processor has and
// compiled code uses. They are caller-saved, so bytes of a key or a block left in them survive
// the call that used them, until the next lazily bound call (or a signal) saves them on the
// stack below frames the caller has wiped. Code that handled a key calls this before it returns.
// Wider registers (ymm, zmm, zmm16-31) are the business of the caller that knows the processor.
//
// Thread-safe (registers are per thread). Wipes: xmm0-15. A no-op on other architectures.
#ifndef KEST_SECRET_REGISTER_CLEAR_H
#define KEST_SECRET_REGISTER_CLEAR_H

namespace kest {

inline void clearXmmRegisters() {
#if defined(__x86_64__)
  __asm__ __volatile__(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
      "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
      "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
      "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
      "pxor %%xmm15, %%xmm15"
      :
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

}  // namespace kest

#endif  // KEST_SECRET_REGISTER_CLEAR_H
