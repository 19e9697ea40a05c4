#pragma once

#include "telemetry/telemetry_recording.h"

#include <memory>

class QWidget;

namespace zelk {

class OverlayDialog;

// Opens the larger plot of a recording in a modal overlay on the window: the plot, a choice of the
// lower panel's channel, and a close button. The dialog deletes itself when closed.
OverlayDialog *openTelemetryPlotDialog(QWidget *window, std::shared_ptr<const TelemetryRecording> recording,
                                       bool japanese);

} // namespace zelk
