// A thread owned by a test. A failed assertion returns from the test body
// early; a plain std::thread still joinable then ends the program in
// std::terminate, and a join on a body that never ends hangs the suite. This
// one, when it goes, first runs `stop` (what makes the body end: a stop flag,
// dropping a channel end), then waits for the body up to a deadline. A body
// still running then is a fault of its own: it is reported and the program
// aborts, rather than hanging until the test's time-out.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace kestrova::test {

class TestThread {
  public:
    template <class Body>
    explicit TestThread(Body body, std::function<void()> stop = {},
                        std::chrono::milliseconds deadline = std::chrono::seconds(20))
        : stop_(std::move(stop)), deadline_(deadline) {
        std::packaged_task<void()> task(std::move(body));
        done_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;
    ~TestThread() { join(); }

    // Waits for the body (without running `stop`); false when it is still
    // running after `limit`.
    bool wait_for(std::chrono::milliseconds limit) {
        return done_.wait_for(limit) == std::future_status::ready;
    }

    // Runs `stop`, then waits up to the deadline and joins.
    void join() {
        if (!thread_.joinable()) return;
        if (stop_) stop_();
        if (!wait_for(deadline_)) {
            std::fprintf(stderr, "a test thread did not end within %lld ms\n",
                         static_cast<long long>(deadline_.count()));
            std::abort();
        }
        thread_.join();
    }

  private:
    std::function<void()> stop_;
    std::chrono::milliseconds deadline_;
    std::future<void> done_;
    std::thread thread_;
};

}  // namespace kestrova::test
