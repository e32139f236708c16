// The private window messages by which the engine threads tell the main
// window what to show, and the one function they post them with.
//
// The engine never touches widgets: WinPostMsg() hands the message to the
// poster that the window installed (ui/), or to whatever a test installed.
// Without a poster a message is dropped and its text freed. The poster is set
// by the main thread before any other thread starts.
#pragma once

#include <cstdint>

enum : uint32_t {
    THREADSUP = 0,    // the control thread's threads are ready
    THREADSDOWN = 1,  // the control thread has ended: end the message loop
    SETSTATE = 2,     // text for the State line
    SETLASTEVENT = 3, // text for the Last event line
    IDLEMODE = 4,     // waiting for a call: Abort off; Release, Play, Delete on
    BUSYMODE = 5,     // a call or request is running: Abort on, Release off
    UPDLIST = 6,      // refill the message list
    RELEASEDMODE = 8, // port released: Release, Play and Delete off
};

// A poster takes ownership of `text` (malloc'ed, may be null).
using WindowPoster = void (*)(uint32_t msg, char* text);

void SetWindowPoster(WindowPoster poster);
WindowPoster GetWindowPoster();

// Posts `msg` to the main window; `text`, when not null, is a malloc'ed copy
// whose ownership passes with the message.
void WinPostMsg(uint32_t msg, char* text = nullptr);

// Posts SETSTATE or SETLASTEVENT with a copy of `text`.
void WinPostText(uint32_t msg, const char* text);

#include <atomic>

// Set to 1 by the Abort button (main thread), cleared by the call loop once it
// has dealt with the abort (control thread), tested by playback and code
// waiting.
extern std::atomic<uint32_t> abortRequested;
