#include "core/kernels/program_source.h"

#include <cstring>

namespace tessyl {

ProgramSourceBuffer::~ProgramSourceBuffer() {
    // Written through volatile: stores into an object that is about to die are otherwise fair
    // game for the optimiser.
    volatile char* bytes = bytes_.data();
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes[i] = 0;
}

const char* ProgramSourceBuffer::text(const ScrambledSource& stored) noexcept {
    if (!filled_) {
        std::memcpy(bytes_.data(), stored.bytes.data(), bytes_.size());
        filled_ = true;
        scrambled_ = true;
    }
    if (scrambled_) {
        scramble(bytes_);
        // Whatever the stored bytes were, the text ends inside the buffer.
        bytes_.back() = '\0';
        scrambled_ = false;
    }
    return bytes_.data();
}

}  // namespace tessyl
