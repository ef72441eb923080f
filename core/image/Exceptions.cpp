/*
 * Joins tag, text and geometry: rowElements 1024, rows 768 and bytes 3145728 end the message with
 * "1024 x 768 [3145728]".
 */
#include "core/image/Exceptions.h"

namespace tessyl::ZadImageExException {

size_error::size_error(std::uint64_t rowElements, std::uint64_t rows, std::uint64_t bytes,
                       const std::string& tag, const std::string& text)
    : std::runtime_error(tag + text + std::to_string(rowElements) + " x " + std::to_string(rows) +
                         " [" + std::to_string(bytes) + "]") {}

}  // namespace tessyl::ZadImageExException
