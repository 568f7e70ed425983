// Speaking about a session to the workspace server: the report dialog (the reason, details, a
// way to reach the reporter and, for a signed-in host, blocking the other party) and the
// session note written at the end.
#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class InlineNotice;

namespace zorv {

class SessionModel;

// Keeps a plain-text field at `maxUnits` UTF-16 units, never splitting a surrogate pair.
void capPlainText(QPlainTextEdit* edit, int maxUnits);

class ReportDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxDetails = 1000;
    static constexpr int kMaxContact = 200;

    ReportDialog(SessionModel* session, bool arabic, QWidget* parent = nullptr);
    // Files the report (unless an earlier attempt already did), then the block when ticked.
    void send();
    bool sending() const { return _sending; }
    bool done() const { return _done; }
    bool reported() const { return _reported; }
    std::optional<QString> error() const { return _error; }

Q_SIGNALS:
    void closeRequested();

private:
    void rebuild();
    QPointer<SessionModel> _session;
    bool _arabic;
    bool _sending = false, _done = false, _reported = false;
    std::optional<QString> _error;
    QWidget* _form;
    QWidget* _thanks;
    QComboBox* _reason;
    QPlainTextEdit* _details;
    QLineEdit* _contact;
    QCheckBox* _block;
    InlineNotice* _notice;
    QPushButton* _cancel;
    QPushButton* _send;
    QPushButton* _doneButton;
    QLabel* _title;
};

class SessionNoteField : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxNote = 4000;
    SessionNoteField(SessionModel* session, bool arabic, QWidget* parent = nullptr);
    void save();
    bool saving() const { return _saving; }
    bool saved() const { return _saved; }

private:
    void rebuild();
    QPointer<SessionModel> _session;
    bool _arabic;
    bool _saving = false, _saved = false;
    std::optional<QString> _error;
    QPlainTextEdit* _note;
    QPushButton* _save;
    QLabel* _savedLabel;
    InlineNotice* _notice;
};

}  // namespace zorv
