// Bounded multi-producer multi-consumer channel with copyable ends.
//
// The queue is a fixed ring of cells, each with its own sequence number
// (Vyukov's bounded MPMC queue): producers and consumers claim positions with
// a compare-and-swap on a shared counter and never take a lock. try_send and
// try_receive therefore never wait, not even on another thread that is slow,
// which is what the real-time capture callback needs.
//
// The blocking send and receive park on an event count: a word that is bumped
// after a push or pop only when someone is parked. A waiter registers itself,
// re-checks the queue and only then sleeps on the word (platform/address_wait.h:
// a futex on Linux, WaitOnAddress on Windows). Notifying is a load, plus an
// atomic add and one non-blocking wake call when a waiter is registered, so
// the real-time side can notify without ever waiting.
//
// Disconnection: when the last Receiver is destroyed, every send fails and
// hands the value back; when the last Sender is destroyed, receives fail once
// the queue is empty. Values still queued stay there until the last end of
// either kind is gone, and are then destroyed with the channel.
//
// Thread safety: every operation may be called from any thread on any end.
// An individual end object is not itself shared between threads: copy it.
// A moved-from end may only be destroyed or assigned to.
#pragma once

#include <atomic>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/address_wait.h"

namespace kestrova {

enum class SendStatus { ok, full, disconnected };
enum class ReceiveStatus { ok, empty, disconnected };

namespace detail {

// An event count on a parked-on word. The waiting side calls prepare_wait, re-checks
// its condition, then wait (or cancel_wait if the condition already holds);
// the signalling side changes the condition first and then calls notify_all,
// which never blocks.
//
// Why no wake-up is lost: every load and store that decides whether a send
// or receive can go on (cell sequences, end counts) is seq_cst, and so are
// the waiter's registration and the notifier's look at waiters_. In the one
// total order of those operations, either the waiter's re-check comes after
// the notifier's change and sees it, or the notifier's look comes after the
// registration and sees the waiter, bumps the epoch and wakes it. A waiter
// that read its key after that bump also sees the change (the bump releases
// it); one that read the key before finds the epoch moved when it parks and
// returns at once. Without parked threads a notify is one load of a line
// nobody writes. (No standalone fences: ThreadSanitizer does not model them.)
class EventCount {
  public:
    uint32_t prepare_wait() {
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        return epoch_.load(std::memory_order_acquire);
    }
    void wait(uint32_t key) {
        // Returns at once if the epoch moved since prepare_wait; spurious
        // wake-ups are fine, callers loop.
        wait_on_address(epoch_, key);
    }
    void cancel_wait() { waiters_.fetch_sub(1, std::memory_order_relaxed); }
    void notify_all() {
        if (waiters_.load(std::memory_order_seq_cst) == 0) return;
        epoch_.fetch_add(1, std::memory_order_release);
        wake_all_on_address(epoch_);
    }

  private:
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    alignas(64) std::atomic<uint32_t> epoch_{0};
    std::atomic<uint32_t> waiters_{0};
};

// The ring. Each cell's sequence number says whose turn it is: 2*pos when the
// producer of position pos may fill it, 2*pos + 1 once that value is in it
// (for the consumer of pos), and 2*(pos + capacity) after the consumer has
// emptied it for the next lap. The factor two keeps "filled for pos" and
// "free for pos + 1" apart even when the capacity is 1.
template <class T>
class ChannelState {
  public:
    static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>,
                  "a throwing move would leave a claimed cell unpublished");

    explicit ChannelState(size_t capacity)
        : capacity_(capacity > 0 ? capacity : 1), cells_(new Cell[capacity_]) {
        assert(capacity > 0);
        for (size_t i = 0; i < capacity_; ++i) {
            cells_[i].sequence.store(2 * i, std::memory_order_relaxed);
        }
    }
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;
    ~ChannelState() {
        // No other thread can hold an end any more: destroy what is left.
        const size_t head = dequeue_pos_.load(std::memory_order_relaxed);
        const size_t tail = enqueue_pos_.load(std::memory_order_relaxed);
        for (size_t pos = head; pos != tail; ++pos) {
            std::launder(reinterpret_cast<T*>(cells_[pos % capacity_].storage))->~T();
        }
    }

    size_t capacity() const { return capacity_; }

    // Moves out of value only when it succeeds. Fails when every cell is
    // taken (including one a consumer is still emptying).
    bool push(T& value) {
        size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[pos % capacity_];
            const size_t seq = cell.sequence.load(std::memory_order_seq_cst);
            const auto diff = static_cast<std::ptrdiff_t>(seq - 2 * pos);
            if (diff == 0) {
                if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    ::new (cell.storage) T(std::move(value));
                    cell.sequence.store(2 * pos + 1, std::memory_order_seq_cst);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = enqueue_pos_.load(std::memory_order_relaxed);
            }
        }
    }

