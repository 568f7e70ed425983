// The tray on Linux: one QSystemTrayIcon and one QMenu updated in place, the hot key through
// X11HotKey, QApplication::alert as the flash. Clicks, the menu and the hot key are handed to
// the TrayShell.
#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QProxyStyle>
#include <QSystemTrayIcon>
#include <memory>

#include "runner/core/tray_shell.h"
#include "runner/linux/x11_hot_key.h"

namespace zorv::runner {

class MainWindow;

class LinuxTray : public QObject, public TrayBackend {
    Q_OBJECT

public:
    explicit LinuxTray(MainWindow& window, QObject* parent = nullptr);
    ~LinuxTray() override;

    // The shell this backend reports to; set once, before the first update.
    void setShell(TrayShell* shell) { _shell = shell; }

    bool addIcon(bool active, const std::string& tooltip) override;
    void changeIcon(bool active, const std::string& tooltip) override;
    void removeIcon() override;
    void setMenu(const std::vector<TrayMenuItem>& items, bool rtl) override;
    void popUpMenu() override;
    void showBalloon(const std::string& title, const std::string& body) override;
    bool registerHotKey() override;
    void unregisterHotKey() override;
    void restoreWindow() override;
    bool bringToFront() override;
    void flashWindow(int times) override;
    void hideWindow() override;
    void closeWindow() override;

    QMenu* menu() { return &_menu; }

private:
    void onActivated(QSystemTrayIcon::ActivationReason reason);

    MainWindow& _window;
    TrayShell* _shell = nullptr;
    QIcon _idle;
    QIcon _active;
    std::unique_ptr<QSystemTrayIcon> _icon;
    // Draws the menu in its own direction: Qt aligns menu texts by the application's
    // direction, which the program keeps left to right.
    class DirectionStyle : public QProxyStyle {
    public:
        void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                         const QWidget* widget) const override;
    };
    DirectionStyle _menuStyle;
    QMenu _menu;
    X11HotKey _hotKey;
};

}  // namespace zorv::runner
