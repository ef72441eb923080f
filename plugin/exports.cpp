#include "plugin/exports.h"

#include "core/log/LogSink.h"

extern "C" {

KORVEL_EXPORT tessyl::LogSink* setLogInstance(tessyl::LogSink* sink) {
    return tessyl::setLogInstance(sink);
}

KORVEL_EXPORT int version() { return 8400; }

KORVEL_EXPORT int numOfScansZfs() { return 1; }
}
