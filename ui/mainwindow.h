// The main window: the State and Last event lines, the list of message files,
// the Play, Delete, Abort and Release buttons and the File menu.
//
// The window lives on the main thread, which alone creates, changes and
// destroys it. Other threads reach it only through WinPostMsg() (core/winmsg.h):
// the poster installed here turns each private message into a custom QEvent
// (type QEvent::User + message number) posted to the window. User commands go
// the other way as requests into the event channel (modem/event.h).
#pragma once

class QDialog;

// The main window; null before CreateMainWindow() and after
// DestroyMainWindow(). Written by the main thread before any other thread
// starts and after they have ended; other threads never touch it (they post).
extern QDialog* hwndMain;

// Creates and shows the main window with its menu, fills the message list from
// the working directory, sets hwndMain and installs the window poster.
// QApplication must exist. Returns hwndMain.
QDialog* CreateMainWindow();

// Uninstalls the poster (later posts are dropped and their texts freed), then
// destroys the window and clears hwndMain. Messages still queued for the
// window are discarded with their texts. Nothing happens without a window.
void DestroyMainWindow();
