/*
 * Draws stage lines on the given stream: start opens a line, update redraws a 30-character bar in
 * place through a carriage return, finish appends the elapsed time, and interrupt ends the line
 * early. When disabled, every method returns before taking the lock. Otherwise each holds mutex_
 * while it reads or changes lineOpen_, shown_ and the stage text that drawBar prints.
 */
#include "tools/korvel/progress.h"

#include <algorithm>
#include <cmath>

namespace korvel::host {

namespace {
constexpr int kBarWidth = 30;
}

void Progress::start(const std::string& what) {
    if (!enabled_) return;
    const std::lock_guard lock(mutex_);
    if (lineOpen_) std::fputc('\n', out_);
    stage_ = what;
    started_ = std::chrono::steady_clock::now();
    // Resetting to -1 makes the first update of the new stage always draw, even at 0 %.
    shown_ = -1;
    std::fprintf(out_, "korvel: %s ...", stage_.c_str());
    std::fflush(out_);
    lineOpen_ = true;
}

// Callers already hold mutex_. For example, 50 % fills 15 of the 30 cells with '#'.
void Progress::drawBar(int percent) {
    char bar[kBarWidth + 1];
    const int filled = percent * kBarWidth / 100;
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kBarWidth] = '\0';
    // The bar line is longer than the stage's opening line, so it covers it entirely.
    std::fprintf(out_, "\rkorvel: %s [%s] %3d %%", stage_.c_str(), bar, percent);
    std::fflush(out_);
    lineOpen_ = true;
}

void Progress::update(double fraction) {
    if (!enabled_) return;
    // NaN counts as 0 and the value is floored, so 0.999 shows 99 and only exactly 1 shows 100.
    const int percent = static_cast<int>(
        std::floor(std::clamp(std::isnan(fraction) ? 0.0 : fraction, 0.0, 1.0) * 100.0));
    const std::lock_guard lock(mutex_);
    if (percent == shown_) return;
    shown_ = percent;
    drawBar(percent);
}

void Progress::finish() {
    if (!enabled_) return;
    const std::lock_guard lock(mutex_);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    if (lineOpen_) {
        // A bar left below 100 is completed before the time is added; a stage that never drew a
        // bar just gets the time after "...".
        if (shown_ >= 0 && shown_ < 100) drawBar(100);
        std::fprintf(out_, " %.2f s\n", seconds);
    } else {
        std::fprintf(out_, "korvel: %s done, %.2f s\n", stage_.c_str(), seconds);
    }
    std::fflush(out_);
    lineOpen_ = false;
}

void Progress::interrupt() {
    if (!enabled_) return;
    const std::lock_guard lock(mutex_);
    if (!lineOpen_) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    lineOpen_ = false;
}

}  // namespace korvel::host
