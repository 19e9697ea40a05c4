/*
 * Builds a modal overlay around a telemetry plot, with a summary line above it and a row of radio
 * buttons below that picks the plot's lower channel. The opener puts these into one content
 * widget, hands that to the dialog, opens it and returns it at once. A timer rewrites the summary
 * twice a second from the shared recording, so the text keeps up with values that arrive while the
 * dialog is open.
 */
#include "telemetry_plot_dialog.h"

#include "overlay_dialog.h"
#include "widgets/telemetry_plot.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

namespace zelk {

namespace {

QString pick(bool japanese, const char *english, const char *japaneseText)
{
    return QString::fromUtf8(japanese ? japaneseText : english);
}

// "12,345 values over 01:02:03" in the dialog's language, digits without locale grouping.
QString summaryOf(const TelemetryRecording &recording, bool japanese)
{
    // Whole seconds, rounded down: 3723999 ms gives 3723 s and prints as 01:02:03. The two digits
    // are a minimum width, so 100 hours prints as 100:00:00.
    const quint32 s = recording.lastTimeMs() / 1000;
    const QString duration = QStringLiteral("%1:%2:%3")
                                 .arg(s / 3600, 2, 10, QLatin1Char('0'))
                                 .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
                                 .arg(s % 60, 2, 10, QLatin1Char('0'));
    const QString count = QString::number(recording.size());
    return japanese ? QStringLiteral("%1 件、%2").arg(count, duration)
                    : QStringLiteral("%1 values over %2").arg(count, duration);
}

} // namespace

OverlayDialog *openTelemetryPlotDialog(QWidget *window, std::shared_ptr<const TelemetryRecording> recording,
                                       bool japanese)
{
    auto *dialog = new OverlayDialog(window, pick(japanese, "Telemetry Recording", "テレメトリ記録"));
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    // A null recording is accepted here: the label stays empty and no timer is started below.
    auto *summary = new QLabel(recording ? summaryOf(*recording, japanese) : QString());
    summary->setObjectName(QStringLiteral("recordingSummary"));
    summary->setStyleSheet(QStringLiteral("color: rgba(255,255,255,200);"));
    column->addWidget(summary);

    auto *plot = new TelemetryPlot(recording, japanese);
    column->addWidget(plot);

    // The lower panel's channel: one of three, as radio buttons named by their text.
    auto *choices = new QHBoxLayout;
    choices->setSpacing(18);
    auto *heading = new QLabel(pick(japanese, "Lower graph:", "下のグラフ:"));
    heading->setStyleSheet(QStringLiteral("color: white;"));
    choices->addWidget(heading);
    auto *group = new QButtonGroup(content);
    using Channel = TelemetryRecording::Channel;
    const struct
    {
        Channel channel;
        const char *english;
        const char *japanese;
    } options[] = {
        {Channel::Power, "Current Power", "現在パワー"},
        {Channel::Temperature, "Servo Temperature", "サーボ温度"},
        {Channel::Voltage, "Servo Voltage", "サーボ電圧"},
    };
    for (const auto &option : options) {
        auto *radio = new QRadioButton(pick(japanese, option.english, option.japanese));
        radio->setStyleSheet(QStringLiteral("color: white;"));
        // The first choice is read from the plot and set before the signal is connected, so
        // building the row does not call setLowerChannel.
        radio->setChecked(option.channel == plot->lowerChannel());
        group->addButton(radio);
        choices->addWidget(radio);
        const Channel channel = option.channel;
        // Changing the choice toggles two buttons, the old one off and the new one on; the test of
        // the flag turns that into one call.
        QObject::connect(radio, &QRadioButton::toggled, plot, [plot, channel](bool on) {
            if (on)
                plot->setLowerChannel(channel);
        });
    }
    choices->addStretch(1);
    column->addLayout(choices);

    // While the recording grows, the summary follows it with the plot.
    if (recording) {
        auto *follow = new QTimer(summary);
        follow->setInterval(500);
        // The captured shared pointer keeps the recording alive for the ticks. Timer and
        // connection end with the label, so no tick reaches a deleted one.
        QObject::connect(follow, &QTimer::timeout, summary, [summary, recording, japanese] {
            summary->setText(summaryOf(*recording, japanese));
        });
        follow->start();
    }

    dialog->setContent(content);
    dialog->addButton(pick(japanese, "Close", "閉じる"), 0);
    dialog->open();
    return dialog;
}

} // namespace zelk
