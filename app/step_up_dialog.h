// The step-up confirmation the server client asks for before a request that needs the user to
// confirm their identity again.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;

namespace zorv {

class Workspace;

// The dialog's content: a title, why it is asked, and the way out. `finish` closes its route
// with the outcome; only a confirmed step-up passes true.
class StepUpDialog : public QWidget {
    Q_OBJECT

public:
    StepUpDialog(bool arabic, QWidget* parent = nullptr);
    QPushButton* cancelButton() const { return _cancel; }

Q_SIGNALS:
    void finished(bool confirmed);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPushButton* _cancel;
};

// Opens the step-up confirmation over the window of `context`; it cannot be dismissed by a
// click outside it. True only when it closed with a confirmed step-up; every other way out
// (Cancel, Escape, the window going away) gives false. The server offers no way to confirm
// here yet, so Cancel is the only way out for now.
QCoro::Task<bool> confirmItIsYou(QWidget* context, Workspace& workspace);

}  // namespace zorv
