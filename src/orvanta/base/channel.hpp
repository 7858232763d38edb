#pragma once

// A bounded blocking channel between threads: senders block while it is full, the receiver blocks
// while it is empty. Dropping every sender ends the stream; dropping (or closing) the receiver makes
// every later send fail, so a producer learns that its consumer gave up. A sender that aborts (or is
// dropped while an exception unwinds its thread) ends the stream as failed, so the consumer can tell
// a finished stream from a broken one.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvanta {

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> items;
    std::size_t capacity = 1;
    std::size_t senders = 0;
    bool receiver_open = true;
    bool aborted = false;
};
}  // namespace detail

template <class T>
class ChannelSender {
public:
    ChannelSender(const ChannelSender& o) : state_(o.state_) { attach(); }
    ChannelSender(ChannelSender&& o) noexcept : state_(std::move(o.state_)), unwinding_(o.unwinding_) {}
    ChannelSender& operator=(ChannelSender o) noexcept {
        std::swap(state_, o.state_);
        std::swap(unwinding_, o.unwinding_);
        return *this;
    }
    ~ChannelSender() {
        if (state_ && std::uncaught_exceptions() > unwinding_) abort();
        release();
    }

    // Ends the stream as failed: the receiver gets nothing more and sees `aborted()`.
    void abort() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->aborted = true;
            state_->items.clear();
        }
        state_->changed.notify_all();
        release();
    }

    // Blocks while the channel is full. Returns false, dropping the value, when the receiver is gone.
    bool send(T value) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return !state_->receiver_open || state_->items.size() < state_->capacity; });
        if (!state_->receiver_open) return false;
        state_->items.push_back(std::move(value));
        state_->changed.notify_all();
        return true;
    }
    // Ends this sender's part of the stream now.
    void close() { release(); }

private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
    void attach() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
        unwinding_ = std::uncaught_exceptions();
    }
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->changed.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
    int unwinding_ = 0;
};

template <class T>
class ChannelReceiver {
public:
    ChannelReceiver(ChannelReceiver&& o) noexcept : state_(std::move(o.state_)) {}
    ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
        close();
        state_ = std::move(o.state_);
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { close(); }

    // The next value, blocking until one arrives; none once every sender is gone and nothing is left.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->aborted || !state_->items.empty() || state_->senders == 0; });
        if (state_->aborted || state_->items.empty()) return std::nullopt;
        T v = std::move(state_->items.front());
        state_->items.pop_front();
        state_->changed.notify_all();
        return v;
    }
    // After receive() returned nothing: whether a sender aborted the stream.
    bool aborted() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->aborted;
    }
    // Refuses every later send and drops what is queued.
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_open = false;
            state_->items.clear();
        }
        state_->changed.notify_all();
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values in flight (0 is taken as 1).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>();
    s->capacity = capacity == 0 ? 1 : capacity;
    return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

}  // namespace orvanta
