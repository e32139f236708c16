// Shared helpers of the windows: the program icon and the placing of windows
// whose templates give positions in dialog units from the lower-left corner.
// Main thread only; no state.
#pragma once

class QIcon;
class QWidget;
class QPoint;

// One dialog unit is taken as 2 pixels both ways: the templates were laid out
// for an 8 x 16 pixel system font, whose dialog units are 1/4 of its width and
// 1/8 of its height.
inline constexpr int DLG_UNIT_PX = 2;

// The program icon (resource 50) at all its sizes. Loads the resources on
// first use.
const QIcon& KestoIcon();

// Moves top-level `w` so that its frame's lower-left corner lies `xDu`, `yDu`
// dialog units right of and above `origin` (a point on the screen; y grows
// downwards as usual on screen), keeping the window on the screen that holds
// `origin`.
void PlaceFromLowerLeft(QWidget* w, const QPoint& origin, int xDu, int yDu);

// The lower-left corner of the available area of the primary screen.
QPoint DesktopLowerLeft();
