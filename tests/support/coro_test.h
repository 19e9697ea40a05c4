#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace zelk::test {

namespace detail {
// Coroutine parameters live in the frame; lambda captures would not outlive the first suspension.
template<typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T> *result, std::exception_ptr *error, bool *done)
{
    try {
        result->emplace(co_await task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

inline QCoro::Task<> captureVoid(QCoro::Task<> task, std::exception_ptr *error, bool *done)
{
    try {
        co_await task;
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
} // namespace detail

// Runs a task to completion on a nested event loop; rethrows what the task threw.
template<typename T>
T runTask(QCoro::Task<T> task, int limitMs = 30000)
{
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto running = detail::capture(std::move(task), &result, &error, &done);
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    if (error)
        std::rethrow_exception(error);
    if (!done)
        throw std::runtime_error("task did not finish in time");
    return std::move(*result);
}

inline void runTask(QCoro::Task<> task, int limitMs = 30000)
{
    std::exception_ptr error;
    bool done = false;
    auto running = detail::captureVoid(std::move(task), &error, &done);
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    if (error)
        std::rethrow_exception(error);
    if (!done)
        throw std::runtime_error("task did not finish in time");
}

// Processes events until the condition holds; false when it never did (a generous limit that only
// keeps a broken run from hanging, not a measurement).
inline bool eventually(const std::function<bool()> &condition, int limitMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 2);
    }
    return true;
}

// Processes events for a while (real time).
inline void pump(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 2);
    // A process that was descheduled past the deadline still handles the timers that fell due.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace zelk::test
