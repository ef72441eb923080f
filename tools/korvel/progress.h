// Progress lines for a person watching standard error: one line per stage, with a bar for the
// long ones, redrawn in place. Disabled, it prints nothing at all, so that logs and pipes get
// only the messages that matter.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace korvel::host {

class Progress {
  public:
    Progress(bool enabled, std::FILE* out) : enabled_(enabled), out_(out) {}
    ~Progress() { interrupt(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool enabled() const noexcept { return enabled_; }

    // Opens the line of a stage: "korvel: <what> ...".
    void start(const std::string& what);
    // The open stage's share done, 0 to 1, as a bar; drawn again only when the percentage shown
    // changes.
    void update(double fraction);
    // Closes the stage's line with the time it took.
    void finish();
    // Ends an open line, so that another message starts on a line of its own; the stage goes
    // on and finish() gives its time on a new line. Any thread may call it.
    void interrupt();

  private:
    void drawBar(int percent);

    const bool enabled_;
    std::FILE* const out_;
    std::mutex mutex_;
    std::string stage_;
    std::chrono::steady_clock::time_point started_{};
    bool lineOpen_ = false;
    int shown_ = -1;  // the percentage on the bar; -1 before the first
};

}  // namespace korvel::host
