// The lock that guards a log sink from begin to end of a message: recursive for its owner.
#pragma once

namespace platform {
struct RecursiveLock;
}

namespace tessyl {

class LogSink;

class Mutex {
  public:
    // Sets up the lock; a lock that cannot be set up is reported as a warning on the current
    // log sink and the Mutex then locks nothing.
    Mutex();
    // For the module's default sink, which cannot warn through itself while it is being built:
    // the owner calls reportInitFailure once it can take the message.
    struct DeferWarning {};
    explicit Mutex(DeferWarning) noexcept;
    ~Mutex();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() noexcept;
    void unlock() noexcept;

    bool valid() const noexcept { return section_ != nullptr; }
    // Writes the failed-initialisation warning into `target` (the current sink when null).
    static void reportInitFailure(LogSink* target) noexcept;

  private:
    // Layout contract with the host: one owning pointer to the OS lock.
    platform::RecursiveLock* section_;
};

}  // namespace tessyl
