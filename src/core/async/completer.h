#pragma once

#include "async/clock.h"

#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <vector>

namespace zelk {

// A one-shot completion handle. The request that arms a slot creates one, the dispatcher completes
// it, and any number of waiters await it with a time-out. Waiters are resumed from the event loop,
// never from inside complete(), so the dispatcher finishes its frame before a waiter runs on.
template<typename T>
class Completer
{
    struct Waiter
    {
        std::coroutine_handle<> handle;
        QTimer *timer = nullptr;
        bool resumed = false;
    };

    struct State
    {
        std::optional<T> value;
        bool completed = false;
        std::vector<std::shared_ptr<Waiter>> waiters;
    };

public:
    Completer() : _state(std::make_shared<State>()) {}

    bool isCompleted() const { return _state->completed; }
    bool sameAs(const Completer &other) const { return _state == other._state; }

    // Completes once; later calls do nothing.
    void complete(T value)
    {
        if (_state->completed)
            return;
        _state->completed = true;
        _state->value = std::move(value);
        auto waiters = std::move(_state->waiters);
        _state->waiters.clear();
        for (auto &w : waiters) {
            if (w->resumed)
                continue;
            w->resumed = true;
            if (w->timer) {
                w->timer->stop();
                w->timer->deleteLater();
                w->timer = nullptr;
            }
            auto handle = w->handle;
            QTimer::singleShot(0, [handle] { handle.resume(); });
        }
    }

    class Awaiter
    {
    public:
        Awaiter(std::shared_ptr<State> state, std::chrono::milliseconds timeout)
            : _state(std::move(state)), _timeout(timeout) {}

        bool await_ready() const noexcept { return _state->completed; }

        void await_suspend(std::coroutine_handle<> handle)
        {
            auto waiter = std::make_shared<Waiter>();
            waiter->handle = handle;
            waiter->timer = new QTimer();
            waiter->timer->setSingleShot(true);
            waiter->timer->setTimerType(Qt::PreciseTimer);
            std::weak_ptr<Waiter> weak = waiter;
            QObject::connect(waiter->timer, &QTimer::timeout, waiter->timer, [weak] {
                auto w = weak.lock();
                if (!w || w->resumed)
                    return;
                w->resumed = true;
                w->timer->deleteLater();
                w->timer = nullptr;
                w->handle.resume();
            });
            waiter->timer->start(Clock::scaled(_timeout));
            _state->waiters.push_back(waiter);
        }

        // The value when completed in time, none after the time-out.
        std::optional<T> await_resume() const
        {
            if (_state->completed)
                return _state->value;
            return std::nullopt;
        }

    private:
        std::shared_ptr<State> _state;
        std::chrono::milliseconds _timeout;
    };

    Awaiter wait(std::chrono::milliseconds timeout) const { return Awaiter(_state, timeout); }

private:
    std::shared_ptr<State> _state;
};

} // namespace zelk
