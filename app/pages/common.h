// Parts shared by the shell's pages.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class EmptyState;
class QPushButton;

namespace zorv {

class Workspace;

// What a page shows in place of its content while nobody is signed in: a framed empty state
// with a "Sign in" button that opens the sign-in form (never sign-up).
class SignInRequired : public QWidget {
    Q_OBJECT
public:
    SignInRequired(Workspace& workspace, std::function<void(bool signUp)> authDialog,
                   QWidget* parent = nullptr);
    QPushButton* signInButton() const { return _button; }

private:
    void retranslate();
    QPointer<Workspace> _workspace;
    EmptyState* _state;
    QPushButton* _button;
};

}  // namespace zorv
