/*
 * Implements the error steps the backends share. A message is built from the backend's display
 * name, the thread's device index (left out for the selection operations), an error marker, the
 * text and the operation in brackets. handle_error turns a nonzero status into a readable name and
 * writes the line when verbosity is above zero. It then throws: out-of-memory as a
 * PointerException without the operation, anything else as std::runtime_error.
 */
#include <stdexcept>

#include "core/gpgpu/backend.h"
#include "core/image/Exceptions.h"
#include "core/log/LogSink.h"

namespace tessyl::detail {

namespace {

constexpr std::string_view kOutOfMemory = "ErrorHandler - Not enough memory";

// Device selection is the one place where no device index is meaningful yet.
bool names_no_device(std::string_view operation) {
    return operation == "initialize_device" || operation == "set_current_device_id";
}

std::string prefix(const Backend& b, std::string_view operation) {
    std::string out = "[";
    out += display_name(b.type);
    if (!names_no_device(operation)) {
        const std::int32_t id = settings(b).device_id;
        out += ' ';
        // Example: device 0 of CUDA gives "[CUDA 0] ", and no selected device gives "[CUDA *] ".
        out += id == -1 ? std::string("*") : std::to_string(id);
    }
    out += "] ";
    return out;
}

}  // namespace

std::string error_name(const Backend& b, std::int32_t code) {
    std::string name = b.raw_error_name(code);
    // Lower case as the C locale knows it: ASCII only, whatever locale the host set.
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = ' ';
    }
    return name;
}

std::string compose_message(const Backend& b, std::string_view message, std::string_view operation,
                            bool withPrefix) {
    if (message.empty()) return {};
    std::string out;
    if (withPrefix) out = prefix(b, operation) + "+++ ERROR +++ ";
    out += message;
    if (!operation.empty()) {
        out += " [";
        out += operation;
        out += ']';
    }
    return out;
}

void log_error(const Backend& b, std::string_view message, std::string_view operation, int level) {
    // A line is written only when level is strictly below the verbosity, so verbosity 0 silences
    // every non-negative level.
    if (message.empty() || level >= settings(b).verbosity) return;
    logLine(compose_message(b, message, operation, true));
}

bool handle_error(const Backend& b, std::int32_t code, std::string_view operation, bool throwError,
                  bool logError) {
    if (code == 0) return false;
    const bool outOfMemory = code == b.out_of_memory;
    const std::string message = outOfMemory ? std::string(kOutOfMemory) : error_name(b, code);
    if (logError && settings(b).verbosity > 0) {
        logLine(compose_message(b, message, operation, true));
    }
    if (throwError) {
        if (outOfMemory) {
            // The out-of-memory text carries neither the prefix nor the operation.
            throw PointerException::out_of_memory(compose_message(b, message, {}, false));
        }
        throw std::runtime_error(compose_message(b, message, operation, false));
    }
    return true;
}

}  // namespace tessyl::detail
