// The step-up confirmation: a server call refused with "step_up_required" waits while the
// person proves it is them with a code the server e-mailed or one from their authenticator.
// The app root installs `confirmItIsYou` as the server client's step-up hook.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class InlineNotice;

namespace zorv {

class Workspace;

class StepUpDialog : public QWidget {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;
    static constexpr int kEmailCodeLength = 6;
    static constexpr int kCodeLength = 24;

    explicit StepUpDialog(Workspace& workspace, QWidget* parent = nullptr);

    bool busy() const { return _busy; }
    const std::optional<Json>& challenge() const { return _challenge; }
    QString error() const { return _error; }
    QLineEdit* codeField() const { return _field; }
    QPushButton* confirmButton() const { return _confirm; }
    QPushButton* cancelButton() const { return _cancel; }
    QSize sizeHint() const override;

Q_SIGNALS:
    void finished(bool confirmed);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QCoro::Task<void> work(std::function<QCoro::Task<void>()> action);
    QCoro::Task<void> start();
    QCoro::Task<void> verify();
    void build();
    void finish(bool confirmed);

    QPointer<Workspace> _workspace;
    std::optional<Json> _challenge;
    QString _code;
    QString _error;
    bool _busy = true;
    bool _done = false;

    QProgressBar* _progress;
    InlineNotice* _notice;
    QLabel* _text;
    QLabel* _fieldLabel;
    QLineEdit* _field;
    QLabel* _counter;
    QPushButton* _cancel;
    QPushButton* _confirm;
};

// Shows the step-up dialog over the window of `context` (a click outside does not close it)
// and answers true only when it closed confirmed; every other way out gives false.
QCoro::Task<bool> confirmItIsYou(QWidget* context, Workspace& workspace);

}  // namespace zorv
