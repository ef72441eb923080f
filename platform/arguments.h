// The program's command-line arguments as UTF-8, the encoding every path in this tree is given
// in. POSIX hands a program its arguments as bytes, taken here as they are; Windows hands main()
// its arguments in the process's code page, which cannot hold every name, so the Windows side
// reads the UTF-16 command line the system keeps instead.
#pragma once

#include <string>
#include <vector>

namespace platform {

class Utf8Arguments {
  public:
    // From main's arguments, which Windows uses only when the system's command line cannot be
    // read.
    Utf8Arguments(int argc, char** argv);
    Utf8Arguments(const Utf8Arguments&) = delete;
    Utf8Arguments& operator=(const Utf8Arguments&) = delete;

    int argc() const noexcept { return static_cast<int>(values_.size()); }
    // Like main's argv: argc() entries and a null after them; valid while this object lives.
    char** argv() noexcept { return pointers_.data(); }

  private:
    void point() {
        pointers_.clear();
        for (std::string& value : values_) pointers_.push_back(value.data());
        pointers_.push_back(nullptr);
    }

    std::vector<std::string> values_;
    std::vector<char*> pointers_;
};

}  // namespace platform
