// SPDX-License-Identifier: Apache-2.0
// Internal to the provider: the fault-injection hook, compiled away in the shipped build.
#ifndef KEST_PROVIDER_HOOKS_H
#define KEST_PROVIDER_HOOKS_H

#ifdef KEST_PROVIDER_FAULT_INJECTION
#include "KestProviderFaults.h"
#define KEST_PROV_INJECTED_FAULT(op) kestProvShouldFail(op)
#else
#define KEST_PROV_INJECTED_FAULT(op) false
#endif

#endif  // KEST_PROVIDER_HOOKS_H
