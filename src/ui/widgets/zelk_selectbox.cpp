#include "widgets/zelk_selectbox.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QWheelEvent>

#include <algorithm>

namespace zelk {

namespace {

constexpr QRgb kListBackground = 0xFF2B2B2B;
// Room for the drop-down arrow at the right end of the box.
constexpr qreal kArrowBoxWidth = 18;
// Long texts ("LOAD TIMEOUT" in a narrow box) shrink down to this before they are elided.
constexpr qreal kSmallestTextPixels = 9;
constexpr int kListItemHeight = 40;

// The closed drop-down: no frame, no fill, the text centred and a small white arrow.
class SelectCombo : public QComboBox
{
public:
    using QComboBox::QComboBox;

    void setShownText(const QString &text)
    {
        if (text == _shownText)
            return;
        _shownText = text;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = rect();
        const QRectF arrowBox(box.right() - kArrowBoxWidth, box.top(), kArrowBoxWidth, box.height());
        const QRectF textBox = box.adjusted(0, 0, -kArrowBoxWidth, 0);

        QFont textFont = font();
        const qreal natural = QFontMetricsF(textFont).horizontalAdvance(_shownText);
        if (natural > textBox.width()) {
            const qreal pixels = QFontInfo(textFont).pixelSize() * textBox.width() / natural;
            textFont.setPixelSize(qMax(qFloor(pixels), qFloor(kSmallestTextPixels)));
        }
        painter.setFont(textFont);
        painter.setPen(Qt::white);
        const QString text = QFontMetrics(textFont).elidedText(_shownText, Qt::ElideRight, qFloor(textBox.width()));
        painter.drawText(textBox, Qt::AlignCenter | Qt::TextSingleLine, text);

        const QPointF c = arrowBox.center();
        QPainterPath arrow;
        arrow.moveTo(c.x() - 5, c.y() - 2.5);
        arrow.lineTo(c.x() + 5, c.y() - 2.5);
        arrow.lineTo(c.x(), c.y() + 2.5);
        arrow.closeSubpath();
        painter.fillPath(arrow, Qt::white);
    }

    // The list lines up with the whole outlined box rather than with the combo inside it.
    void showPopup() override
    {
        QComboBox::showPopup();
        QWidget *popup = view()->window();
        const QWidget *box = parentWidget();
        if (!popup || popup == window() || !box)
            return;
        const QPoint boxLeft = box->mapToGlobal(QPoint(0, 0));
        QRect geometry = popup->geometry();
        geometry.setLeft(boxLeft.x());
        geometry.setWidth(std::max(geometry.width(), box->width()));
        popup->setGeometry(geometry);
    }

    // Scrolling the page over a drop-down must never change a servo setting.
    void wheelEvent(QWheelEvent *event) override { event->ignore(); }

private:
    QString _shownText;
};

// List rows of the open drop-down: label centred in white, the row under the pointer lit.
class CentredItemDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        painter->fillRect(option.rect, QColor::fromRgba(kListBackground));
        if (option.state & (QStyle::State_Selected | QStyle::State_MouseOver))
            painter->fillRect(option.rect, QColor(255, 255, 255, 28));
        painter->setPen(Qt::white);
        painter->setFont(option.font);
        const QString label = index.data(Qt::DisplayRole).toString();
        painter->drawText(option.rect, Qt::AlignCenter | Qt::TextSingleLine,
                          option.fontMetrics.elidedText(label, Qt::ElideRight, option.rect.width() - 8));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(std::max(size.height(), kListItemHeight));
        return size;
    }
};

// The closed drop-down for assistive technology: named by its label, its value the text it shows,
// and one action per item that really chooses it (the list popup alone does not reach the page).
class SelectBoxAccessible : public QAccessibleWidget
{
public:
    SelectBoxAccessible(QWidget *combo, ZelkSelectBox *box) : QAccessibleWidget(combo, QAccessible::ComboBox), _box(box) {}

    QString text(QAccessible::Text t) const override
    {
        if (!_box)
            return QAccessibleWidget::text(t);
        if (t == QAccessible::Name)
            return _box->label();
        if (t == QAccessible::Value)
            return _box->shownText();
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (_box) {
            for (const ZelkSelectItem &item : _box->selectItems())
                names << item.label;
        }
        return names;
    }

    QString localizedActionDescription(const QString &name) const override
    {
        if (_box && _box->comboBox()->findText(name) >= 0)
            return QStringLiteral("Choose ") + name;
        return QAccessibleWidget::localizedActionDescription(name);
    }

