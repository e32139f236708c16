// Icon and window placing; see uiplace.h. Main thread only.
#include "ui/uiplace.h"

#include <QGuiApplication>
#include <QIcon>
#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <algorithm>

// Q_INIT_RESOURCE must be used outside any namespace. A static library's
// resource table is dropped by the linker unless something refers to it.
static void LoadUiResources() {
    Q_INIT_RESOURCE(kesto);
}

const QIcon& KestoIcon() {
    static const QIcon icon = [] {
        LoadUiResources();
        QIcon i;
        i.addFile(QStringLiteral(":/kesto/kesto-16.png"));
        i.addFile(QStringLiteral(":/kesto/kesto-32.png"));
        i.addFile(QStringLiteral(":/kesto/kesto.png"));
        return i;
    }();
    return icon;
}

QPoint DesktopLowerLeft() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return QPoint(0, 0);
    QRect area = screen->availableGeometry();
    return QPoint(area.left(), area.bottom() + 1);
}

void PlaceFromLowerLeft(QWidget* w, const QPoint& origin, int xDu, int yDu) {
    // The frame (title bar, border) is only known once a window manager has
    // framed the window; before that, allow for a typical title bar.
    QRect frame = w->frameGeometry();
    int extraTop = frame.height() > w->height() ? frame.height() - w->height() : 24;
    int outerHeight = w->height() + extraTop;
    int x = origin.x() + xDu * DLG_UNIT_PX;
    int y = origin.y() - yDu * DLG_UNIT_PX - outerHeight;

    QScreen* screen = QGuiApplication::screenAt(origin);
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        QRect area = screen->availableGeometry();
        x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - w->width()));
        y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - outerHeight));
    }
    w->move(x, y);
}
