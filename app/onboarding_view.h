// The one screen a new account finishes its set-up on before the pages: the user's name, the
// team's name (owners) and this computer's name (once it is enrolled).
#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

class QLabel;
class QLineEdit;
class QPushButton;
class InlineNotice;
class LanguageButton;

namespace zorv {

class Workspace;

class OnboardingView : public QWidget {
    Q_OBJECT
public:
    explicit OnboardingView(Workspace& workspace, QWidget* parent = nullptr);

    QCoro::Task<void> finish();
    QLineEdit* nameField() const { return _name; }
    QLineEdit* teamField() const { return _team; }
    QLineEdit* deviceField() const { return _device; }
    QPushButton* startButton() const { return _start; }
    bool saving() const { return _saving; }

private:
    // One labelled field with its message line below.
    QLineEdit* field(QLabel*& caption, QLabel*& message, bool last);
    bool validate();
    void refresh();

    QPointer<Workspace> _workspace;
    LanguageButton* _language;
    QLabel* _heading;
    QLabel* _subtitle;
    QLabel *_nameCaption, *_teamCaption, *_deviceCaption;
    QLabel *_nameMessage, *_teamMessage, *_deviceMessage;
    QLineEdit* _name;
    QLineEdit* _team;
    QLineEdit* _device;
    InlineNotice* _error;
    QPushButton* _start;
    QPushButton* _signOut;
    bool _saving = false;
};

}  // namespace zorv
