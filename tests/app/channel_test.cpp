/*
 * Pins down what the channel does when it refuses a value: a full or disconnected channel reports
 * a status and leaves the caller's variable as it was, while accepted values come out in sending
 * order.
 */
#include "app/channel.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova {
namespace {

TEST(Channel, KeepsFifoOrderUpToCapacity) {
    auto [tx, rx] = make_channel<int>(3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tx.try_send(i), SendStatus::ok);
    int extra = 99;
    EXPECT_EQ(tx.try_send(extra), SendStatus::full);
    EXPECT_EQ(extra, 99);
    int out = -1;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rx.try_receive(out), ReceiveStatus::ok);
        EXPECT_EQ(out, i);
    }
    EXPECT_EQ(rx.try_receive(out), ReceiveStatus::empty);
}

TEST(Channel, LastReceiverGoneGivesTheMessageBack) {
    auto [tx, rx] = make_channel<std::string>(2);
    { auto dropped = std::move(rx); }
    // The only receiver ended with the inner scope.
    std::string message = "hello";
    EXPECT_EQ(tx.try_send(message), SendStatus::disconnected);
    EXPECT_EQ(tx.send(message), SendStatus::disconnected);
    EXPECT_EQ(message, "hello");
}

}  // namespace
}  // namespace kestrova
