// What decides whether this computer can be reached when nobody opened the app: Zorv starting
// at the Windows sign-in ("startup.get"/"startup.set"), and the before-sign-in setup, for which
// the user downloads the signed startup setup program and copies it a one-time setup code. The
// content of the Windows startup dialog and of the settings page's startup card.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QFrame;
class InlineNotice;

namespace zorv {

class Workspace;

// The card's and the dialog's title, naming the system this build runs on.
QString startupTitle(bool arabic);

class WindowsStartupSettings : public QWidget {
    Q_OBJECT
public:
    // Reads the autostart at once and, with a linked device over TLS, looks the installer up.
    WindowsStartupSettings(bool arabic, Workspace* workspace, QWidget* parent = nullptr);

    // This device's id when the before-sign-in section may be offered (see the cpp).
    std::optional<std::string> linkedDevice() const;

    void updateStartup(std::optional<bool> value = std::nullopt);
    void loadInstaller();
    void copySetupCode();

    // State, as the screen shows it.
    const std::optional<std::string>& status() const { return _status; }
    bool busy() const { return _busy; }
    bool failed() const { return _failed; }
    const std::optional<QUrl>& installer() const { return _installer; }
    bool installerChecked() const { return _installerChecked; }
    bool copying() const { return _copying; }
    const std::optional<QString>& notice() const { return _notice; }
    bool noticeIsError() const { return _noticeIsError; }

    // How pages open; tests replace it. The default opens "ms-settings:" only on Windows.
    static std::function<bool(const QUrl&)>& opener();

private:
    void refresh();
    void open(const QUrl& url);

    bool _arabic;
    QPointer<Workspace> _workspace;
    std::optional<std::string> _status;
    bool _busy = true;
    bool _failed = false;
    std::optional<QUrl> _installer;
    bool _installerChecked = false;
    bool _copying = false;
    std::optional<QString> _notice;
    bool _noticeIsError = false;
    int _generation = 0;

    QLabel* _notInstalled;
    QCheckBox* _switch;
    QLabel* _switchHint;
    QProgressBar* _progress;
    QLabel* _elevated;
    InlineNotice* _failure;
    QPushButton* _refresh;
    QPushButton* _startupApps;
    QWidget* _section;
    QLabel* _sectionText;
    QPushButton* _download;
    QPushButton* _copy;
    InlineNotice* _codeNotice;
};

}  // namespace zorv
