#pragma once

#include <QJsonObject>
#include <QString>

namespace zelk {

class VirtualServoBus;

// The servos of a virtual bus as a JSON document: address, identity, surface and every stored
// parameter with its saved copy. The command-line tools keep their VIRTUAL bench in it between runs,
// as a powered bench keeps its servos.
QJsonObject virtualBusState(VirtualServoBus &bus);
// Replaces the bus's servos with those of the document. False, with the bus untouched, when the
// document is not one this function writes.
bool restoreVirtualBusState(VirtualServoBus &bus, const QJsonObject &state);

// The same through a file. Loading gives false (bus untouched) when the file is missing or broken;
// saving replaces the file atomically.
bool loadVirtualBusState(VirtualServoBus &bus, const QString &path);
bool saveVirtualBusState(VirtualServoBus &bus, const QString &path, QString *error = nullptr);

} // namespace zelk
