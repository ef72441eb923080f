// Symbol visibility of the scan library. Everything is hidden unless marked.
#pragma once

#if defined(_WIN32)
#if defined(ZFS_BUILDING)
#define ZFS_API __declspec(dllexport)
#else
#define ZFS_API __declspec(dllimport)
#endif
#else
#define ZFS_API __attribute__((visibility("default")))
#endif
