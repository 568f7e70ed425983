#include "runner/linux/linux_tray.h"

#include <QApplication>
#include <QCursor>
#include <QPainter>
#include <QStyleOption>
#include <QTextDocument>
#include <QTimer>

#include "runner/linux/main_window.h"

namespace zorv::runner {

namespace {

// The program's mark drawn in code: a ring, filled while someone may connect.
QIcon drawIcon(bool active) {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF ring(size * 0.12, size * 0.12, size * 0.76, size * 0.76);
        painter.setPen(QPen(QColor(active ? "#0b7a3e" : "#3c4a5c"), size * 0.12));
        painter.setBrush(active ? QColor("#19b35c") : QColor(Qt::transparent));
        painter.drawEllipse(ring);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Peer names travel in these texts: where Qt would take one for rich text, it gets the escaped
// form, so it shows exactly as written.
QString plainText(const std::string& text) {
    const QString value = QString::fromStdString(text);
    return Qt::mightBeRichText(value) ? Qt::convertFromPlainText(value, Qt::WhiteSpacePre)
                                      : value;
}

}  // namespace

void LinuxTray::DirectionStyle::drawControl(ControlElement element, const QStyleOption* option,
                                           QPainter* painter, const QWidget* widget) const {
    painter->save();
    painter->setLayoutDirection(option->direction);
    QProxyStyle::drawControl(element, option, painter, widget);
    painter->restore();
}

LinuxTray::LinuxTray(MainWindow& window, QObject* parent)
    : QObject(parent), _window(window), _idle(drawIcon(false)), _active(drawIcon(true)) {
    _menu.setStyle(&_menuStyle);
    connect(&_hotKey, &X11HotKey::pressed, this, [this] {
        if (_shell) {
            _shell->handleEvent(TrayEvent::HotKey);
        }
    });
}

LinuxTray::~LinuxTray() = default;

bool LinuxTray::addIcon(bool active, const std::string& tooltip) {
    if (!_icon) {
        _icon = std::make_unique<QSystemTrayIcon>();
        _icon->setContextMenu(&_menu);
        connect(_icon.get(), &QSystemTrayIcon::activated, this, &LinuxTray::onActivated);
        connect(_icon.get(), &QSystemTrayIcon::messageClicked, this, [this] {
            if (_shell) {
                _shell->handleEvent(TrayEvent::IconClicked);
            }
        });
    }
    changeIcon(active, tooltip);
    _icon->show();
    // Without a notification area the icon waits; the next update tries again.
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void LinuxTray::changeIcon(bool active, const std::string& tooltip) {
    if (_icon) {
        _icon->setIcon(active ? _active : _idle);
        _icon->setToolTip(plainText(tooltip));
    }
}

void LinuxTray::removeIcon() {
    if (_icon) {
        _icon->hide();
    }
}

void LinuxTray::setMenu(const std::vector<TrayMenuItem>& items, bool rtl) {
    _menu.clear();
    _menu.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    for (const TrayMenuItem& item : items) {
        if (item.command == TrayMenuItem::Separator) {
            _menu.addSeparator();
            continue;
        }
        QAction* action = _menu.addAction(QString::fromStdString(item.text));
        action->setEnabled(item.enabled);
        const int command = item.command;
        connect(action, &QAction::triggered, this, [this, command] {
            if (_shell) {
                _shell->menuCommand(command);
            }
        });
    }
}

void LinuxTray::popUpMenu() {
    // A right-to-left menu opens to the left of the cursor.
    _menu.popup(QCursor::pos());
}

void LinuxTray::showBalloon(const std::string& title, const std::string& body) {
    if (_icon) {
        _icon->showMessage(plainText(title), plainText(body), _idle, 10000);
    }
}

bool LinuxTray::registerHotKey() {
    return _hotKey.grab();
}

void LinuxTray::unregisterHotKey() {
    _hotKey.ungrab();
}

void LinuxTray::restoreWindow() {
    _window.showWindow();
}

bool LinuxTray::bringToFront() {
    _window.raise();
    _window.activateWindow();
    // The window manager answers later; when it kept the focus elsewhere, the taskbar entry
    // asks for attention instead.
    QPointer<MainWindow> window(&_window);
    QTimer::singleShot(500, this, [this, window] {
        if (window && window->isVisible() && !window->isActiveWindow()) {
            flashWindow(3);
        }
    });
    return true;
}

void LinuxTray::flashWindow(int) {
    QApplication::alert(&_window, 0);
}

void LinuxTray::hideWindow() {
    // Where no tray shows the icon, a hidden window could never be found again.
    if (_icon && _icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
        _window.hide();
    } else {
        _window.showMinimized();
    }
}

void LinuxTray::closeWindow() {
    QMetaObject::invokeMethod(&_window, &QWidget::close, Qt::QueuedConnection);
}

void LinuxTray::onActivated(QSystemTrayIcon::ActivationReason reason) {
    if (!_shell) {
        return;
    }
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
        _shell->handleEvent(TrayEvent::IconClicked);
    }
    // The context menu is shown by Qt itself from the menu set on the icon.
}

}  // namespace zorv::runner
