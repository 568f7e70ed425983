/*
 * Starts the app with its theme and language already chosen and measures colours in the painted
 * window. The constructor hands AppWindow a hook that writes preferences.json into the app's own
 * folder, so the choice comes from stored preferences and not from a switch in the running window.
 * A test calls ready first, then click and dialogTitled, which pick the English or Arabic wording
 * by the flag that was written. The pixels of a shot are what contrast, distance and near are for.
 */
#pragma once

// The real shell against the development server, started in a chosen theme and language, and
// the pixel arithmetic the look and focus tests read its window with.

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTest>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/design.h"
#include "app/ui_driver.h"
#include "app/workspace_view.h"
#include "tests/support/app_window.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/wait.h"

namespace zorv::test {

inline double contrast(QRgb a, QRgb b) {
    return ::contrastRatio(QColor(a), QColor(b));
}

// The sum of the channels' differences (0 to 765).
inline int distance(QRgb a, QRgb b) {
    // Alpha is left out. (10, 20, 30) against (13, 18, 30) gives 3 + 2 + 0 = 5.
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
           std::abs(qBlue(a) - qBlue(b));
}

// The tolerance is a total over the three channels: 4 off in each still passes at 12, 13 off in a
// single one does not.
inline bool near(QRgb a, QRgb b, int tolerance = 12) {
    return distance(a, b) <= tolerance;
}

inline QString hex(QRgb c) {
    return QColor(c).name();
}

struct ThemedWindow : AppWindow {
    ThemedWindow(DevServerProcess& server, std::optional<std::string> account, bool dark,
                 bool arabic)
        : AppWindow(server, {.account = std::move(account),
                             .beforeStart = [dark, arabic](AppWindow& w) {
                                 // The hook captures the constructor's parameters by value,
                                 // because the base class is built before the member arabic
                                 // exists.
                                 QFile file(w.dir.filePath("preferences.json"));
                                 file.open(QIODevice::WriteOnly);
                                 file.write(QStringLiteral("{\"dark\": %1, \"arabic\": %2}")
                                                .arg(dark ? "true" : "false",
                                                     arabic ? "true" : "false")
                                                .toUtf8());
                             }}),
          arabic(arabic) {}

    // With signedIn false the user is simply not looked at. The window must also become active, or
    // keyboard focus could not be tested.
    bool ready(bool signedIn) {
        return waitFor([&] {
            return workspace().initialized &&
                   shell()->screen() == zorv::WorkspaceView::Screen::pages &&
                   (!signedIn || workspace().user.has_value());
        }, 15000) && QTest::qWaitForWindowActive(root.get());
    }
    QString t(const char* en, const char* ar) const {
        return arabic ? QString::fromUtf8(ar) : QString::fromUtf8(en);
    }
    bool click(const char* en, const char* ar) {
        const QString text = t(en, ar);
        return waitFor([&] { return zorv::ui::click(root.get(), text); }, 15000);
    }
    // Null after 15 seconds without a visible topmost dialog of that title, so callers must check.
    QWidget* dialogTitled(const char* en, const char* ar) {
        QWidget* found = nullptr;
        const QString title = t(en, ar);
        waitFor([&] {
            QWidget* d = zorv::ui::topmostDialog(root.get());
            if (d && zorv::ui::dialogTitle(d) == title && d->isVisible())
                found = d;
            return found != nullptr;
        }, 15000);
        return found;
    }
    // The window as it shows now, kept for a person when a folder is named.
    QImage shot(const QString& name) {
        // Pending layout and paint events run first, so the picture does not lag behind the last
        // change.
        QApplication::processEvents();
        const QImage image = root->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QByteArray dir = qgetenv("ZORV_SCREENSHOT_DIR");
        if (!dir.isEmpty() && QDir().mkpath(QString::fromLocal8Bit(dir)))
            image.save(QDir(QString::fromLocal8Bit(dir)).filePath(name + ".png"));
        return image;
    }

    bool arabic;
};

}  // namespace zorv::test
