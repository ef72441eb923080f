// Symbol visibility of the core library. Everything is hidden unless marked.
#pragma once

#if defined(_WIN32)
#if defined(ZFCORE_BUILDING)
#define ZFCORE_API __declspec(dllexport)
#else
#define ZFCORE_API __declspec(dllimport)
#endif
#else
#define ZFCORE_API __attribute__((visibility("default")))
#endif
