#pragma once
// A log sink for tests: while a LogCapture lives, log lines go to it instead of standard error,
// so a test reads the messages themselves rather than cutting the time prefix off stderr.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace certnook::log {

class LogCapture {
  public:
    LogCapture();   // one at a time; the latest one wins
    ~LogCapture();  // lines go to standard error again
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each line's message, without prefix or final line feed, in the order written.
    std::vector<std::string> messages() const;
    // The messages joined by line feeds (each one ended by one).
    std::string text() const;

    void add(std::string_view message);

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// The capture in place, or nullptr.
LogCapture* active_capture();

}  // namespace certnook::log
