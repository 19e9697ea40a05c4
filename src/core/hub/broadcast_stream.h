/*
 * Hands each added value straight to the listeners, in the order they subscribed, inside the add()
 * call. A Subscription carries a closure that removes its listener by id through a weak pointer to
 * the shared list, so it may outlive the stream. Nothing is locked, so adding, listening and
 * cancelling belong on one thread.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zelk {

// Cancels its listener when destroyed (or when cancel() is called).
class Subscription
{
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : _cancel(std::move(cancel)) {}
    // A moved-from std::function has an unspecified state; emptying it keeps the source from
    // cancelling too.
    Subscription(Subscription &&other) noexcept : _cancel(std::move(other._cancel)) { other._cancel = nullptr; }
    Subscription &operator=(Subscription &&other) noexcept
    {
        if (this != &other) {
            cancel();
            _cancel = std::move(other._cancel);
            other._cancel = nullptr;
        }
        return *this;
    }
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    ~Subscription() { cancel(); }

    void cancel()
    {
        if (_cancel) {
            // Moved out before the call, so a nested or second cancel() finds nothing to run.
            auto c = std::move(_cancel);
            _cancel = nullptr;
            c();
        }
    }

private:
    std::function<void()> _cancel;
};

// A value stream any number of listeners may follow; a value added while nobody listens is lost.
template<typename T>
class BroadcastStream
{
    struct Listener
    {
        std::uint64_t id;
        std::function<void(const T &)> fn;
    };
    struct Listeners
    {
        std::vector<Listener> list;
        std::uint64_t nextId = 1;
    };

public:
    BroadcastStream() : _listeners(std::make_shared<Listeners>()) {}

    // Dropping the returned Subscription cancels the listener at once.
    [[nodiscard]] Subscription listen(std::function<void(const T &)> fn)
    {
        const auto id = _listeners->nextId++;
        _listeners->list.push_back({id, std::move(fn)});
        std::weak_ptr<Listeners> weak = _listeners;
        return Subscription([weak, id] {
            if (auto l = weak.lock())
                std::erase_if(l->list, [id](const Listener &x) { return x.id == id; });
        });
    }

    void add(const T &value)
    {
        // A listener may subscribe or cancel while being told; tell the ones present now.
        const auto snapshot = _listeners->list;
        for (const auto &l : snapshot) {
            // If A cancels B while being told, B is skipped for this same value.
            const bool stillThere = std::any_of(_listeners->list.begin(), _listeners->list.end(),
                                                [&](const Listener &x) { return x.id == l.id; });
            if (stillThere)
                l.fn(value);
        }
    }

    std::size_t listenerCount() const { return _listeners->list.size(); }

private:
    std::shared_ptr<Listeners> _listeners;
};

} // namespace zelk
