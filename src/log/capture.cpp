/*
 * Keeps a process-wide atomic pointer to the capture in use, which the logger looks up for each
 * line; the captured messages sit behind the capture's own mutex.
 */
#include "log/capture.h"

#include <atomic>

namespace certnook::log {
namespace {

std::atomic<LogCapture*> g_capture{nullptr};

}  // namespace

LogCapture::LogCapture() {
    g_capture.store(this);
}

LogCapture::~LogCapture() {
    LogCapture* self = this;
    // Clears the pointer only if it still names this capture, so destroying an older one leaves a
    // newer one in place.
    g_capture.compare_exchange_strong(self, nullptr);
}

void LogCapture::add(std::string_view message) {
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.emplace_back(message);
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::string LogCapture::text() const {
    std::string out;
    for (const auto& m : messages()) out += m + "\n";
    return out;
}

LogCapture* active_capture() {
    return g_capture.load();
}

}  // namespace certnook::log
