// Serving the Qt event loop of a widget test on its main thread while it
// waits for something to happen. No state.
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <functional>

// Processes events until `done` holds (true) or `limit` has passed (false).
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(3)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

// Delivers what is posted and processes what is pending, once.
inline void Pump() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}
