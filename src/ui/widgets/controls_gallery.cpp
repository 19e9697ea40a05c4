/*
 * Builds one black page that shows the shared controls side by side, with fixed sample texts and
 * buttons that do nothing. Small helpers make the repeated pieces: a titled block, a row with
 * chosen gaps, and the field with its LOAD and SET buttons. The gallery function stacks three
 * bands from them: two gain blocks, then the mode and FOC columns, then a strip with the bare
 * frame and a wide button. Widgets are created without a parent and get one when the layout they
 * are in is installed, so the returned widget ends up owning them.
 */
#include "widgets/controls_gallery.h"

#include "widgets/zelk_button.h"
#include "widgets/zelk_dividerline.h"
#include "widgets/zelk_help.h"
#include "widgets/zelk_outline.h"
#include "widgets/zelk_selectbox.h"
#include "widgets/zelk_textfield.h"

#include <QBoxLayout>
#include <QLabel>

namespace zelk {

namespace {

// Changes a copy of the label's own palette and font and sets it back, so that everything except
// the text colour and the weight stays as inherited.
QLabel *whiteLabel(const QString &text, QFont::Weight weight = QFont::Normal)
{
    auto *label = new QLabel(text);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    QFont font = label->font();
    font.setWeight(weight);
    label->setFont(font);
    return label;
}

// A block of a settings page: title with its help icon at the top left, content centred.
QWidget *block(const QString &title, const QString &help, QWidget *content)
{
    auto *widget = new QWidget;
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(12, 12, 12, 12);
    auto *heading = new QHBoxLayout;
    heading->setSpacing(7);
    heading->addWidget(whiteLabel(title, QFont::DemiBold));
    heading->addWidget(new ZelkHelpIcon(help));
    heading->addStretch();
    layout->addLayout(heading);
    // This stretch and the one after the content share the spare height equally, which keeps the
    // content in the middle of the space below the heading.
    layout->addStretch();
    layout->addWidget(content, 0, Qt::AlignCenter);
    layout->addStretch();
    return widget;
}

// Lays widgets out from left to right, each paired with the gap in pixels that follows it. Gaps of
// 8, 10, 10, 8 and 0, as in the gain block, add 36 px to the widths of the five widgets.
QWidget *row(std::initializer_list<std::pair<QWidget *, int>> widgetsAndGapsAfter)
{
    auto *widget = new QWidget;
    auto *layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout's own spacing must be zero, or it would be added to the gaps given in the list.
    layout->setSpacing(0);
    for (const auto &[child, gap] : widgetsAndGapsAfter) {
        layout->addWidget(child);
        if (gap > 0)
            layout->addSpacing(gap);
    }
    return widget;
}

// Fields and drop-downs are named by their row, as on the pages.
template<typename Control>
Control *named(Control *control, const QString &label)
{
    // Being a template, this works for any control that has setLabel and returns the same pointer
    // type, so a control can be created, named and placed in a row within one expression.
    control->setLabel(label);
    return control;
}

// Makes a fresh set of widgets on every call. Both gain blocks need their own, because a widget
// can sit in only one parent at a time.
QWidget *gainBlockContent()
{
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    const auto nothing = [] {};
    layout->addWidget(row({{new ZelkOutlineButton(QStringLiteral("↓↓"), nothing, 56), 8},
                           {new ZelkOutlineButton(QStringLiteral("↓"), nothing, 56), 10},
                           {named(new ZelkTextField(QStringLiteral("127"), {}, 140), QStringLiteral("HOLDING GAIN")), 10},
                           {new ZelkOutlineButton(QStringLiteral("↑"), nothing, 56), 8},
                           {new ZelkOutlineButton(QStringLiteral("↑↑"), nothing, 56), 0}}));
    auto *loadSet = new QHBoxLayout;
    // Three equal stretches, before, between and after the buttons, divide the spare width so that
    // LOAD and SET stand evenly spaced under the field.
    loadSet->addStretch();
    loadSet->addWidget(new ZelkOutlineButton(QStringLiteral("LOAD"), nothing, 90));
    loadSet->addStretch();
    loadSet->addWidget(new ZelkOutlineButton(QStringLiteral("SET"), nothing, 90));
    loadSet->addStretch();
    layout->addLayout(loadSet);
    return content;
}

// The caller creates and names the control; this adds the visible label in front and the two
// buttons behind it, so the mode rows share the same gaps.
QWidget *modeRow(const QString &label, QWidget *control)
{
    const auto nothing = [] {};
    return row({{whiteLabel(label), 8},
                {control, 12},
                {new ZelkOutlineButton(QStringLiteral("LOAD"), nothing, 90), 12},
                {new ZelkOutlineButton(QStringLiteral("SET"), nothing, 90), 0}});
}

} // namespace

// With a null parent the result is a top-level widget that the caller has to show and delete.
QWidget *createControlsGallery(QWidget *parent)
{
    auto *gallery = new QWidget(parent);
    gallery->setObjectName(QStringLiteral("controlsGallery"));
    QPalette palette = gallery->palette();
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, Qt::white);
    gallery->setPalette(palette);
    // A plain child widget does not paint its palette's window colour by itself; without this the
    // black would be missing when the gallery sits inside another widget.
    gallery->setAutoFillBackground(true);