    // Fails when no filled cell is at the head (including one a producer is
    // still filling).
    bool pop(T& out) {
        size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[pos % capacity_];
            const size_t seq = cell.sequence.load(std::memory_order_seq_cst);
            const auto diff = static_cast<std::ptrdiff_t>(seq - (2 * pos + 1));
            if (diff == 0) {
                if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    T* item = std::launder(reinterpret_cast<T*>(cell.storage));
                    out = std::move(*item);
                    item->~T();
                    cell.sequence.store(2 * (pos + capacity_), std::memory_order_seq_cst);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = dequeue_pos_.load(std::memory_order_relaxed);
            }
        }
    }

    std::atomic<size_t> senders{0};
    std::atomic<size_t> receivers{0};
    EventCount not_empty;  // receivers park here
    EventCount not_full;   // senders park here

  private:
    struct Cell {
        std::atomic<size_t> sequence{0};
        alignas(T) unsigned char storage[sizeof(T)];
    };
    const size_t capacity_;
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<size_t> enqueue_pos_{0};
    alignas(64) std::atomic<size_t> dequeue_pos_{0};
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // Never waits. On failure the value is left untouched (given back).
    SendStatus try_send(T& value) {
        if (state_->receivers.load(std::memory_order_seq_cst) == 0) return SendStatus::disconnected;
        if (!state_->push(value)) return SendStatus::full;
        state_->not_empty.notify_all();
        return SendStatus::ok;
    }
    SendStatus try_send(T&& value) { return try_send(value); }

    // Never waits. When the queue is full, the oldest queued value is taken
    // out and dropped to make room, so the newest value always gets in: for
    // values of which only the latest counts. Fails (value untouched) only
    // when no receiver is left.
    SendStatus send_replacing_oldest(T& value) {
        for (;;) {
            const SendStatus status = try_send(value);
            if (status != SendStatus::full) return status;
            // A receiver may have emptied a cell meanwhile: then nothing is
            // dropped and the next try succeeds.
            T oldest;
            if (state_->pop(oldest)) state_->not_full.notify_all();
        }
    }
    SendStatus send_replacing_oldest(T&& value) { return send_replacing_oldest(value); }

    // Waits while the queue is full. Fails (value untouched) once no receiver is left.
    SendStatus send(T& value) {
        for (;;) {
            SendStatus status = try_send(value);
            if (status != SendStatus::full) return status;
            uint32_t key = state_->not_full.prepare_wait();
            status = try_send(value);
            if (status != SendStatus::full) {
                state_->not_full.cancel_wait();
                return status;
            }
            state_->not_full.wait(key);
            state_->not_full.cancel_wait();
        }
    }
    SendStatus send(T&& value) { return send(value); }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        attach();
    }
    void attach() {
        if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    void detach() {
        if (!state_) return;
        if (state_->senders.fetch_sub(1, std::memory_order_seq_cst) == 1) {
            state_->not_empty.notify_all();  // wake receivers so they see the disconnect
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver(const Receiver& other) : state_(other.state_) { attach(); }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(const Receiver& other) {
        if (this != &other) {
            Receiver copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { detach(); }

    // Never waits.
    ReceiveStatus try_receive(T& out) {
        if (state_->pop(out)) {
            state_->not_full.notify_all();
            return ReceiveStatus::ok;
        }
        if (state_->senders.load(std::memory_order_seq_cst) == 0) {
            // A sender may have pushed just before leaving: look once more.
            if (state_->pop(out)) {
                state_->not_full.notify_all();
                return ReceiveStatus::ok;
            }
            return ReceiveStatus::disconnected;
        }
        return ReceiveStatus::empty;
    }

    // Waits for a value; nothing once the queue is empty and every sender is gone.
    std::optional<T> receive() {
        T out;
        for (;;) {
            ReceiveStatus status = try_receive(out);
            if (status == ReceiveStatus::ok) return std::optional<T>(std::move(out));
            if (status == ReceiveStatus::disconnected) return std::nullopt;
            uint32_t key = state_->not_empty.prepare_wait();
            status = try_receive(out);
            if (status != ReceiveStatus::empty) {
                state_->not_empty.cancel_wait();
                if (status == ReceiveStatus::ok) return std::optional<T>(std::move(out));
                return std::nullopt;
            }
            state_->not_empty.wait(key);
            state_->not_empty.cancel_wait();
        }
    }

    // Waits like receive() until a value arrives, the channel is empty and
    // disconnected, or `should_stop()` holds (ReceiveStatus::empty). Whoever
    // makes it hold calls wake_receivers() afterwards, so the waiter wakes at
    // once instead of polling. `should_stop` must read its state with
    // seq_cst loads: that, against the seq_cst store and wake_receivers'
    // look at the waiters, is what keeps the wake-up from being lost, as for
    // the queue's own changes.
    template <class StopTest>
    ReceiveStatus receive_unless(T& out, StopTest&& should_stop) {
        for (;;) {
            ReceiveStatus status = try_receive(out);
            if (status != ReceiveStatus::empty) return status;
            if (should_stop()) return ReceiveStatus::empty;
            uint32_t key = state_->not_empty.prepare_wait();
            status = try_receive(out);
            if (status != ReceiveStatus::empty || should_stop()) {
                state_->not_empty.cancel_wait();
                return status;
            }
            state_->not_empty.wait(key);
            state_->not_empty.cancel_wait();
        }
    }

    // Wakes every thread waiting in receive or receive_unless on this
    // channel, so they look at their stop conditions again. Never blocks.
    void wake_receivers() { state_->not_empty.notify_all(); }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        attach();
    }
    void attach() {
        if (state_) state_->receivers.fetch_add(1, std::memory_order_relaxed);
    }
    void detach() {
        if (!state_) return;
        if (state_->receivers.fetch_sub(1, std::memory_order_seq_cst) == 1) {
            state_->not_full.notify_all();  // wake senders so they see the disconnect
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Creates a channel holding at most `capacity` values (capacity > 0; 0 acts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kestrova