    void doAction(const QString &name) override
    {
        if (_box && _box->comboBox()->findText(name) >= 0) {
            _box->chooseLabel(name);
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    QPointer<ZelkSelectBox> _box;
};

QAccessibleInterface *selectBoxAccessibleFactory(const QString &className, QObject *object)
{
    if (className != QLatin1String("QComboBox") || !object || !object->isWidgetType())
        return nullptr;
    auto *combo = static_cast<QWidget *>(object);
    auto *box = qobject_cast<ZelkSelectBox *>(combo->parentWidget());
    if (!box || box->comboBox() != combo)
        return nullptr;
    return new SelectBoxAccessible(combo, box);
}

} // namespace

ZelkSelectBox::ZelkSelectBox(const QString &value, std::function<void(const QString &)> onChanged, qreal width,
                             const QList<ZelkSelectItem> &selectItems, const QString &hint, QWidget *parent)
    : ZelkOutline(width, nullptr, parent)
    , _value(value)
    , _onChanged(std::move(onChanged))
    , _selectItems(selectItems)
    , _hint(hint)
    , _combo(new SelectCombo)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(selectBoxAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    _combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    _combo->setMinimumSize(0, 0);
    _combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _combo->setMinimumContentsLength(1);
    _combo->setFocusPolicy(Qt::TabFocus);
    _combo->setCursor(Qt::PointingHandCursor);

    QPalette listPalette = _combo->palette();
    for (const auto role : {QPalette::Base, QPalette::Window, QPalette::Button, QPalette::AlternateBase})
        listPalette.setColor(role, QColor::fromRgba(kListBackground));
    for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText, QPalette::HighlightedText})
        listPalette.setColor(role, Qt::white);
    listPalette.setColor(QPalette::Highlight, QColor(255, 255, 255, 28));
    QAbstractItemView *list = _combo->view();
    _combo->setItemDelegate(new CentredItemDelegate(_combo));
    list->setPalette(listPalette);
    list->viewport()->setAutoFillBackground(true);
    // The list lives in a popup window of its own, which does not inherit palettes.
    if (QWidget *popup = list->parentWidget()) {
        popup->setPalette(listPalette);
        popup->setAutoFillBackground(true);
    }

    setChild(_combo);
    _fillCombo();
    _selection = _normalizeValue(value);
    _showSelection();
    connect(_combo, &QComboBox::activated, this, &ZelkSelectBox::_choose);
}

void ZelkSelectBox::update(const QString &value, const QList<ZelkSelectItem> &selectItems, const QString &hint)
{
    const bool valueChanged = value != _value;
    const bool listChanged = !selectItems.isSharedWith(_selectItems);
    const bool contentChanged = listChanged && selectItems != _selectItems;
    _value = value;
    _hint = hint;
    _selectItems = selectItems;
    if (contentChanged)
        _fillCombo();
    if (valueChanged || listChanged)
        _selection = _normalizeValue(value);
    _showSelection();
}

void ZelkSelectBox::update(const QString &value)
{
    update(value, _selectItems, _hint);
}

void ZelkSelectBox::setOnChanged(std::function<void(const QString &)> onChanged)
{
    _onChanged = std::move(onChanged);
}

QString ZelkSelectBox::shownText() const
{
    return _selection.value_or(_hint);
}

std::optional<QString> ZelkSelectBox::_normalizeValue(const QString &value) const
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty() || trimmed == _hint)
        return std::nullopt;
    const bool known = std::any_of(_selectItems.cbegin(), _selectItems.cend(),
                                   [&](const ZelkSelectItem &item) { return item.label == trimmed; });
    if (!known)
        return std::nullopt;
    return trimmed;
}

void ZelkSelectBox::_fillCombo()
{
    const QSignalBlocker blocker(_combo);
    _combo->clear();
    for (const ZelkSelectItem &item : std::as_const(_selectItems))
        _combo->addItem(item.label, item.value);
}

void ZelkSelectBox::_showSelection()
{
    {
        const QSignalBlocker blocker(_combo);
        _combo->setCurrentIndex(_selection ? _combo->findText(*_selection) : -1);
    }
    const QString shown = shownText();
    auto *combo = static_cast<SelectCombo *>(_combo);
    const bool changed = combo->property("zelkShown").toString() != shown;
    combo->setShownText(shown);
    combo->setProperty("zelkShown", shown);
    // The text is painted by hand; assistive technology hears of the change from here.
    if (changed) {
        QAccessibleValueChangeEvent event(_combo, shown);
        QAccessible::updateAccessibility(&event);
    }
}

void ZelkSelectBox::setLabel(const QString &label)
{
    if (label == _label)
        return;
    _label = label;
    // Also the plain name, for code that asks the widget rather than its interface.
    _combo->setAccessibleName(label);
}

bool ZelkSelectBox::chooseLabel(const QString &label)
{
    const int index = _combo->findText(label);
    if (index < 0 || !_combo->isEnabled())
        return false;
    _choose(index);
    return true;
}

void ZelkSelectBox::_choose(int index)
{
    if (index < 0 || index >= _combo->count())
        return;
    const QString label = _combo->itemText(index);
    _selection = label;
    _showSelection();
    // Copied: the page may replace the callback (or this box) while it runs.
    const auto onChanged = _onChanged;
    if (onChanged)
        onChanged(label);
}

} // namespace zelk
