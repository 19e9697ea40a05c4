#pragma once

#include "async/clock.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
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
//
// Every wait belongs to a context object (the hub whose slot it waits on). The time-out timer is a
// child of that object: when the object is destroyed during the wait, the waiter is resumed from
// the event loop with none, so the coroutine's clean-up runs. The coroutine must then check that
// its object still lives before touching it.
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

    // Resumes on a later turn of the event loop. Without an application nothing can run any more.
    static void resumeLater(std::coroutine_handle<> handle)
    {
        if (auto *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }

    // Marks the waiter resumed and lets go of its timer; false when it was resumed already.
    static bool claim(Waiter &w)
    {
        if (w.resumed)
            return false;
        w.resumed = true;
        if (QTimer *timer = w.timer) {
            w.timer = nullptr;
            QObject::disconnect(timer, nullptr, nullptr, nullptr);
            timer->stop();
            timer->deleteLater();
        }
        return true;
    }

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
            if (claim(*w))
                resumeLater(w->handle);
        }
    }

    class Awaiter
    {
    public:
        Awaiter(std::shared_ptr<State> state, std::chrono::milliseconds timeout, QObject *context)
            : _state(std::move(state)), _timeout(timeout), _context(context) {}

        bool await_ready() const noexcept { return _state->completed; }

        void await_suspend(std::coroutine_handle<> handle)
        {
            auto waiter = std::make_shared<Waiter>();
            waiter->handle = handle;
            auto *timer = new QTimer(_context);
            waiter->timer = timer;
            timer->setSingleShot(true);
            timer->setTimerType(Qt::PreciseTimer);
            std::weak_ptr<Waiter> weak = waiter;
            QObject::connect(timer, &QTimer::timeout, timer, [weak] {
                auto w = weak.lock();
                if (!w)
                    return;
                const auto handle = w->handle;
                if (claim(*w))
                    handle.resume();
            });
            // The context went away with the timer: resume with none instead of never.
            QObject::connect(timer, &QObject::destroyed, [weak] {
                auto w = weak.lock();
                if (!w || w->resumed)
                    return;
                w->resumed = true;
                w->timer = nullptr;
                resumeLater(w->handle);
            });
            timer->start(Clock::scaled(_timeout));
            _state->waiters.push_back(std::move(waiter));
        }

        // The value when completed in time; none after the time-out or when the context died.
        std::optional<T> await_resume() const
        {
            if (_state->completed)
                return _state->value;
            return std::nullopt;
        }

    private:
        std::shared_ptr<State> _state;
        std::chrono::milliseconds _timeout;
        QObject *_context;
    };

    // Waits at most timeout; the wait belongs to context (see above).
    Awaiter wait(std::chrono::milliseconds timeout, QObject *context) const { return Awaiter(_state, timeout, context); }

private:
    std::shared_ptr<State> _state;
};

} // namespace zelk
