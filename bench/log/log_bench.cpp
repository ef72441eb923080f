// Cost per message of our log sink against spdlog writing the same text with the same header
// layout into a sink that copies it. Each benchmark also reports heap allocations per message.
#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "core/log/LogSink.h"

namespace {
// Running count of calls to the replaced operator new. Relaxed ordering suffices because only
// differences of totals are read.
std::atomic<long long> g_allocations{0};
}

// Counting replacement of the global allocator; malloc/free underneath on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Every global new in the process goes through here and is counted. A zero-byte request asks
// malloc for one byte, and a null result throws bad_alloc.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Releases with free because the matching new used malloc.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// The same message text is used by all three benchmarks.
const std::string kText = "[Korvel] Unable to load '/data/scans/site-04/scan-0012.zfs'!";

class CopyListener : public tessyl::LogListener {
  public:
    // Reserving 1024 bytes up front keeps the assign in onMessage from allocating for this
    // message.
    CopyListener() { last.reserve(1024); }
    void onMessage(const char* text) override { last.assign(text); }
    void onLevel(int) override {}
    std::string last;
};

template <typename Mutex>
class CopySink : public spdlog::sinks::base_sink<Mutex> {
  public:
    CopySink() { last.reserve(1024); }
    std::string last;

  protected:
    // Formats into a local buffer using the logger's pattern, then copies the text into last, the
    // counterpart of CopyListener.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        this->formatter_->format(msg, formatted);
        last.assign(formatted.data(), formatted.size());
    }
    void flush_() override {}
};

// Allocations counted since the snapshot, divided by iterations. Anything allocating inside the
// loop, not just the logger, is included.
void reportAllocations(benchmark::State& state, long long before) {
    state.counters["allocs/msg"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                           static_cast<double>(state.iterations()));
}

void BM_SinkBeginEnd(benchmark::State& state) {
    CopyListener listener;
    tessyl::LogSink sink;
    sink.listeners.push_back(&listener);
    sink.begin(1);  // warm the buffers and the clock cache
    sink.end(true);
    // The snapshot is taken after the warm-up, so its allocations are not charged to the loop.
    const long long before = g_allocations.load();
    for (auto _ : state) {
        sink.begin(1);
        sink << kText;
        sink.end(true);
    }
    reportAllocations(state, before);
    benchmark::DoNotOptimize(listener.last.data());
}
BENCHMARK(BM_SinkBeginEnd);

void BM_LogLine(benchmark::State& state) {
    CopyListener listener;
    tessyl::LogSink sink;
    sink.listeners.push_back(&listener);
    // Routes logLine to this sink. It is reset to null before the sink and listener go out of
    // scope.
    tessyl::setLogInstance(&sink);
    // One untimed call to warm the sink before the allocation snapshot.
    tessyl::logLine(kText);
    const long long before = g_allocations.load();
    for (auto _ : state) tessyl::logLine(kText);
    reportAllocations(state, before);
    tessyl::setLogInstance(nullptr);
    benchmark::DoNotOptimize(listener.last.data());
}
BENCHMARK(BM_LogLine);

void BM_Spdlog(benchmark::State& state) {
    auto sink = std::make_shared<CopySink<std::mutex>>();
    spdlog::logger logger("bench", sink);
    logger.set_pattern("[%l][%H:%M:%S] %v");
    // An untimed warm-up message, for the same reason as in the sink benchmarks.
    logger.info(kText);
    const long long before = g_allocations.load();
    for (auto _ : state) logger.info(kText);
    reportAllocations(state, before);
    benchmark::DoNotOptimize(sink->last.data());
}
BENCHMARK(BM_Spdlog);

}  // namespace

BENCHMARK_MAIN();
