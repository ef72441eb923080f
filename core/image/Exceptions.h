// The exception families through which memory and image errors leave the library. Each class
// carries its message only: callers tell them apart by type.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tessyl {

namespace MemoryPoolInfoException {

// A budget refusal, or any failure inside an allocation's guarded step.
class out_of_memory : public std::runtime_error {
  public:
    explicit out_of_memory(const std::string& message) : std::runtime_error(message) {}
};

// A failure while giving a released block's bytes back to the budget.
class generic_error : public std::runtime_error {
  public:
    explicit generic_error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace MemoryPoolInfoException

namespace PointerException {

// A backend reported its out-of-memory status.
class out_of_memory : public std::runtime_error {
  public:
    explicit out_of_memory(const std::string& message) : std::runtime_error(message) {}
};

// A strided copy that the backend cannot perform.
class invalid_pitch : public std::runtime_error {
  public:
    invalid_pitch() : std::runtime_error("Pointer - Invalid pitch") {}
    explicit invalid_pitch(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace PointerException

namespace ZadImageExException {

// The message is the device tag followed by the text.
class out_of_memory : public std::runtime_error {
  public:
    out_of_memory(const std::string& tag, const std::string& text)
        : std::runtime_error(tag + text) {}
};

// The message is tag + text + rowElements + " x " + rows + " [" + bytes + "]".
class size_error : public std::runtime_error {
  public:
    size_error(std::uint64_t rowElements, std::uint64_t rows, std::uint64_t bytes,
               const std::string& tag, const std::string& text);
    // A geometry refused before any figure could be computed from it.
    explicit size_error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace ZadImageExException

}  // namespace tessyl
