// The main window of window mode: one top-level widget whose whole client area is the view
// that the app fills.
#pragma once

#include <QByteArray>
#include <QWidget>
#include <functional>

#include "runner/core/host_bridge.h"

namespace zorv::runner {

class MainWindow : public QWidget, public WindowHost {
    Q_OBJECT

public:
    static constexpr char kTitle[] = "Zorv Remote";

    // Placed at (10, 10) with a client area of 1280 by 720 logical pixels (Qt scales them by
    // the screen's DPI); hidden until `showFirstTime`.
    MainWindow();

    // The widget handed to the app as its view.
    QWidget* view() const { return _view; }

    // The first show, once the app has built its view: normal, or minimised without taking
    // the foreground for a start by the autostart entry.
    void showFirstTime(bool startedAtLogin);
    bool shown() const { return _shown; }

    // Asked on every close: true turns the close into hiding (a resident window). A close that
    // goes through ends the program.
    void setCloseHandler(std::function<bool()> handler) { _closeHandler = std::move(handler); }

    void setTitle(const std::string& title) override;
    void setFullscreen(bool enabled) override;
    void showWindow() override;
    bool foregroundIsOwn() override;
    bool lockScreen() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<bool()> _closeHandler;
    QWidget* _view = nullptr;
    bool _shown = false;
    QByteArray _savedGeometry;  // before full screen
    bool _savedMaximized = false;
};

}  // namespace zorv::runner
