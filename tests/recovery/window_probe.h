// How long a window's thread does not answer: WM_NULL sent to the window again and again from a thread of
// the probe's own, each round trip timed by the performance counter. Used by the tests that bound a handler's
// hold and by the benchmark that prints it.
#pragma once
#include <windows.h>

#include <atomic>
#include <thread>

namespace rt {

class WindowProbe {
public:
    // `sendLimitMs` bounds each round trip (longer than what is checked, so that a late answer is measured
    // rather than cut off); `pauseMs` lies between two probes.
    explicit WindowProbe(HWND window, DWORD sendLimitMs = 30000, DWORD pauseMs = 10)
        : window_(window), sendLimitMs_(sendLimitMs), pauseMs_(pauseMs), thread_([this] { Run(); }) {}
    ~WindowProbe() { Stop(); }
    WindowProbe(const WindowProbe&) = delete;
    WindowProbe& operator=(const WindowProbe&) = delete;

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double longestMs() const { return longest_; }
    int unanswered() const { return unanswered_; }   // round trips cut off at the send limit
    int probes() const { return probes_; }

private:
    static LONGLONG Ticks() {
        LARGE_INTEGER t;
        QueryPerformanceCounter(&t);
        return t.QuadPart;
    }

    void Run() {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        while (!stop_) {
            LONGLONG start = Ticks();
            DWORD_PTR ignored = 0;
            bool answered = SendMessageTimeoutW(window_, WM_NULL, 0, 0, SMTO_NORMAL, sendLimitMs_, &ignored) != 0;
            double ms = (Ticks() - start) * 1000.0 / frequency.QuadPart;
            if (!answered) ++unanswered_;
            if (ms > longest_) longest_ = ms;
            ++probes_;
            // Not a wait for anything: the gap between two samples, so that the probe does not itself keep
            // the window thread busy.
            Sleep(pauseMs_);
        }
    }

    HWND window_;
    DWORD sendLimitMs_;
    DWORD pauseMs_;
    std::atomic<bool> stop_{false};
    std::atomic<double> longest_{0};
    std::atomic<int> unanswered_{0};
    std::atomic<int> probes_{0};
    std::thread thread_;
};

}  // namespace rt
