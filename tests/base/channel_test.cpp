/*
 * Exercises the bounded channel, first from one thread, then with one side blocked, and finally
 * with several producers and consumers at once. Sender and Receiver are copyable handles, and a
 * side counts as gone when its last handle is destroyed. The tests bring that about by moving a
 * handle into a local whose scope ends at once, so any copy held by a lambda matters to the
 * outcome. The status results separate full or empty from disconnected, and a refused message must
 * stay with its sender.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_thread.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Long enough for a started thread to reach its wait in practice; the tests
// pass either way, this only makes them exercise the wake-up path.
constexpr auto kLetItPark = 20ms;

// Values are consecutive integers, so next_out is both the count of values taken and the next
// value due, and next_in - next_out is the number queued.
TEST(Channel, FifoOrderAndCapacityOverManyLaps) {
    for (size_t capacity : {size_t{1}, size_t{2}, size_t{3}, size_t{200}}) {
        SCOPED_TRACE(capacity);
        auto [tx, rx] = make_channel<int>(capacity);
        int next_in = 0;
        int next_out = 0;
        // Fill to capacity, then drain a varying amount, so every cell is
        // reused at many different fill levels.
        for (int lap = 0; lap < 20; ++lap) {
            for (size_t i = 0; tx.try_send(next_in) == SendStatus::ok; ++i) {
                ++next_in;
                // Keeps the loop finite should the channel never report full; the exact fill is
                // checked after the loop.
                ASSERT_LE(i, capacity);
            }
            EXPECT_EQ(next_in - next_out, static_cast<int>(capacity));
            int extra = -7;
            EXPECT_EQ(tx.try_send(extra), SendStatus::full);
            // A refused send must leave the caller's value as it was.
            EXPECT_EQ(extra, -7);
            // With capacity 3 the laps take 1, 2, 3, 1 and so on, so the refills start from 2, 1
            // or 0 queued values. With capacity 200 the 20 laps take 1 to 20.
            const size_t take = 1 + static_cast<size_t>(lap) % capacity;
            for (size_t i = 0; i < take; ++i) {
                int out = -1;
                ASSERT_EQ(rx.try_receive(out), ReceiveStatus::ok);
                EXPECT_EQ(out, next_out++);
            }
        }
        int out = -1;
        while (rx.try_receive(out) == ReceiveStatus::ok) EXPECT_EQ(out, next_out++);
        EXPECT_EQ(next_out, next_in);
        // The sender is still alive, so a drained channel reports empty and not disconnected.
        EXPECT_EQ(rx.try_receive(out), ReceiveStatus::empty);
    }
}

TEST(Channel, SendReplacingOldestAlwaysLetsTheNewestIn) {
    {
        // Nobody receives (no capture stream): the newest values stay, in order.
        auto [tx, rx] = make_channel<int>(3);
        // With room for 3, sending 4 pushes out 1, and so on until 10 pushes out 7, which leaves
        // 8, 9 and 10.
        for (int v = 1; v <= 10; ++v) ASSERT_EQ(tx.send_replacing_oldest(v), SendStatus::ok);
        for (int expected : {8, 9, 10}) {
            int out = -1;
            ASSERT_EQ(rx.try_receive(out), ReceiveStatus::ok);
            EXPECT_EQ(out, expected);
        }
    }
    {
        // Having no receiver left is an error even for a send that never waits for room.
        auto [tx, rx] = make_channel<int>(1);
        { auto gone = std::move(rx); }
        EXPECT_EQ(tx.send_replacing_oldest(1), SendStatus::disconnected);
    }
    // Against a receiver draining at the same time: values arrive in order
    // and the last one sent is always the last one received.
    auto [tx, rx] = make_channel<int>(2);
    constexpr int kLast = 20000;
    std::vector<int> received;
    // Ends with the last value, or when the senders are gone without it.
    test::TestThread consumer([rx = std::move(rx), &received]() mutable {
        // The emptiness check comes first because back() on an empty vector is undefined.
        while (received.empty() || received.back() != kLast) {
            std::optional<int> out = rx.receive();
            if (!out) return;
            received.push_back(*out);
        }
    });
    int refused = 0;
    // The consumer owns the only receiver and leaves early only after kLast, so no send should
    // find the channel disconnected. Dropping the sender afterwards ends the consumer even if
    // kLast was lost; otherwise join() would wait forever.
    for (int v = 1; v <= kLast; ++v) refused += tx.send_replacing_oldest(v) != SendStatus::ok;
    { auto gone = std::move(tx); }
    consumer.join();
    EXPECT_EQ(refused, 0);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), kLast);
    // Strictly increasing but not consecutive: replaced values leave gaps, while a duplicate or a
    // reordered value fails.
    for (size_t i = 1; i < received.size(); ++i) {
        ASSERT_GT(received[i], received[i - 1]) << "at " << i;
    }
}

TEST(Channel, ValueIsMovedOnlyOnSuccess) {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
    auto first = std::make_unique<int>(1);
    // std::move is only a cast; the pointer is emptied by the channel when it accepts the value.
    // The next send uses the same cast, is refused as full, and must leave its pointer intact.
    EXPECT_EQ(tx.try_send(std::move(first)), SendStatus::ok);
    EXPECT_EQ(first, nullptr);
    auto second = std::make_unique<int>(2);
    EXPECT_EQ(tx.try_send(std::move(second)), SendStatus::full);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, 2);
    std::optional<std::unique_ptr<int>> got = rx.receive();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 1);
}

TEST(Channel, LastReceiverGoneFailsEverySendAndGivesTheMessageBack) {
    auto [tx, rx] = make_channel<std::string>(1);
    ASSERT_EQ(tx.try_send(std::string("queued")), SendStatus::ok);  // now full
    {
        // Once rx has been moved away and dropped, this copy is the only receiver, and the channel
        // must still report full instead of disconnected.
        Receiver<std::string> copy = rx;
        { auto dropped = std::move(rx); }
        std::string probe = "still connected";
        EXPECT_EQ(tx.try_send(probe), SendStatus::full);  // a copy still counts
    }
    std::string message = "hello";
    EXPECT_EQ(tx.try_send(message), SendStatus::disconnected);
    // The queued message still fills the single place, so a send that looked only for room would
    // block here for good.
    EXPECT_EQ(tx.send(message), SendStatus::disconnected);  // full, yet fails at once
    EXPECT_EQ(message, "hello");
    // A sender copied after the disconnection must see it as well, and must not move from the
    // message even when handed an rvalue.
    Sender<std::string> late_copy = tx;
    EXPECT_EQ(late_copy.try_send(std::move(message)), SendStatus::disconnected);
    EXPECT_EQ(message, "hello");
}

TEST(Channel, LastSenderGoneDisconnectsOnlyOnceEmpty) {
    auto [tx, rx] = make_channel<int>(4);
    ASSERT_EQ(tx.try_send(1), SendStatus::ok);
    ASSERT_EQ(tx.try_send(2), SendStatus::ok);
    {
        // The copy keeps the sending side alive for the first receive. It ends with this scope
        // while 2 is still queued, so that value must come out before the disconnection shows.
        Sender<int> copy = tx;
        { auto dropped = std::move(tx); }
        int out = 0;
        ASSERT_EQ(rx.try_receive(out), ReceiveStatus::ok);
        EXPECT_EQ(out, 1);
    }
    EXPECT_EQ(rx.receive(), std::optional<int>(2));
    int out = 0;
    EXPECT_EQ(rx.try_receive(out), ReceiveStatus::disconnected);
    EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(Channel, QueuedValuesAreDestroyedWithTheChannel) {
    auto value = std::make_shared<int>(5);
    {
        auto [tx, rx] = make_channel<std::shared_ptr<int>>(3);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(tx.try_send(std::shared_ptr<int>(value)), SendStatus::ok);
        std::shared_ptr<int> out;
        ASSERT_EQ(rx.try_receive(out), ReceiveStatus::ok);
        out.reset();
        // The original and the two still queued make 3. A cell that kept its value after the
        // receive would make it 4.
        EXPECT_EQ(value.use_count(), 3);
    }
    // Two values were never received, so only the channel's own destruction can release them.
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, BlockedSendIsWokenByAReceiveAndByTheLastReceiverLeaving) {
    auto [tx, rx] = make_channel<std::string>(1);
    ASSERT_EQ(tx.try_send(std::string("a")), SendStatus::ok);

    // "a" fills the only place, so this send can finish only after the receive below.
    auto sent_b = std::async(std::launch::async, [tx = tx]() mutable { return tx.send("b"); });
    std::this_thread::sleep_for(kLetItPark);
    EXPECT_EQ(rx.receive(), std::optional<std::string>("a"));
    EXPECT_EQ(sent_b.get(), SendStatus::ok);

    // "b" now fills the channel, so "c" has to wait too. The lambda returns its string with the
    // status, to show that a send interrupted while waiting leaves the message in place.
    auto sent_c = std::async(std::launch::async, [tx = tx]() mutable {
        std::string c = "c";
        SendStatus status = tx.send(c);
        return std::make_pair(status, c);
    });
    std::this_thread::sleep_for(kLetItPark);
    { auto dropped = std::move(rx); }
    auto [status, given_back] = sent_c.get();
    EXPECT_EQ(status, SendStatus::disconnected);
    EXPECT_EQ(given_back, "c");
}

TEST(Channel, BlockedReceiveIsWokenByASendAndByTheLastSenderLeaving) {
    auto [tx, rx] = make_channel<int>(2);
    // The lambda holds a copy of the receiver and no sender. Dropping tx further down therefore
    // removes the last sender and ends the second wait.
    auto first = std::async(std::launch::async, [rx = rx]() mutable { return rx.receive(); });
    std::this_thread::sleep_for(kLetItPark);
    ASSERT_EQ(tx.send(42), SendStatus::ok);
    EXPECT_EQ(first.get(), std::optional<int>(42));

    auto second = std::async(std::launch::async, [rx = rx]() mutable { return rx.receive(); });
    std::this_thread::sleep_for(kLetItPark);
    { auto dropped = std::move(tx); }
    EXPECT_EQ(second.get(), std::nullopt);
}

TEST(Channel, ReceiveUnlessIsWokenByAValueOrByAStopAndItsWakeUp) {
    auto [tx, rx] = make_channel<int>(2);
    std::atomic<bool> stop{false};
    // std::async copies this lambda, so each thread waits on its own receiver handle while all
    // share the one stop flag. v starts at -1, which tells an untouched output from a received 7
    // or 8.
    auto wait = [&stop, rx = rx]() mutable {
        int v = -1;
        ReceiveStatus s = rx.receive_unless(v, [&] { return stop.load(); });
        return std::make_pair(s, v);
    };
    auto first = std::async(std::launch::async, wait);
    std::this_thread::sleep_for(kLetItPark);
    ASSERT_EQ(tx.send(7), SendStatus::ok);
    EXPECT_EQ(first.get(), std::make_pair(ReceiveStatus::ok, 7));

    // Many rounds, so a wake-up lost between the check and the sleep shows
    // up as a hang rather than by luck.
    for (int round = 0; round < 200; ++round) {
        stop = false;
        auto stopped = std::async(std::launch::async, wait);
        // Even rounds give the thread time to park, so the wake-up has to reach a sleeper; odd
        // rounds let the stop race with the start of the wait.
        if (round % 2 == 0) std::this_thread::sleep_for(1ms);
        // The flag must be set before the wake-up. The other way round, the receiver could wake,
        // still read false and go back to sleep with no further wake-up coming.
        stop = true;
        rx.wake_receivers();
        ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << round;
        EXPECT_EQ(stopped.get().first, ReceiveStatus::empty);
    }

    // A queued value still comes first; a disconnected channel says so.
    ASSERT_EQ(tx.send(8), SendStatus::ok);
    // stop is still true from the last round, so this shows that a queued value wins over a stop.
    EXPECT_EQ(wait(), std::make_pair(ReceiveStatus::ok, 8));
    // Cleared so that only the lost sender can end the next wait.
    stop = false;
    { auto dropped = std::move(tx); }
    EXPECT_EQ(wait().first, ReceiveStatus::disconnected);
}

// Producers send (producer, sequence) pairs; every consumer checks that each
// producer's values reach it in order, and the union must hold every value
// exactly once.
struct StressCase {
    size_t capacity;
    int producers;
    int consumers;
    // True uses the waiting call; false repeats the try form and yields while the channel is full
    // or empty.
    bool blocking_send;
    bool blocking_receive;
};

TEST(Channel, ManyProducersAndConsumersDeliverEveryMessageExactlyOnce) {
    constexpr int kPerProducer = 20000;
    // Capacity 1 makes every message pass through a single place; the larger ones allow several in
    // flight. The mixed cases pair a waiting side with a polling one, so wake-ups must also come
    // from the try calls.
    const StressCase cases[] = {
        {1, 4, 4, true, true},  {1, 3, 2, false, false},  {8, 4, 2, true, false},
        {8, 2, 4, false, true}, {64, 4, 4, false, false}, {64, 1, 1, true, true},
    };
    for (const StressCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "capacity " << c.capacity << ", " << c.producers << " producers, "
                     << c.consumers << " consumers, send " << (c.blocking_send ? "blocking" : "try")
                     << ", receive " << (c.blocking_receive ? "blocking" : "try"));
        auto [tx, rx] = make_channel<uint64_t>(c.capacity);
        std::vector<std::thread> producers;
        for (int p = 0; p < c.producers; ++p) {
            producers.emplace_back([tx = tx, p, blocking = c.blocking_send]() mutable {
                for (uint64_t i = 0; i < kPerProducer; ++i) {
                    // Producer in the upper 32 bits, sequence in the lower: producer 2 with
                    // sequence 5 sends 0x200000005.
                    uint64_t value = (static_cast<uint64_t>(p) << 32) | i;
                    if (blocking) {
                        if (tx.send(value) != SendStatus::ok) return;
                    } else {
                        SendStatus status;
                        // Only full is worth repeating; a disconnected channel would never accept
                        // the value.
                        while ((status = tx.try_send(value)) == SendStatus::full) {
                            std::this_thread::yield();
                        }
                        if (status != SendStatus::ok) return;
                    }
                }
            });
        }
        std::vector<std::vector<uint64_t>> received(static_cast<size_t>(c.consumers));
        std::vector<std::thread> consumers;
        for (int k = 0; k < c.consumers; ++k) {
            // Each consumer appends to its own vector, so no lock is needed. The outer vector got
            // its full size beforehand and never moves these elements, and it is read only after
            // the joins.
            consumers.emplace_back([rx = rx, &mine = received[static_cast<size_t>(k)],
                                    blocking = c.blocking_receive]() mutable {
                for (;;) {
                    uint64_t value = 0;
                    if (blocking) {
                        std::optional<uint64_t> got = rx.receive();
                        if (!got) return;
                        value = *got;
                    } else {
                        ReceiveStatus status = rx.try_receive(value);
                        // Reported only once the queue is empty and all senders are gone, so
                        // leaving here loses no message.
                        if (status == ReceiveStatus::disconnected) return;
                        if (status == ReceiveStatus::empty) {
                            std::this_thread::yield();
                            continue;
                        }
                    }
                    mine.push_back(value);
                }
            });
        }
        // Only the threads' copies remain: consumers end once producers are done.
        { auto dropped = std::move(tx); }
        { auto dropped = std::move(rx); }
        for (auto& t : producers) t.join();
        for (auto& t : consumers) t.join();

        // One counter per message: producer 2 with sequence 5 is counted at 2 * 20000 + 5 = 40005.
        std::vector<int> seen(static_cast<size_t>(c.producers) * kPerProducer, 0);
        for (const auto& mine : received) {
            // Starts at -1 so that sequence 0 passes the check. It is kept per consumer, because
            // the others take values in between: one consumer may see gaps but never a step back.
            std::vector<int64_t> last(static_cast<size_t>(c.producers), -1);
            for (uint64_t value : mine) {
                const auto p = static_cast<size_t>(value >> 32);
                const auto i = static_cast<int64_t>(value & 0xffffffffu);
                // Checked before p is used as an index, so a corrupted value fails the test
                // instead of reading out of bounds.
                ASSERT_LT(p, last.size());
                ASSERT_GT(i, last[p]) << "producer " << p << " reordered";
                last[p] = i;
                ++seen[p * kPerProducer + static_cast<size_t>(i)];
            }
        }
        size_t wrong = 0;
        // Catches lost messages (0) and repeated ones (2 or more) alike, in one total instead of
        // up to 80000 separate checks.
        for (int count : seen) wrong += (count != 1);
        EXPECT_EQ(wrong, 0u);
    }
}

}  // namespace
}  // namespace kestrova
