/*
 * POSIX side: copies the bytes of argv unchanged, then builds the null-terminated pointer array.
 */
#include "platform/arguments.h"

namespace platform {

Utf8Arguments::Utf8Arguments(int argc, char** argv) : values_(argv, argv + argc) {
    point();
}

}  // namespace platform
