// The sign-in dialog. This build has its password step ("Welcome back"); the other steps of
// a pending sign-in answer show where they stand and leave the answer pending.
#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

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
    QString errorText() const;

Q_SIGNALS:
    // The dialog is done: signed in (true) or left (false).
    void done(bool signedIn);

private:
    QCoro::Task<void> submit();
    void refresh();

    QPointer<Workspace> _workspace;
    QLabel* _title;
    QLabel* _hint;
    QLineEdit* _email;
    QLineEdit* _password;
    InlineNotice* _error;
    QPushButton* _submit;
    QPushButton* _cancel;
    bool _saving = false;
};

// Shows the sign-in dialog over the window of `context`, not closed by a click outside, and
// completes once it has closed.
QCoro::Task<void> showAuthDialog(QWidget* context, Workspace& workspace, bool signUp = false);

}  // namespace zorv
