// UTF-8 to UTF-16 for the Windows side, whose system calls take wide text.
#pragma once

#include <string>
#include <string_view>

namespace platform::windows_detail {

// False (and `out` unspecified) when `text` is not valid UTF-8 or too long for the system.
bool utf8_to_wide(std::string_view text, std::wstring& out);

}  // namespace platform::windows_detail
