// Test helper: a console host whose "main loop" is one thread running posted tasks in order,
// with window state the test sets.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "console/console_host.h"

namespace testing_support {

class FakeConsoleHost final : public console::IConsoleHost {
  public:
    // thread_ is declared last, so every other member is constructed before the loop thread starts
    // run().
    FakeConsoleHost() : thread_([this] { run(); }) {}
    // Joining waits for every queued task, because run() exits only once the queue is empty; a
    // pending block() must be released first or this never returns.
    ~FakeConsoleHost() override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void post(std::function<void()> task) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_all();
    }
    // Runs fn on the loop thread and waits for it.
    void runOnLoop(std::function<void()> fn) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        post([&] {
            fn();
            // done is set under m so the waiting caller cannot miss the notify between checking
            // done and sleeping.
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return done; });
    }
    // Holds the loop busy until release() (a loop that does not answer).
    void block() {
        post([this] {
            std::unique_lock<std::mutex> g(blockLock_);
            // blocked_ is never set back to true, so any block() posted after release() returns at
            // once.
            blockWake_.wait(g, [this] { return !blocked_; });
        });
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(blockLock_);
            blocked_ = false;
        }
        blockWake_.notify_all();
    }

    console::ConsoleWindowState windowState() override { return state; }
    const diag::CIOCPParamsView* statisticsView() override { return stats; }
    const diag::LogLights* logLights() override { return lights; }
    bool routeLinkUp() override { return linkUp; }
    bool draining() override { return drainingNow; }
    RouteTraffic routeTraffic() override { return traffic; }
    double relayLatencyMs() override { return latencyMs; }
    // Every call is counted in starts; the result is only startAvailable, and stop() works the
    // same way with stops.
    bool start() override { return ++starts > 0 && startAvailable; }
    bool stop() override { return ++stops > 0 && stopAvailable; }
    void save() override { ++saves; }
    void applyAppVersion(const std::string& text) override { state.verNoText = text; }

    console::ConsoleWindowState state;
    const diag::CIOCPParamsView* stats = nullptr;
    const diag::LogLights* lights = nullptr;
    bool linkUp = true;
    bool drainingNow = false;
    RouteTraffic traffic;
    // NaN by default, so any comparison with it is false until a test sets it.
    double latencyMs = std::numeric_limits<double>::quiet_NaN();
    int starts = 0, stops = 0, saves = 0;
    bool startAvailable = true, stopAvailable = true;

  private:
    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return quit_ || !tasks_.empty(); });
            // Reaching here with tasks still queued keeps running them even after quit_ is set.
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // The lock is dropped while a task runs so tasks and other threads can post() without
            // deadlocking.
            guard.unlock();
            task();
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool quit_ = false;
    std::mutex blockLock_;
    std::condition_variable blockWake_;
    bool blocked_ = true;
    std::thread thread_;
};

}  // namespace testing_support