    auto *page = new QVBoxLayout(gallery);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    // GAIN SETTING: two blocks split by a vertical line.
    auto *gainRow = new QHBoxLayout;
    gainRow->setSpacing(0);
    // Both blocks get stretch 1 and the divider none, so the blocks divide the remaining width in
    // the same proportion.
    gainRow->addWidget(block(QStringLiteral("HOLDING GAIN"),
                             QStringLiteral("Sets how strongly the servo returns to the commanded position. Higher "
                                            "values increase holding force, but excessive gain can cause hunting."),
                             gainBlockContent()),
                       1);
    gainRow->addWidget(new ZelkDivider(Qt::Vertical, 0));
    gainRow->addWidget(block(QStringLiteral("DAMPING GAIN"),
                             QStringLiteral("出力軸の動きに対する減衰を調整します。大きいほど振動を抑えやすくなりますが、"
                                            "上げすぎると応答が鈍くなります。"),
                             gainBlockContent()),
                       1);
    // The gain row and the lower row both have stretch 1 on the page, so they take up the spare
    // height while the dividers and the last strip do not stretch.
    page->addLayout(gainRow, 1);
    page->addWidget(new ZelkDivider);

    // MODE SETTING: drop-downs with a choice, with placeholders, and a number field.
    static const QList<ZelkSelectItem> motionAngles{{QStringLiteral("90 deg"), 0},
                                                    {QStringLiteral("120 deg"), 1},
                                                    {QStringLiteral("150 deg"), 2},
                                                    {QStringLiteral("180 deg"), 3}};
    // This list serves two boxes, STOP and FOC ENABLE. Being static, it is built on the first call
    // and reused by later galleries.
    static const QList<ZelkSelectItem> switches{{QStringLiteral("DISABLE"), 0}, {QStringLiteral("ENABLE"), 1}};
    auto *modeColumn = new QVBoxLayout;
    modeColumn->setSpacing(12);
    modeColumn->setContentsMargins(12, 12, 12, 12);
    modeColumn->addWidget(modeRow(QStringLiteral("ANGLE"),
                                  named(new ZelkSelectBox(QStringLiteral("150 deg"), {}, 140, motionAngles, QStringLiteral("---")),
                                        QStringLiteral("ANGLE"))),
                          0, Qt::AlignCenter);
    // The text shown here is the placeholder itself and matches neither DISABLE nor ENABLE, so
    // this row shows a box without a choice, unlike ANGLE, whose text is one of its items.
    modeColumn->addWidget(modeRow(QStringLiteral("STOP"),
                                  named(new ZelkSelectBox(QStringLiteral("LOAD TIMEOUT"), {}, 140, switches,
                                                          QStringLiteral("LOAD TIMEOUT")),
                                        QStringLiteral("STOP"))),
                          0, Qt::AlignCenter);
    modeColumn->addWidget(modeRow(QStringLiteral("DELAY"), named(new ZelkTextField(QStringLiteral("---"), {}, 140), QStringLiteral("DELAY"))), 0,
                          Qt::AlignCenter);

    // FOC SETTING: decimal fields with a unit, compact dividers.
    auto *focColumn = new QVBoxLayout;
    focColumn->setSpacing(6);
    focColumn->setContentsMargins(8, 6, 8, 6);
    ZelkTextFieldOptions decimal;
    decimal.allowDecimal = true;
    // Copied after allowDecimal is set, so this variant permits both a point and a sign, as the
    // sample -12.5 needs; the inductance field gets the unsigned one.
    ZelkTextFieldOptions signedDecimal = decimal;
    signedDecimal.allowSigned = true;
    focColumn->addWidget(row({{named(new ZelkTextField(QStringLiteral("1.250"), {}, 112, decimal), QStringLiteral("INDUCTANCE")), 8},
                              {whiteLabel(QStringLiteral("mH")), 0}}),
                         0, Qt::AlignCenter);
    focColumn->addWidget(new ZelkDivider(Qt::Horizontal, ZelkDivider::kCompactSpace));
    // The unit is a separate label 8 px behind the field, so the field's own text stays a bare
    // number.
    focColumn->addWidget(row({{named(new ZelkTextField(QStringLiteral("-12.5"), {}, 112, signedDecimal), QStringLiteral("HALL ADVANCE")), 8},
                              {whiteLabel(QStringLiteral("deg")), 0}}),
                         0, Qt::AlignCenter);
    focColumn->addWidget(new ZelkDivider(Qt::Horizontal, ZelkDivider::kCompactSpace));
    focColumn->addWidget(row({{named(new ZelkSelectBox(QStringLiteral("ENABLE"), {}, 112, switches, QStringLiteral("---")),
                                     QStringLiteral("FOC ENABLE")),
                               0}}),
                         0, Qt::AlignCenter);

    auto *lowerRow = new QHBoxLayout;
    lowerRow->setSpacing(0);
    lowerRow->addLayout(modeColumn, 1);
    lowerRow->addWidget(new ZelkDivider(Qt::Vertical, 0));
    lowerRow->addLayout(focColumn, 1);
    page->addLayout(lowerRow, 1);
    page->addWidget(new ZelkDivider);

    // The bare frame and the app bar's wide button.
    auto *misc = new QHBoxLayout;
    misc->setContentsMargins(12, 0, 12, 12);
    misc->setSpacing(12);
    misc->addWidget(new ZelkOutline(160, whiteLabel(QStringLiteral("ZelkOutline"))));
    misc->addWidget(new ZelkOutlineButton(QStringLiteral("Parameter Reset"), [] {}, 130));
    // Takes the leftover width, so the frame and the button stay at the left.
    misc->addStretch();
    page->addLayout(misc);
    return gallery;
}

} // namespace zelk
