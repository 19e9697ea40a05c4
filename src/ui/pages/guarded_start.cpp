#include "pages/guarded_start.h"

#include "log.h"

#include <exception>

namespace zelk {

namespace {
QCoro::Task<> runGuarded(QCoro::Task<> task, QString what, std::function<void(const QString &)> onFailure)
{
    QString error;
    try {
        co_await std::move(task);
        co_return;
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    logLine(what + QStringLiteral(" failed: ") + error);
    if (onFailure)
        onFailure(error);
}
} // namespace

void startGuarded(QCoro::Task<> task, QString what, std::function<void(const QString &error)> onFailure)
{
    // Started at once; it finishes on its own when the returned task goes out of scope.
    auto running = runGuarded(std::move(task), std::move(what), std::move(onFailure));
}

} // namespace zelk
