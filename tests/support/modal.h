// Driving a modal dialog from a test: the dialog's own event loop runs while
// a timer acts on it. Main thread only.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

// Runs `run` (which opens a modal dialog) and, once the dialog is up, `act`
// on it. A dialog still open after 5 s is ended with -99, so a failure
// cannot hang the test.
inline int RunModal(const std::function<int()>& run, const std::function<void(QDialog*)>& act) {
    bool acted = false;
    QTimer actor;
    actor.setInterval(10);
    QObject::connect(&actor, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || acted) return;
        acted = true;
        act(dialog);
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            dialog->done(-99);
    });
    actor.start();
    guard.start(5000);
    int result = run();
    EXPECT_TRUE(acted);
    return result;
}
