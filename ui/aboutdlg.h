// The About box of the File menu: product title, version and the modem's
// identification.
#pragma once

class QWidget;

// Runs the box modally on the main thread with `owner` (usually hwndMain) as
// owner. Returns 50 after the Ok button or Enter, 0 after Escape or Close.
int RunAboutDialog(QWidget* owner);
