// The WASAPI device watch: the notification client driven directly, as the
// enumerator's thread would, and registered with the real enumerator under
// Wine.
#include "audio/wasapi_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "audio/audio_host.h"
#include "support/wait_until.h"

namespace kestrova::wasapi {
namespace {

using namespace std::chrono_literals;

// A new watch counting its calls; `alive` expires when its function is destroyed.
struct Counted {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<int> alive;
    EndpointWatch* watch = nullptr;

    Counted() {
        auto token = std::make_shared<int>(0);
        alive = token;
        watch = new EndpointWatch(
            [calls = calls, token] { calls->fetch_add(1, std::memory_order_relaxed); });
    }
    int count() const { return calls->load(); }
};

TEST(WasapiWatch, EndpointEventsCallAndPropertyChangesDoNot) {
    struct Case {
        const char* event;
        HRESULT (*notify)(EndpointWatch&);
        int calls;
    };
    const Case cases[] = {
        {"added", [](EndpointWatch& w) { return w.OnDeviceAdded(L"{0.0.1.00000000}.{a}"); }, 1},
        {"removed", [](EndpointWatch& w) { return w.OnDeviceRemoved(L"{0.0.1.00000000}.{a}"); }, 1},
        {"disabled",
         [](EndpointWatch& w) { return w.OnDeviceStateChanged(L"x", DEVICE_STATE_DISABLED); }, 1},
        {"unplugged",
         [](EndpointWatch& w) { return w.OnDeviceStateChanged(L"x", DEVICE_STATE_UNPLUGGED); }, 1},
        {"new default",
         [](EndpointWatch& w) { return w.OnDefaultDeviceChanged(eCapture, eConsole, L"x"); }, 1},
        {"no default left",
         [](EndpointWatch& w) { return w.OnDefaultDeviceChanged(eRender, eMultimedia, nullptr); },
         1},
        {"a property", [](EndpointWatch& w) { return w.OnPropertyValueChanged(L"x", {}); }, 0},
    };
    for (const Case& c : cases) {
        Counted counted;
        EXPECT_EQ(c.notify(*counted.watch), S_OK) << c.event;
        EXPECT_EQ(counted.count(), c.calls) << c.event;
        // Once ended, the same event calls nobody, and the function is gone.
        counted.watch->end();
        EXPECT_TRUE(counted.alive.expired()) << c.event;
        EXPECT_EQ(c.notify(*counted.watch), S_OK) << c.event;
        EXPECT_EQ(counted.count(), c.calls) << c.event;
        counted.watch->Release();
    }
}

TEST(WasapiWatch, IsACountedNotificationClient) {
    Counted counted;
    IMMNotificationClient* client = nullptr;
    ASSERT_EQ(counted.watch->QueryInterface(__uuidof(IMMNotificationClient),
                                            reinterpret_cast<void**>(&client)),
              S_OK);
    EXPECT_EQ(client, static_cast<IMMNotificationClient*>(counted.watch));
    IUnknown* unknown = nullptr;
    ASSERT_EQ(counted.watch->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&unknown)),
              S_OK);
    void* other = &other;
    EXPECT_EQ(counted.watch->QueryInterface(__uuidof(IMMDevice), &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // Three references now; the object goes with the last.
    EXPECT_EQ(unknown->Release(), 2u);
    EXPECT_EQ(client->Release(), 1u);
    EXPECT_FALSE(counted.alive.expired());
    EXPECT_EQ(counted.watch->Release(), 0u);
    EXPECT_TRUE(counted.alive.expired());
}

// The enumerator's thread calling while the watch ends: after end() returns
// not one more call gets through, whatever the interleaving.
TEST(WasapiWatch, NoCallAfterTheWatchEndsWhileEventsKeepComing) {
    for (int round = 0; round < 20; ++round) {
        Counted counted;
        std::atomic<bool> running{true};
        std::thread system_thread([&] {
            while (running.load()) counted.watch->OnDeviceAdded(L"x");
        });
        ASSERT_TRUE(test::wait_until([&] { return counted.count() > 0; }, 5s, 1ms));
        counted.watch->end();
        const int at_end = counted.count();
        EXPECT_TRUE(counted.alive.expired());
        running = false;
        system_thread.join();
        EXPECT_EQ(counted.count(), at_end);
        counted.watch->Release();
    }
}

// The host registers with the system's enumerator and unregisters when the
// watch is replaced, ended, or the host goes; no function of an ended watch
// is called, nor kept.
TEST(WasapiWatch, HostRegistersAndUnregistersWithTheEnumerator) {
    auto first = std::make_shared<int>(0);
    auto second = std::make_shared<int>(0);
    std::weak_ptr<int> first_alive = first, second_alive = second;
    auto host = make_default_audio_host();
    host->watch_devices([first = std::move(first)] {});
    host->watch_devices([second = std::move(second)] {});
    EXPECT_TRUE(first_alive.expired());
    EXPECT_FALSE(second_alive.expired());
    host->watch_devices({});
    EXPECT_TRUE(second_alive.expired());
    host->watch_devices({});  // ending no watch is nothing

    auto third = std::make_shared<int>(0);
    std::weak_ptr<int> third_alive = third;
    host->watch_devices([third = std::move(third)] {});
    EXPECT_FALSE(third_alive.expired());
    host.reset();
    EXPECT_TRUE(third_alive.expired());
}

}  // namespace
}  // namespace kestrova::wasapi
