#define WIN32_LEAN_AND_MEAN
#include <shlobj.h>
#include <windows.h>

#include "platform/folders.h"
#include "platform/platform.h"

// SHGetFolderPathW lives in the shell library: Microsoft's linker takes the request from here,
// others from platform/CMakeLists.txt.
#if defined(_MSC_VER)
#pragma comment(lib, "shell32.lib")
#endif

namespace platform {

namespace {

// The shell's answer is not checked: a folder it cannot name leaves the zeroed buffer empty.
std::string shell_folder(int id) {
    wchar_t buffer[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, id, nullptr, 0, buffer);
    return wide_to_utf8(buffer);
}

}  // namespace

std::string system_folder() {
    return shell_folder(CSIDL_SYSTEM);
}

std::string programs_folder() {
    return shell_folder(CSIDL_PROGRAM_FILES);
}

}  // namespace platform
