// The sign-in dialog. This is its least form: the sign-in step with e-mail and password, the
// failure shown above the buttons, and "Cancel". After a successful sign-in the workspace holds
// the new token and user and the dialog closes itself; closing it otherwise changes nothing.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class InlineNotice;

namespace zorv {

class Workspace;

class AuthDialog : public QWidget {
    Q_OBJECT

public:
    AuthDialog(Workspace& workspace, bool signUp, QWidget* parent = nullptr);

    QLineEdit* emailField() const { return _email; }
    QLineEdit* passwordField() const { return _password; }
    QPushButton* submitButton() const { return _submit; }
    QPushButton* cancelButton() const { return _cancel; }

Q_SIGNALS:
    // The dialog is done: signed in, or given up.
    void finished();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QCoro::Task<void> submit();
    void update();

    QPointer<Workspace> _workspace;
    QLineEdit* _email;
    QLineEdit* _password;
    InlineNotice* _error;
    QPushButton* _submit;
    QPushButton* _cancel;
    bool _busy = false;
};

// Opens the sign-in dialog over the window of `context` (a click outside does not close it) and
// completes once it has closed, however it closed.
QCoro::Task<void> openAuthDialog(QWidget* context, Workspace& workspace, bool signUp = false);

// Arabic-Indic (U+0660..U+0669) and Eastern Arabic-Indic (U+06F0..U+06F9) digits become ASCII
// digits, then every white-space character is removed; nothing else changes.
QString normalizeCode(const QString& typed);

}  // namespace zorv
