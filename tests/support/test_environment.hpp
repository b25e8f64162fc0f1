#pragma once
// The environment every test starts from, whatever the shell that ran the suite
// holds. git, the program, the hook managers and the coding agents read many
// variables (XDG_* folders, GIT_* configuration routes and identities, editors and
// pagers, the program's own TRELBO_*, the agents' keys and endpoints, proxies,
// DISPLAY); a desktop or an agent's shell sets some of them, and any of them can
// change what a test sees. So the suite does not remove the ones it knows of: it
// keeps a short list of what it needs from its caller and drops the rest.
#include <filesystem>
#include <string>
#include <vector>

namespace trelbo::support {

// The caller's variables the suite keeps: where programs are found, where
// temporary files go, and GoogleTest's own settings (a filter, sharding, output).
bool kept_from_caller(const std::string& name);

// Makes this process's environment the tests' own: the caller's kept variables, a
// HOME of its own under the temporary folder (removed when the process ends), a
// fixed locale and no system git configuration, nothing else. Every program a test starts inherits it, and each
// test sets what it needs on top. A run of this test program started by the suite
// itself (a child of a test) keeps what its parent built.
void enter_test_environment();

}  // namespace trelbo::support
