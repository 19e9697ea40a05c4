#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>

namespace zelk {

class HomePageState;

// One round of a paced scan: a probe to each address (frameOf builds it), each once the previous
// probe and its reply would be off the wire (paceMs after it really went out), then a grace period
// for replies an adapter still holds. Replies count for the address they carry whenever they
// arrive. Gives each address that answered with its value (a FWUP STATUS reply's error code when
// firmware is set); empty when the hub went away. The caller holds the bus.
class PacedScan
{
public:
    static QCoro::Task<QMap<int, int>> round(HomePageState *hub, QList<int> addresses, int order, bool firmware,
                                             double paceMs, std::function<QByteArray(int address)> frameOf,
                                             QString logPrefix, std::function<void(int address)> progress);
};

} // namespace zelk
