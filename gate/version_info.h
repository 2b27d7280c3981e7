// What "vevidor --version" says: the version, the executable's build id, the compiler and the
// versions of the libraries the gate and its modules were built with.
#pragma once

#include <string>

namespace gate {

// The package version ("1.0.0").
const char* Version();

// The GNU build id of the running executable in hex, or "" when it has none.
std::string BuildId();

// The whole --version text, several lines, ending without a newline.
std::string VersionText();

}  // namespace gate
