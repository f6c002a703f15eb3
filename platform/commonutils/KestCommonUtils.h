// SPDX-License-Identifier: Apache-2.0
// Platform utilities used by the library. Thread-safe as long as the host does not change the
// environment while reading it.
#ifndef KEST_COMMON_UTILS_H
#define KEST_COMMON_UTILS_H

#include <string>

class KestCommonUtils {
 public:
  // The value of the environment variable `name`, or "" when it is unset (or name is null), and
  // always "" in a process run with privileges its caller lacks (set-user-ID, set-group-ID or
  // file capabilities: the kernel's secure-execution mode), whose environment the caller chose.
  static std::string Kestgetenv(const char* name);
};

#endif  // KEST_COMMON_UTILS_H
