#include "hub/home_page_state.h"
#include "pages/page_factories.h"
#include "pages/synchro_page.h"

#include <QPointer>

namespace zelk {

namespace {
// What a request gives when the hub is gone.
QCoro::Task<std::optional<QString>> noText() { co_return std::nullopt; }
QCoro::Task<std::optional<QList<double>>> noChunk() { co_return std::nullopt; }
QCoro::Task<bool> notDone() { co_return false; }
} // namespace

SynchroOps synchroOpsOf(HomePageState &state)
{
    // The page clears the hub's flags when it goes, which may be after the hub at shutdown.
    QPointer<HomePageState> hub(&state);
    SynchroOps ops;
    ops.readParameterAtAddress = [hub](int address, int o) {
        return hub ? hub->readParameterAtAddress(address, o) : noText();
    };
    ops.readSynchroTableChunkAtAddress = [hub](int address, int offset) {
        return hub ? hub->readSynchroTableChunkAtAddress(address, offset) : noChunk();
    };
    ops.sendSetCommandAndWaitAtAddress = [hub](int address, int o, int value) {
        return hub ? hub->sendSetCommandAndWaitAtAddress(address, o, value) : notDone();
    };
    ops.sendParamWriteLabelAndWaitAtAddress = [hub](int address, int label) {
        return hub ? hub->sendParamWriteLabelAndWaitAtAddress(address, label) : notDone();
    };
    ops.sendA4PositionRaw = [hub](int address, int position) {
        if (hub)
            hub->sendA4PositionRaw(address, position);
    };
    ops.sendA4Sweep = [hub](int address, QList<int> positions, std::chrono::milliseconds step) {
        return hub ? hub->sendA4Sweep(address, std::move(positions), step) : notDone();
    };
    ops._setSynchroA4Allowed = [hub](bool allowed) {
        if (hub)
            hub->_setSynchroA4Allowed(allowed);
    };
    ops._setSynchroBusy = [hub](bool busy) {
        if (hub)
            hub->_setSynchroBusy(busy);
    };
    return ops;
}

TabPage *createSynchroPage(const PageContext &context, QWidget *parent)
{
    return new SynchroPage(synchroOpsOf(context.hub), parent);
}

} // namespace zelk
