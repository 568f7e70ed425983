// The session's tool windows that act on the remote computer's data: the "Session clipboard"
// dialog.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zorv {

class SessionModel;

// The dialog's content: the received item, copy and paste, files, and the status line. One
// action at a time; its result stays as the status line.
class ClipboardTools : public QWidget {
    Q_OBJECT
public:
    ClipboardTools(SessionModel* session, bool arabic, std::function<void()> sendFile,
                   QWidget* parent = nullptr);
    void refresh();
    bool busy() const { return _busy; }
    std::optional<QString> message() const { return _message; }

Q_SIGNALS:
    void closeRequested();

private:
    QPushButton* button(const char* name);
    void run(std::function<QCoro::Task<std::string>()> action);
    QPointer<SessionModel> _session;
    bool _arabic;
    std::function<void()> _sendFile;
    bool _busy = false;
    std::optional<QString> _message;
    QLabel* _unavailable;
    QLabel* _status;
    QPushButton* _received;
    QPushButton* _choose;
    QPushButton* _copy;
    QPushButton* _paste;
    QPushButton* _pasteShortcut;
};

}  // namespace zorv
