#pragma once

#include "async/completer.h"

#include <optional>

namespace zelk {

// One kind of waiting request: at most one outstanding at a time. Free when it holds no handle or
// its handle has completed.
template<typename T>
struct RequestSlot
{
    std::optional<Completer<T>> handle;
    std::optional<int> address;
    std::optional<int> order;
    std::optional<int> expectedValue;

    bool isFree() const { return !handle || handle->isCompleted(); }
    bool isWaiting() const { return handle && !handle->isCompleted(); }
    bool holds(const Completer<T> &h) const { return handle && handle->sameAs(h); }

    Completer<T> arm(std::optional<int> addr, std::optional<int> ord, std::optional<int> expected = std::nullopt)
    {
        Completer<T> h;
        handle = h;
        address = addr;
        order = ord;
        expectedValue = expected;
        return h;
    }

    // Clears the slot when it still belongs to the given request.
    void disarm(const Completer<T> &h)
    {
        if (holds(h))
            clear();
    }

    void clear()
    {
        handle.reset();
        address.reset();
        order.reset();
        expectedValue.reset();
    }

    bool addressMatches(int a) const { return !address || *address == a; }
};

} // namespace zelk
