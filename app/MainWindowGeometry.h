// The main window's hit areas, drag band, hover rules and image names, in the window's drawing
// coordinates: origin at the bottom-left corner, y growing upwards. Widgets convert their points
// once with toDrawing.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QString>

namespace MainWindowGeometry {

inline constexpr int windowWidth = 780;
inline constexpr int windowHeight = 290;
inline constexpr int stripHeight = 150;
inline constexpr int slotCount = 7;

// A point of a widget of the given height (origin top-left, y down) in drawing coordinates.
QPointF toDrawing(QPointF widgetPoint, double height);
// Slot 1-7 in a strip's own coordinates.
QRectF slotRect(int slot);
// Slots whose hover is tracked (1-6; slot 7 never reacts).
bool tracked(int slot);
// Whether a press at this point of the window starts a drag (the icon band does not).
bool dragStarts(QPointF windowPoint);

// Who takes a press of the window's content.
enum class Hit { Button, Menu, Frame, View };
// onButton: a button lies under the point; menuVisible: the icon menu is unfolded; tag1000: the
// view found there is the one tagged 1000.
Hit hitTest(QPointF windowPoint, bool onButton, bool menuVisible, bool tag1000);

// Whether a slot of the icon menu reacts to hover while the given menu (3, 4 or 6) is shown.
bool menuSlotReacts(int numOfIcon, int slot);
// The icon menu's image of a slot in a menu, empty when the slot has none.
QString menuImage(int numOfIcon, int slot);
// The menu a main-strip slot unfolds on hover (3, 4 or 6), 0 when it folds it.
int menuOfMainSlot(int slot);

// "<name>B" unless the name already ends in "B"; plainForm drops a final "B".
QString highlightedForm(const QString& name);
QString plainForm(const QString& name);
// Whether the slot left before (lastSelected) goes back to its plain form when slot K lights up.
bool restoresLast(int lastSelected, int slot);

}  // namespace MainWindowGeometry
