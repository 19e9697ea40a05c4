#pragma once

#include "widgets/painted_text.h"
#include "widgets/zelk_outline.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QComboBox;

namespace zelk {

// One choice of a drop-down: the text shown and the number sent on the wire.
struct ZelkSelectItem
{
    QString label;
    int value = 0;

    bool operator==(const ZelkSelectItem &) const = default;
};

// A drop-down inside a ZelkOutline. value is the page's text (a label, or a placeholder such as
// "---" or "LOAD TIMEOUT"); the selection is the label it names, or none, in which case the hint
// is shown.
//
// The selection is worked out again from value only when update() brings a different value or a
// different item list. "Different list" means a different list object, as with any rebuilt
// widget: pages that keep their choices in one long-lived QList (and pass copies of it) keep the
// user's selection across redraws; a freshly built list re-derives it from value.
class ZelkSelectBox : public ZelkOutline, public PaintedText
{
    Q_OBJECT

public:
    ZelkSelectBox(const QString &value, std::function<void(const QString &label)> onChanged, qreal width,
                  const QList<ZelkSelectItem> &selectItems, const QString &hint, QWidget *parent = nullptr);

    // QWidget::update() repaints; the overloads below take the page's new inputs.
    using ZelkOutline::update;
    // Called after every redraw of the page, usually with unchanged arguments.
    void update(const QString &value, const QList<ZelkSelectItem> &selectItems, const QString &hint);
    // Same items and hint.
    void update(const QString &value);
    void setOnChanged(std::function<void(const QString &label)> onChanged);
    // The name assistive technology reads for the drop-down (its row's or block's title); what it
    // shows is its value.
    void setLabel(const QString &label);
    QString label() const { return _label; }
    // Chooses the item with that label as a user would (onChanged runs); false when there is none
    // or the drop-down is disabled. Assistive technology chooses items through this.
    bool chooseLabel(const QString &label);

    QString value() const { return _value; }
    QString hint() const { return _hint; }
    const QList<ZelkSelectItem> &selectItems() const { return _selectItems; }
    std::optional<QString> selection() const { return _selection; }
    // What the closed drop-down shows: the selection, or the hint.
    QString shownText() const;
    QStringList paintedTexts() const override { return {shownText()}; }

    QComboBox *comboBox() const { return _combo; }

private:
    std::optional<QString> _normalizeValue(const QString &value) const;
    void _fillCombo();
    void _showSelection();
    void _choose(int index);

    QString _value;
    std::function<void(const QString &)> _onChanged;
    QList<ZelkSelectItem> _selectItems;
    QString _hint;
    std::optional<QString> _selection;
    QString _label;
    QComboBox *_combo;
};

} // namespace zelk
