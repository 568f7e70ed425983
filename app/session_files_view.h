// Files during a session: the card of one transfer in the files panel, the file offer card (on
// the stage's dark notices or in the theme's colours), the progress line, and the two actions
// behind them: accepting an offer into a file the user chose, and offering a file the user
// picked.
#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QLabel>
#include <QPointer>

#include <functional>
#include <string>

#include "app/session_model.h"

class QProgressBar;
class QPushButton;

namespace zorv {

// Takes a widget out of its list at once and deletes it later: it may be the one whose own
// signal brought the caller here.
void retireWidget(QWidget* widget);

// "1.5 MB of 3 MB · 512 KB/s · about 3 s left"; the rate and time only when both are known.
QString fileProgress(const SessionModel::TransferRow& row, bool arabic);
// "3 s" under a minute (at least 1), else whole minutes plus one: "2 min" for 60 to 119 s.
QString timeLeftText(std::int64_t seconds, bool arabic);

// A label that shows plain text cut with an ellipsis to at most `lines` lines; the whole text
// stays its tooltip and accessible name.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(int lines, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return _full; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    int _lines;
    QString _full;
};

// What a file card's buttons do; the screen runs them through its `act`.
struct FileActions {
    std::function<void(SessionModel::TransferRow)> accept;
    std::function<void(std::string id)> save;
    std::function<void(std::string path)> copyToClipboard;
};

// One transfer in the files panel, updated in place.
class TransferCard : public QFrame {
    Q_OBJECT
public:
    TransferCard(SessionModel* session, bool arabic, const FileActions* actions,
                 QWidget* parent = nullptr);
    void update(const SessionModel::TransferRow& row);
    const std::string& id() const { return _row.id; }

private:
    QPointer<SessionModel> _session;
    bool _arabic;
    const FileActions* _actions;
    SessionModel::TransferRow _row;
    ElidedLabel* _name;
    QLabel* _facts;
    ElidedLabel* _saved;
    QProgressBar* _bar;
    QLabel* _progress;
    QPushButton* _accept;
    QPushButton* _saveButton;
    QPushButton* _copy;
    QPushButton* _cancel;
};

// "<peer> wants to send you a file", the name and size, the caution, Decline and Accept.
class FileOfferBody : public QWidget {
    Q_OBJECT
public:
    FileOfferBody(SessionModel* session, bool arabic, bool onStage,
                  std::function<void(SessionModel::TransferRow)> accept,
                  QWidget* parent = nullptr);
    void update(const SessionModel::TransferRow& row);
    const std::string& id() const { return _row.id; }
    QPushButton* declineButton() const { return _decline; }
    QPushButton* acceptButton() const { return _accept; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QPointer<SessionModel> _session;
    bool _arabic;
    SessionModel::TransferRow _row;
    std::function<void(SessionModel::TransferRow)> _onAccept;
    QLabel* _title;
    ElidedLabel* _file;
    QPushButton* _decline;
    QPushButton* _accept;
    bool _focused = false;
};

// The offers still waiting for this side's answer, in the session's order.
std::vector<SessionModel::TransferRow> offeredFiles(const SessionModel& session);

// Accepts an offer: refuses at once while two files are being received (no dialog, no part
// file), then asks where to save it; a cancelled dialog leaves the offer waiting. A sink the
// session still refuses is discarded with its part file and reported. Fails with a user text.
QCoro::Task<void> acceptOffer(QPointer<QWidget> context, QPointer<SessionModel> session,
                              SessionModel::TransferRow row);
// Lets the user pick a file and offers it; false when nothing was picked. Fails with a user
// text ("This file could not be read.", the session's refusals).
QCoro::Task<bool> offerPickedFile(QPointer<QWidget> context, QPointer<SessionModel> session);

}  // namespace zorv
