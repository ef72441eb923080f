#define WIN32_LEAN_AND_MEAN
#include <shlobj.h>
#include <windows.h>

#include "platform/folders.h"
#include "platform/platform.h"

// SHGetFolderPathW lives in the shell library; link it from here so no build file has to know.
#pragma comment(lib, "shell32.lib")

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
