// Well-known folders of the operating system, for code that looks for a vendor's library outside
// the normal library search.
//
// Windows: the shell's system folder (CSIDL_SYSTEM) and Program Files folder
// (CSIDL_PROGRAM_FILES), converted from UTF-16 to UTF-8; a folder the shell cannot name comes
// back empty.
//
// POSIX has no such query; these are the folders that play the same roles there:
// - system folder: the distribution's library folder for the machine's architecture, where
//   driver packages put their user-space libraries (/usr/lib/x86_64-linux-gnu on x86-64,
//   /usr/lib/aarch64-linux-gnu on 64-bit ARM, /usr/lib elsewhere);
// - programs folder: /opt, where self-contained vendor software is installed.
#pragma once

#include <string>

namespace platform {

std::string system_folder();
std::string programs_folder();

}  // namespace platform
