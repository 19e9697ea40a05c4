#pragma once

class QWidget;

namespace zelk {

// Every shared control on a black page, in the arrangements the settings pages use; for looking
// at the controls together (screenshots, design review) without a servo.
QWidget *createControlsGallery(QWidget *parent = nullptr);

} // namespace zelk
