/*
 * Works out icon positions, press targets and image names from numbers and strings alone. The
 * functions keep no state: callers pass in the shown menu and the slot lit before. Except for
 * toDrawing's input, points count y upwards, so convert them first.
 */
#include "MainWindowGeometry.h"

namespace MainWindowGeometry {

QPointF toDrawing(QPointF widgetPoint, double height) {
    return {widgetPoint.x(), height - widgetPoint.y()};
}

QRectF slotRect(int slot) {
    static constexpr double xs[slotCount] = {71, 164, 257, 350, 441, 533, 626};
    if (slot < 1 || slot > slotCount)
        return {};
    return {xs[slot - 1], 10, 90, 130};
}

bool tracked(int slot) {
    return slot >= 1 && slot <= 6;
}

bool dragStarts(QPointF p) {
    const bool band = p.x() >= 70 && p.x() <= 720 && ((p.y() >= 10 && p.y() <= 140) || p.y() <= 0);
    return !band;
}

// The order decides: a button wins, then an unfolded menu claims 0 < y < 150, then the frame tests
// run. With the menu shown, (100, 5) is Frame because y is under 10, while y = 150 exactly passes
// on to the later tests.
Hit hitTest(QPointF p, bool onButton, bool menuVisible, bool tag1000) {
    if (onButton)
        return Hit::Button;
    const double x = p.x();
    const double y = p.y();
    if (menuVisible && y > 0 && y < stripHeight)
        return (y >= 10 && y <= 140 && x >= 70 && x <= 720) ? Hit::Menu : Hit::Frame;
    if (tag1000 || (y > 150 && y < 160) || y > windowHeight || x < 70 || x > 720)
        return Hit::Frame;
    return Hit::View;
}

bool menuSlotReacts(int numOfIcon, int slot) {
    if (slot >= 1 && slot <= 4)
        return numOfIcon != 6;
    if (slot == 5)
        return true;
    if (slot == 6)
        return numOfIcon != 3 && numOfIcon != 4;
    return false;
}

QString menuImage(int numOfIcon, int slot) {
    const bool shown = (numOfIcon == 3 && (slot == 1 || slot == 2 || slot == 3 || slot == 5)) ||
                       (numOfIcon == 4 && slot >= 2 && slot <= 4) ||
                       (numOfIcon == 6 && (slot == 5 || slot == 6));
    return shown ? QStringLiteral("%1_%2").arg(numOfIcon).arg(slot) : QString();
}

int menuOfMainSlot(int slot) {
    return (slot == 3 || slot == 4 || slot == 6) ? slot : 0;
}

QString highlightedForm(const QString& name) {
    return name.endsWith(QLatin1Char('B')) ? name : name + QLatin1Char('B');
}

QString plainForm(const QString& name) {
    return name.endsWith(QLatin1Char('B')) ? name.chopped(1) : name;
}

// A lastSelected below 1 means no slot was lit, so nothing is restored; 3 followed by 5 gives
// true.
bool restoresLast(int lastSelected, int slot) {
    if (slot == 1)
        return lastSelected > 1;
    return lastSelected >= 1 && lastSelected != slot;
}

}  // namespace MainWindowGeometry
