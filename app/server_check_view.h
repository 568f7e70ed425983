// "Check server connection": on demand, the health request and then the configuration
// request, reporting the time both took or the failure.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class InlineNotice;

namespace zorv {

class Workspace;

class ServerCheckDialog : public QWidget {
    Q_OBJECT

public:
    explicit ServerCheckDialog(Workspace& workspace, QWidget* parent = nullptr);

    bool checking() const { return _checking; }
    std::optional<qint64> elapsedMs() const { return _elapsed; }
    QString error() const { return _error.value_or(QString()); }
    ~ServerCheckDialog() override;
    QPushButton* runButton() const { return _run; }
    QPushButton* closeButton() const { return _close; }
    InlineNotice* resultNotice() const { return _result; }

    // Runs one check; ignored while one runs.
    QCoro::Task<void> check();

Q_SIGNALS:
    void closeRequested();

private:
    void build();

    QPointer<Workspace> _workspace;
    bool _checking = false;
    std::optional<qint64> _elapsed;
    std::optional<QString> _error;
    QProgressBar* _progress;
    InlineNotice* _result;
    QPointer<QPushButton> _close;
    QPointer<QPushButton> _run;
};

// Opens the dialog over the window of `context`; completes when it has closed.
QCoro::Task<void> openServerCheck(QWidget* context, Workspace& workspace);

}  // namespace zorv
