#pragma once
// Which repository files the tools never serve to a peer: credentials and
// repository internals by name, files holding a private key by their content, and
// files with a second hard link. Confinement to the root is io_helpers' job; this is the
// filter applied inside it.
#include <string_view>

#include "tools/io_helpers.hpp"

namespace trelbo::tools {

// True for paths (relative to the root, "/" separators) that no tool serves:
// anything below `.git`, `.ssh`, `.gnupg`, `.aws` or `.docker` at any depth,
// anything below `.trelbo/.platform`, and credential files by name, in any case
// (`.env*`, `credentials*`, `secrets*`, `.npmrc`, `.netrc`, `.pypirc`, `.pgpass`,
// `.git-credentials`, `.htpasswd`, `.dockercfg`, SSH keys `id_*` but not `*.pub`,
// service-account JSON, and `*_key`, `*.pem`, `*.key`, `*.p12`, `*.pfx`, `*.jks`,
// `*.keystore`, `*.ppk`, `*.tfvars`). See is_secret_by_content for
// the checks made on an opened file.
bool is_protected_path(std::string_view rel_path);

// True for a text holding a private key's armour line anywhere: PEM and OpenSSH
// armour ("-----BEGIN ... PRIVATE KEY-----"), the SSH2 form, PuTTY's key files
// and SSH1 keys, at the start of a line after any blank space. A key pasted into
// notes or a configuration file gives its file away as surely as a key file's own
// first line; a line that only mentions the words elsewhere does not.
bool holds_private_key(std::string_view text);

// True for an opened file a tool must not serve although its name passed: a
// private key in its first bytes, or a regular file with more than one hard link
// (git cannot carry one; a local process can link a file from outside the
// repository in), and when either cannot be told. False for a file that failed
// to open (its own status answers for it). What a tool reads past those first
// bytes it checks with holds_private_key (read_servable does).
bool is_secret_by_content(ConfinedFile& file);

}  // namespace trelbo::tools
