#include "core/kernels/program_cache.h"

#include <algorithm>
#include <charconv>
#include <regex>
#include <utility>

#include "core/gpgpu/backend.h"
#include "core/gpgpu/devices.h"
#include "core/gpgpu/errors.h"
#include "core/gpgpu/runtime_opencl.h"
#include "platform/stream.h"

namespace tessyl {

namespace {

constexpr int kDetailedVerbosity = 4;
constexpr int kLogLevel = -1;
constexpr std::size_t kExcerptReach = 40;

// A program not yet handed to the cache: released on every way out unless handed over.
class PendingProgram {
  public:
    PendingProgram() = default;
    ~PendingProgram() { reset(); }
    PendingProgram(const PendingProgram&) = delete;
    PendingProgram& operator=(const PendingProgram&) = delete;

    cl_program& get() noexcept { return program_; }
    cl_program release() noexcept { return std::exchange(program_, nullptr); }
    void reset() noexcept {
        if (program_ != nullptr) opencl_runtime::release_program(release());
    }

  private:
    cl_program program_ = nullptr;
};

void write_line(std::string_view line) {
    opencl::log_error(line, "", kLogLevel);
}

// The first non-empty line, or every line when `everyLine`.
void write_log_lines(std::string_view text, bool everyLine) {
    std::string line;
    for (const char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.empty()) continue;
        write_line(line);
        line.clear();
        if (!everyLine) return;
    }
    if (!line.empty()) write_line(line);
}

// Where line `line` (counted from 1) of `source` starts; the end for a line beyond it.
std::size_t line_start(std::string_view source, int line) {
    std::size_t start = 0;
    for (long long passed = 0; passed < static_cast<long long>(line) - 1 && start < source.size();
         ++passed) {
        const std::size_t feed = source.find('\n', start);
        start = feed == std::string_view::npos ? source.size() : feed + 1;
    }
    return start;
}

std::string blanked(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\n', ' ');
    std::replace(out.begin(), out.end(), '\r', ' ');
    return out;
}

void write_excerpt(std::string_view source, int line, int col) {
    const std::size_t start = line_start(source, line);
    std::size_t at = col >= 1 ? start + static_cast<std::size_t>(col) - 1 : start;
    at = std::min(at, source.size());
    const std::size_t beforeLength = std::min(at, kExcerptReach);
    const std::string before = blanked(source.substr(at - beforeLength, beforeLength));
    const std::string after = blanked(source.substr(at, kExcerptReach));
    write_line("error at line " + std::to_string(line) + " col " + std::to_string(col));
    write_line("..." + before + after + "...");
    write_line(std::string(before.size() + 3, ' ') + "^");
}

// The decimal digits of a match as an int; false when the number does not fit.
bool to_int(const std::csub_match& digits, int& out) {
    const auto [end, error] = std::from_chars(digits.first, digits.second, out);
    return error == std::errc{} && end == digits.second;
}

void write_located_errors(const std::string& log, std::string_view source) {
    static const std::regex marker(":(\\d+):(\\d+):", std::regex::ECMAScript);
    const std::cregex_iterator end;
    for (std::cregex_iterator m(log.data(), log.data() + log.size(), marker); m != end; ++m) {
        int line = 0;
        int col = 0;
        // A number no int holds cannot name a place in a source of at most a few pages.
        if (!to_int((*m)[1], line) || !to_int((*m)[2], col)) continue;
        write_excerpt(source, line, col);
    }
}

}  // namespace

std::string program_key(std::int32_t device, std::string_view name) {
    std::string key = "IDX-" + std::to_string(device) + "-";
    key += name;
    return key;
}

void report_build_log(std::string_view log, std::string_view source) {
    std::string text(log);
    std::erase(text, '\r');
    const bool detailed = detail::settings(detail::kOpenCL).verbosity >= kDetailedVerbosity;
    write_log_lines(text, detailed);
    if (detailed) write_located_errors(text, source);
}

ProgramCache& ProgramCache::instance() {
    static ProgramCache cache;
    return cache;
}

ProgramCache::ProgramCache() {
    // The programs belong to the devices' contexts: having the device list built first means
    // it is destroyed after this cache, which releases the programs.
    opencl_devices();
}

ProgramCache::~ProgramCache() {
    for (auto& entry : programs_) opencl_runtime::release_program(entry.second);
    programs_.clear();
}

cl_program ProgramCache::obtain(std::int32_t device, std::string_view name, const char* source) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string key = program_key(device, name);
    if (const auto found = programs_.find(key); found != programs_.end()) return found->second;

    const std::string context = "launch_kernel '" + std::string(name) + "'";
    const OpenCLDevice& record = opencl_device(device);
    platform::StandardErrorRedirect silenced;
    PendingProgram program;
    detail::park(detail::kOpenCL,
                 opencl_runtime::create_program(record.context, source, program.get()));
    opencl::check_error(context, true, true);
    // The status is parked only for the final check: a report that fails on the way must not
    // leave it pending for whatever this thread checks next.
    const std::int32_t built = opencl_runtime::build_program(program.get(), record.device);
    cl_program result = nullptr;
    if (built != CL_SUCCESS) {
        std::string log;
        opencl_runtime::build_log(program.get(), record.device, log);
        report_build_log(log, source);
        program.reset();
    } else {
        programs_.emplace(std::move(key), program.get());
        result = program.release();
    }
    silenced.restore();
    detail::park(detail::kOpenCL, built);
    opencl::check_error(context, true, true);
    return result;
}

std::size_t ProgramCache::size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return programs_.size();
}

bool ProgramCache::contains(std::string_view key) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return programs_.find(key) != programs_.end();
}

}  // namespace tessyl
