// The plug-in's exported entry points, undecorated, with C linkage.
#pragma once

#if defined(_WIN32)
#define KORVEL_EXPORT __declspec(dllexport)
#else
#define KORVEL_EXPORT __attribute__((visibility("default")))
#endif

namespace tessyl {
class LogSink;
}

extern "C" {
KORVEL_EXPORT tessyl::LogSink* setLogInstance(tessyl::LogSink* sink);
KORVEL_EXPORT int version();
KORVEL_EXPORT int numOfScansZfs();
}
