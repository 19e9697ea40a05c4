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
    // The page's requests are its learning run's while that holds the bus (they carry its ticket),
    // and a page's like any other's before and after.
    const auto ticket = [hub] { return hub->ticketOf(BusUse::SynchroLearning); };
    SynchroOps ops;
    ops.readParameterAtAddress = [hub, ticket](int address, int o) {
        return hub ? hub->readParameterAtAddress(address, o, ticket()) : noText();
    };
    ops.readSynchroTableChunkAtAddress = [hub, ticket](int address, int offset) {
        return hub ? hub->readSynchroTableChunkAtAddress(address, offset, ticket()) : noChunk();
    };
    ops.sendSetCommandAndWaitAtAddress = [hub, ticket](int address, int o, int value) {
        return hub ? hub->sendSetCommandAndWaitAtAddress(address, o, value, ticket()) : notDone();
    };
    ops.sendParamWriteLabelAndWaitAtAddress = [hub, ticket](int address, int label) {
        return hub ? hub->sendParamWriteLabelAndWaitAtAddress(address, label, ticket()) : notDone();
    };
    // Position commands pass the sweep gate, which only the wizard opens.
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
