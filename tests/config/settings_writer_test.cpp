// The settings writer: saves leave the interface thread at once, the latest
// settings always reach the file, never an older record after a newer one,
// and what is pending is written when the writer goes.
#include "config/settings_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_thread.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

AppConfig numbered(uint32_t n) {
    AppConfig c;
    c.encoder.bitrate = n;
    return c;
}

TEST(SettingsWriter, SubmitDoesNotWaitForTheDisk) {
    std::promise<void> disk_free;
    std::shared_future<void> free_later = disk_free.get_future().share();
    std::atomic<int> written{0};
    SettingsWriter writer([&](const AppConfig&) {
        free_later.wait();  // a disk that hangs
        ++written;
    });
    // Every submit returns while the disk hangs.
    test::TestThread ui_thread([&] {
        for (uint32_t n = 1; n <= 50; ++n) writer.submit(numbered(n));
    });
    EXPECT_TRUE(ui_thread.wait_for(5s)) << "submit waited for the disk";
    EXPECT_EQ(written.load(), 0);
    disk_free.set_value();
}

TEST(SettingsWriter, WritesTheLatestNeverAnOlderAfterANewerAndFlushesOnExit) {
    std::mutex mutex;
    std::vector<uint32_t> written;
    {
        SettingsWriter writer([&](const AppConfig& c) {
            std::this_thread::sleep_for(200us);  // a slow fsync
            std::lock_guard lock(mutex);
            written.push_back(c.encoder.bitrate);
        });
        for (uint32_t n = 1; n <= 2000; ++n) {
            writer.submit(numbered(n));
            if (n % 500 == 0) std::this_thread::sleep_for(2ms);
        }
    }  // the destructor waits for the last one
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), 2000u);
    for (size_t i = 1; i < written.size(); ++i) {
        ASSERT_LT(written[i - 1], written[i]) << "older record written after a newer one";
    }
    EXPECT_LT(written.size(), 2000u) << "superseded records are skipped";
}

}  // namespace
}  // namespace kestrova
