// SPDX-License-Identifier: Apache-2.0
// The installation's directories opened or made from the root's descriptor (see
// install_dirs.h).
#include "layout/install_dirs.h"

#include <installation_facts.h>

#include "io/safe_files.h"

namespace kestcipher {

InstallDirs openInstallDirs(const std::string& root, bool create, const FileAttrs* dirAttrs) {
  InstallDirs d;
  const FileAttrs attrs = dirAttrs != nullptr ? *dirAttrs : processAttrs(0700);
  d.root = create ? DirFd::openOrCreate(root, &attrs) : DirFd::openRoot(root);
  if (!d.root.valid()) return d;
  // makeDir gives attrs only to a directory it creates: one that exists is opened as it is.
  auto sub = [&](const DirFd& parent, const char* name) {
    if (!parent.valid()) return DirFd();
    return create ? parent.makeDir(name, attrs, false) : parent.openDir(name);
  };
  d.etc = sub(d.root, kest::kEtcDirName);
  d.conf = sub(d.etc, kest::kConfDirName);
  d.ssl = sub(d.etc, kest::kSslDirName);
  d.rsa = sub(d.ssl, kest::kRsaKeyDirName);
  return d;
}

}  // namespace kestcipher
