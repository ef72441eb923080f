// Starts NVML and leaves, so that the process-wide instance is torn down by static destruction.
// Prints the log lines it receives and a mark where main returns, to show what happens after.
#include <cstdio>

#include "core/log/LogSink.h"
#include "core/monitor/NVMLUtilsCore.h"

namespace {

class PrintingListener : public tessyl::LogListener {
  public:
    void onMessage(const char* text) override {
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
    void onLevel(int) override {}
};

}  // namespace

int main() {
    // Owned by the default sink, which outlives the NVML instance.
    auto* listener = new PrintingListener;
    tessyl::defaultLogSink().ownedListener = listener;
    tessyl::defaultLogSink().listeners.push_back(listener);
    tessyl::NVMLUtilsCore::instance();
    std::puts("driver: leaving main");
    std::fflush(stdout);
    return 0;
}
