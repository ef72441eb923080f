// A file name as the scan libraries take it.
#pragma once

#include <string>

#include "sdk/zfcore/export.h"

namespace zf {

// Holds a path in UTF-8, the form every side of the SDK converts from (Windows turns it into
// UTF-16 when it opens the file; POSIX passes the bytes on).
class ZFCORE_API FileName {
  public:
    FileName() = default;

    // Takes a UTF-8 path. Rejects (and leaves the name empty) an empty path, text that is not
    // well-formed UTF-8, and text holding a NUL byte, which the OS would silently cut short.
    bool fromUtf8(const std::string& utf8);

    const std::string& utf8() const noexcept { return utf8_; }
    bool empty() const noexcept { return utf8_.empty(); }

  private:
    std::string utf8_;
};

}  // namespace zf
