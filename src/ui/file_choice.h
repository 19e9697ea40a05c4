#pragma once
// The system's file dialog as a coroutine, shaped like the FW UPDATE page's chooseHexFile: a window
// holds it as a replaceable function, so that tests answer with a path instead.

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace zelk {

struct FileChoice
{
    enum class Mode { Open, Save };
    Mode mode = Mode::Open;
    QString title;
    QString nameFilter;     // "Servo profile (*.json)"
    QString suggestedName;  // Save: the name the dialog starts with
    QString defaultSuffix;  // Save: added when the user types a name without one
};

// Gives the chosen local path; none when the user cancelled or the dialog went away.
using ChooseFile = std::function<QCoro::Task<std::optional<QString>>(QWidget *parent, FileChoice choice)>;

QCoro::Task<std::optional<QString>> chooseFileWithSystemDialog(QWidget *parent, FileChoice choice);

} // namespace zelk
