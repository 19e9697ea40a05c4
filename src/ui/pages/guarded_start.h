#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>

namespace zelk {

// Starts a button handler's coroutine. Exceptions never cross the event loop: one that the task lets
// through is logged as "{what} failed: {error}" and handed to onFailure (which must check that its
// page still lives). The task finishes on its own.
void startGuarded(QCoro::Task<> task, QString what, std::function<void(const QString &error)> onFailure = {});

} // namespace zelk
