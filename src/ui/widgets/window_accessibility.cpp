/*
 * Supplies accessibility nodes for tab bars and scroll area viewports through a factory registered
 * with QAccessible. The bar's node makes one node per tab on demand, remembers their ids and
 * deletes them when it goes; a tab's node holds just the bar and an index and reads the rest live
 * from the bar. The bar and viewport nodes withdraw their own claim to the focus where the current
 * tab or the scroll area makes it.
 */
#include "widgets/window_accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QTabBar>

namespace zelk {

namespace {

// Turns "&Save && Quit" into "Save & Quit": the doubled ampersand is parked as \x01 so that
// removing the single markers does not take the literal one along.
QString withoutMnemonic(QString text)
{
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

// One tab, a child of the bar: pressed, it becomes the current tab.
class TabAccessible : public QAccessibleInterface, public QAccessibleActionInterface
{
public:
    TabAccessible(QTabBar *bar, int index) : _bar(bar), _index(index) {}

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast adjusts the pointer to the second base class; the caller receives a void
        // pointer and could not do that itself.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }
    // Turns false when the bar is destroyed, which clears the QPointer, or when so many tabs were
    // removed that the index no longer exists. text(), state(), rect() and doAction() test it
    // before they touch the bar.
    bool isValid() const override { return _bar && _index < _bar->count(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return _bar ? _bar->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override { return _bar ? QAccessible::queryAccessibleInterface(_bar) : nullptr; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessible::Role role() const override { return QAccessible::PageTab; }
    void setText(QAccessible::Text, const QString &) override {}

    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        switch (t) {
        case QAccessible::Name: {
            // An accessible name set on the tab wins over the visible label.
            const QString name = _bar->accessibleTabName(_index);
            return name.isEmpty() ? withoutMnemonic(_bar->tabText(_index)) : name;
        }
        case QAccessible::Description: return _bar->tabToolTip(_index);
        case QAccessible::Help: return _bar->tabWhatsThis(_index);
        default: return {};
        }
    }

    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.disabled = !_bar->isEnabled() || !_bar->isTabEnabled(_index);
        s.invisible = !_bar->isVisible() || !_bar->isTabVisible(_index);
        s.offscreen = s.invisible;
        s.focusable = _bar->focusPolicy() != Qt::NoFocus;
        s.selectable = true;
        const bool current = _bar->currentIndex() == _index;
        s.selected = current;
        s.focused = current && _bar->hasFocus();
        return s;
    }

    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect tab = _bar->tabRect(_index);
        // tabRect() is in the bar's coordinates while accessibility clients expect screen
        // coordinates, so the corner is mapped and the size kept.
        return QRect(_bar->mapToGlobal(tab.topLeft()), tab.size());
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override
    {
        // A disabled bar (an open dialog covers it) switches nothing.
        if (isValid() && name == pressAction() && _bar->isEnabled() && _bar->isTabEnabled(_index))
            _bar->setCurrentIndex(_index);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QPointer<QTabBar> _bar;
    // A position, not an identity: after tabs are moved, the node describes whichever tab now
    // stands there.
    int _index;
};

// The bar: its tabs, then its scroll buttons. While it has the focus, the current tab holds it.
class TabBarAccessible : public QAccessibleWidget
{
public:
    explicit TabBarAccessible(QTabBar *bar) : QAccessibleWidget(bar, QAccessible::PageTabList) {}

    ~TabBarAccessible() override
    {
        // The tab nodes have no QObject whose end would remove them from the accessibility cache,
        // so the ids handed out in child() are released here.
        for (const QAccessible::Id id : std::as_const(_tabIds))
            QAccessible::deleteAccessibleInterface(id);
    }

    QString text(QAccessible::Text t) const override
    {
        // A bar without a name of its own is announced by its current tab's name; with no current
        // tab (index -1) the default text applies.
        if (t == QAccessible::Name && bar()->accessibleName().isEmpty() && bar()->currentIndex() >= 0)
            return child(bar()->currentIndex())->text(QAccessible::Name);
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // With a current tab, that tab's node reports the focus, so the bar gives it up; otherwise
        // the base class's answer stands.
        if (bar()->currentIndex() >= 0)
            s.focused = false;
        return s;
    }

    QAccessibleInterface *focusChild() const override
    {
        if (bar()->hasFocus() && bar()->currentIndex() >= 0)
            return child(bar()->currentIndex());
        return QAccessibleWidget::focusChild();
    }

    // Tabs take the first indices and child widgets follow: with 3 tabs, index 4 is the base
    // class's child 1. child() and indexOfChild() must keep to the same order.
    int childCount() const override { return bar()->count() + QAccessibleWidget::childCount(); }

    QAccessibleInterface *child(int index) const override
    {
        if (index < 0)
            return nullptr;
        const int tabs = bar()->count();
        if (index >= tabs)
            return QAccessibleWidget::child(index - tabs);
        // Nodes are made in order up to the requested one, so that a position in _tabIds equals
        // the tab's index: asking for tab 2 first makes 0, 1 and 2. Nodes stay in the list when
        // tabs are removed and become valid again if the count grows back.
        while (_tabIds.size() <= index)
            _tabIds.append(QAccessible::registerAccessibleInterface(
                new TabAccessible(const_cast<QTabBar *>(bar()), int(_tabIds.size()))));
        return QAccessible::accessibleInterface(_tabIds.at(index));
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        const int tabs = bar()->count();
        // Looks only at nodes already made, and stops at the current tab count because higher
        // indices now belong to child widgets.
        for (int i = 0; i < std::min(int(_tabIds.size()), tabs); ++i)
            if (QAccessible::accessibleInterface(_tabIds.at(i)) == child)
                return i;
        const int other = QAccessibleWidget::indexOfChild(child);
        return other < 0 ? -1 : tabs + other;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QPoint at = bar()->mapFromGlobal(QPoint(x, y));
        const int index = bar()->tabAt(at);
        // Where no tab lies under the point, the base class searches the child widgets; it takes
        // the screen position, not the mapped one.
        return index >= 0 ? child(index) : QAccessibleWidget::childAt(x, y);
    }

private:
    const QTabBar *bar() const { return static_cast<const QTabBar *>(widget()); }

    // Mutable because the const child() fills it on demand.
    mutable QList<QAccessible::Id> _tabIds;
};

// A scroll area's viewport: its focus is the area's, which the area's own node already claims.
class ViewportAccessible : public QAccessibleWidget
{
public:
    explicit ViewportAccessible(QWidget *viewport) : QAccessibleWidget(viewport) {}

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // The ancestor test limits this to a proxy that contains the viewport, as a scroll area
        // does; a viewport with any other proxy keeps its reported focus.
        if (widget()->focusProxy() && widget()->focusProxy()->isAncestorOf(widget()))
            s.focused = false;
        return s;
    }
};

// Qt asks with the object's class name and then those of its base classes, so subclasses of
// QTabBar match too. Returning null leaves the object to other factories and Qt's own.
QAccessibleInterface *windowAccessibleFactory(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    if (className == QLatin1String("QTabBar"))
        return new TabBarAccessible(static_cast<QTabBar *>(object));
    if (className == QLatin1String("QWidget") && object->objectName() == QLatin1String("qt_scrollarea_viewport"))
        return new ViewportAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

void installWindowAccessibility()
{
    // A function-local static is initialised once, so further calls do not register the factory
    // again.
    static const bool installed = [] {
        QAccessible::installFactory(windowAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace zelk
