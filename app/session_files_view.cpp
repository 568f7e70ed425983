/*
 * Shows file transfers as cards and runs the coroutines that accept or offer a file. The widgets
 * keep a copy of the last row they were given: update(row) stores it and sets the texts, the bar
 * and the buttons from it, and a pressed button acts on that copy. Accept leaves through a
 * callback, while Decline and Cancel call the session directly. The coroutines can stay suspended
 * while the user is in a dialog, so they hold the session through a QPointer and look at it again
 * on resuming.
 */
#include "app/session_files_view.h"
#include "app/grant_guard.h"

#include "app/file_store_native.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/media_tools_native.h"
#include "app/media_tools_save.h"
#include "app/session_notices.h"
#include "app/session_status.h"
#include "app/session_tools.h"
#include "app/widgets.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>

#include <cmath>
#include <stdexcept>

namespace zorv {

namespace {

// Set on the offer's labels one by one when the card lies on the stage, so the buttons keep their
// own style.
constexpr const char* kStageText = "QLabel { color: white; background: transparent; }";

QString plain(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// Without a parent the widget counts as a window of its own, so it is hidden first. Dropping the
// parent also takes it out of the parent's layout before the event loop gets round to the
// deletion.
void retireWidget(QWidget* widget) {
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

// ---- texts ----

QString timeLeftText(std::int64_t seconds, bool arabic) {
    // Zero and negative values show as 1 s. From a minute on the division drops the rest and one
    // is added, so the text never promises less than what remains: 59 gives 59 s, 60 gives 2 min,
    // 120 gives 3 min.
    if (seconds < 60) {
        const qint64 s = std::max<qint64>(1, seconds);
        return zorv::tr(arabic, "%1 s", "%1 ث").arg(s);
    }
    return zorv::tr(arabic, "%1 min", "%1 دقيقة").arg(seconds / 60 + 1);
}

QString fileProgress(const SessionModel::TransferRow& row, bool arabic) {
    const AppLocalizations& texts = l10nFor(arabic);
    QString line = zorv::tr(arabic, "%1 of %2", "%1 من %2")
                       .arg(fileSize(row.bytesDone, texts), fileSize(row.size, texts));
    // llround has no defined result for NaN or infinity, so such a rate drops the whole second
    // half of the line.
    if (row.rate && std::isfinite(*row.rate) && row.timeLeft) {
        const auto rate = std::int64_t(std::llround(*row.rate));
        line += zorv::tr(arabic, " · %1/s · about %2 left", " · %1/ث · يتبقى نحو %2")
                    .arg(fileSize(rate, texts), timeLeftText(*row.timeLeft, arabic));
    }
    return line;
}

// ---- ElidedLabel ----

ElidedLabel::ElidedLabel(int lines, QWidget* parent) : QLabel(parent), _lines(lines) {
    // A file name comes out as written even when it looks like HTML. With the width policy Ignored
    // the layout disregards the text's own width, so a long name is cut instead of widening the
    // card.
    setTextFormat(Qt::PlainText);
    setWordWrap(lines > 1);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    if (text == _full) {
        return;
    }
    _full = text;
    setToolTip(plainToolTip(text));
    setAccessibleName(text);
    elide();
}

// Each new width cuts again from _full, not from the shown text, so a wider label gets its letters
// back.
void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    // The budget is the width times the lines, less 8 px: a label 200 px wide with two lines may
    // show 392 px of text. The floor of 40 keeps the budget positive while the label has no real
    // width yet. Cutting in the middle leaves the start of the name and its extension readable.
    const int width = std::max(40, contentsRect().width());
    // Words wrap onto the lines below; a name without spaces is cut within the same budget.
    const QString shown = fontMetrics().elidedText(_full, Qt::ElideMiddle, width * _lines - 8);
    // Setting a label's text makes the layout look at its size again, which can lead back here
    // through resizeEvent; leaving an unchanged text alone stops that circle.
    if (shown != text()) {
        setText(shown);
    }
}

// ---- TransferCard ----

TransferCard::TransferCard(SessionModel* session, bool arabic, const FileActions* actions,
                           QWidget* parent)
    : QFrame(parent), _session(session), _arabic(arabic), _actions(actions) {
    // The card starts without a row, so update() has to be called before it says anything about a
    // transfer. The actions are kept as a bare pointer and read at each press: they must outlive
    // the card, and callbacks filled in after construction still count.
    setObjectName(QStringLiteral("transferCard"));
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 10, 12, 8);
    column->setSpacing(4);
    _name = new ElidedLabel(2, this);
    _name->setObjectName(QStringLiteral("transferName"));
    QFont bold = _name->font();
    bold.setWeight(QFont::DemiBold);
    _name->setFont(bold);
    column->addWidget(_name);
    _facts = plainLabel({}, this);
    _facts->setObjectName(QStringLiteral("transferFacts"));
    column->addWidget(_facts);
    _saved = new ElidedLabel(2, this);
    _saved->setObjectName(QStringLiteral("transferSaved"));
    setTextStyle(_saved, ZorvDesign::current().text.bodySmall);
    column->addWidget(_saved);
    _bar = new QProgressBar(this);
    _bar->setObjectName(QStringLiteral("transferBar"));
    _bar->setTextVisible(false);
    _bar->setMaximumHeight(6);
    column->addWidget(_bar);
    _progress = plainLabel({}, this);
    _progress->setObjectName(QStringLiteral("transferProgress"));
    setTextStyle(_progress, ZorvDesign::current().text.bodySmall);
    column->addWidget(_progress);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    const auto make = [this, row](const char* name, const QString& label) {
        auto* b = new QPushButton(label, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setFlat(true);
        row->addWidget(b);
        return b;
    };
    _accept = make("acceptFile", zorv::tr(arabic, "Accept", "قبول"));
    _saveButton = make("saveFile", zorv::tr(arabic, "Save file", "حفظ الملف"));
    _copy = make("copyFile", zorv::tr(arabic, "Copy file to clipboard", "نسخ الملف إلى الحافظة"));
    _copy->setIcon(toolIcon(ToolGlyph::copy, ZorvDesign::current().scheme.primary, 16));
    // The label depends on the row's state and is set in update().
    _cancel = make("cancelFile", {});
    row->addStretch(1);
    column->addLayout(row);
    // Each button reads the row when pressed: the card is updated in place.
    connect(_accept, &QPushButton::clicked, this, [this] {
        if (_actions && _actions->accept) {
            _actions->accept(_row);
        }
    });
    connect(_saveButton, &QPushButton::clicked, this, [this] {
        if (_actions && _actions->save) {
            _actions->save(_row.id);
        }
    });
    connect(_copy, &QPushButton::clicked, this, [this] {
        if (_actions && _actions->copyToClipboard && _row.savedPath) {
            _actions->copyToClipboard(*_row.savedPath);
        }
    });
    connect(_cancel, &QPushButton::clicked, this, [this] {
        // The QPointer turns null when the session is destroyed; a press then does nothing.
        if (_session) {
            _session->cancelFile(_row.id);
        }
    });
}

void TransferCard::update(const SessionModel::TransferRow& row) {
    _row = row;
    const bool a = _arabic;
    const AppLocalizations& texts = l10nFor(a);
    _name->setFullText(plain(row.name));
    _facts->setText(fileSize(row.size, texts) + QStringLiteral(" · ") +
                    localizedState(row.state, a));
    _saved->setVisible(row.savedPath.has_value());
    if (row.savedPath) {
        _saved->setFullText(zorv::tr(a, "Saved to ", "تم الحفظ في ") + plain(*row.savedPath));
    }
    const bool moving = row.state == "sending" || row.state == "receiving";
    const bool saving = row.state == "saving";
    _bar->setVisible(moving || saving);
    if (saving) {
        // A range of 0 to 0 makes QProgressBar show a busy indicator instead of a share.
        _bar->setRange(0, 0);
    } else if (moving) {
        // Puts the range back after a busy bar. The share is scaled to 1000 steps because the bar
        // takes an int, which a large byte count would not fit: 1.5 MB of 3 MB gives 500. An empty
        // file stays at 0 instead of dividing by zero, and the clamp holds a count beyond the size
        // at 1000.
        _bar->setRange(0, 1000);
        const double fraction =
            row.size > 0 ? std::clamp(double(row.bytesDone) / double(row.size), 0.0, 1.0) : 0.0;
        _bar->setValue(int(std::lround(fraction * 1000)));
    }
    _progress->setVisible(moving);
    if (moving) {
        _progress->setText(fileProgress(row, a));
    }
    // An offer from the peer shows Accept and Decline; one made by this side shows only Cancel.
    const bool offered = row.state == "offered";
    _accept->setVisible(row.incoming && offered);
    _saveButton->setVisible(row.state == "ready to save");
    _copy->setVisible(_session && _session->supportsFileClipboard() && row.state == "saved" &&
                      row.savedPath.has_value());
    // Once the file is being saved or is ready to save, the button goes away. Decline and Cancel
    // are two labels for the same cancelFile call.
    const bool cancellable = offered || moving || row.state == "awaiting verification";
    _cancel->setVisible(cancellable);
    _cancel->setText(row.incoming && offered ? zorv::tr(a, "Decline", "رفض")
                                             : zorv::tr(a, "Cancel", "إلغاء"));
}

// ---- FileOfferBody ----

FileOfferBody::FileOfferBody(SessionModel* session, bool arabic, bool onStage,
                             std::function<void(SessionModel::TransferRow)> accept,
                             QWidget* parent)
    : QWidget(parent), _session(session), _arabic(arabic), _onAccept(std::move(accept)) {
    setObjectName(QStringLiteral("fileOffer"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    _title = plainLabel({}, this);
    _title->setObjectName(QStringLiteral("fileOfferTitle"));
    _title->setWordWrap(true);
    QFont bold = _title->font();
    bold.setWeight(QFont::DemiBold);
    _title->setFont(bold);
    column->addWidget(_title);
    _file = new ElidedLabel(2, this);
    _file->setObjectName(QStringLiteral("fileOfferFile"));
    column->addWidget(_file);
    QLabel* caution = plainLabel(
        zorv::tr(arabic, "Only accept files you are expecting.", "لا تقبل إلا الملفات التي تتوقعها."),
        this);
    caution->setObjectName(QStringLiteral("fileOfferCaution"));
    caution->setWordWrap(true);
    column->addWidget(caution);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 4, 0, 0);
    row->setSpacing(8);
    row->addStretch(1);
    _decline = new QPushButton(zorv::tr(arabic, "Decline", "رفض"), this);
    _decline->setObjectName(QStringLiteral("declineOffer"));
    _accept = new QPushButton(zorv::tr(arabic, "Accept", "قبول"), this);
    _accept->setObjectName(QStringLiteral("acceptOffer"));
    markGrants(_accept);
    _accept->setProperty("filled", true);
    row->addWidget(_decline);
    row->addWidget(_accept);
    column->addLayout(row);
    if (onStage) {
        // The casts give the braced list a single element type, without which it could not be
        // deduced: _file is an ElidedLabel, the other two are plain labels.
        for (QLabel* label : {static_cast<QLabel*>(_title), static_cast<QLabel*>(_file), caution}) {
            label->setStyleSheet(QString::fromLatin1(kStageText));
        }
    }
    // Live region: a screen reader hears the offer when the card appears.
    setAccessibleName(_title->text());
    connect(_decline, &QPushButton::clicked, this, [this] {
        if (_session) {
            _session->cancelFile(_row.id);
        }
    });
    connect(_accept, &QPushButton::clicked, this, [this] {
        // The callback takes the row by value, so a later update() of the card leaves the accepted
        // row as it was.
        if (_onAccept) {
            _onAccept(_row);
        }
    });
}

void FileOfferBody::update(const SessionModel::TransferRow& row) {
    _row = row;
    const bool a = _arabic;
    const QString peer =
        peerLabel(_session ? _session->peerName() : std::nullopt,
                  zorv::tr(a, "the other person", "الطرف الآخر"));
    _title->setText(zorv::tr(a, "%1 wants to send you a file", "يريد %1 إرسال ملف إليك").arg(peer));
    _file->setFullText(plain(row.name) + QStringLiteral(" · ") + fileSize(row.size, l10nFor(a)));
    // The accessible texts follow each update; the description takes the full text, as the visible
    // one may be cut.
    setAccessibleName(_title->text());
    setAccessibleDescription(_file->fullText());
}

void FileOfferBody::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first time the card shows, Decline takes the keyboard focus: a stray Return never
    // accepts a file nobody looked at.
    if (!_focused) {
        // Never cleared, so hiding the card and showing it again does not pull the focus away from
        // where the user has moved it.
        _focused = true;
        _decline->setFocus(Qt::OtherFocusReason);
    }
}

// ---- actions ----

std::vector<SessionModel::TransferRow> offeredFiles(const SessionModel& session) {
    std::vector<SessionModel::TransferRow> out;
    for (auto& row : session.transfers()) {
        // An outgoing offer waits for the other side's answer, so it is left out.
        if (row.incoming && row.state == "offered") {
            out.push_back(std::move(row));
        }
    }
    return out;
}

namespace {

constexpr const char* kFinishDownload = "Finish a download first.";

// Reads the session's rows anew, since the caller's copy may be old by now. A row that has gone
// counts as no longer offered.
bool stillOffered(const SessionModel& session, const std::string& id) {
    for (const auto& row : session.transfers()) {
        if (row.id == id) {
            return row.incoming && row.state == "offered";
        }
    }
    return false;
}

}  // namespace

// The arguments are values because the coroutine outlives the call that starts it; a reference
// could dangle after the first suspension. An offer that was withdrawn before the start ends
// quietly, without an error.
QCoro::Task<void> acceptOffer(QPointer<QWidget> context, QPointer<SessionModel> session,
                              SessionModel::TransferRow row) {
    if (!session || !stillOffered(*session, row.id)) {
        co_return;
    }
    // The session takes at most two files at once and silently drops a third sink: say so
    // before the user chooses a place and a part file is made there.
    if (session->receivingFiles() >= SessionModel::kMaxReceivingFiles) {
        throw std::runtime_error(kFinishDownload);
    }
    std::shared_ptr<DiskIncoming> sink = co_await chooseIncoming(context, row.name, row.size);
    if (!sink) {
        co_return;
    }
    // The session may have been destroyed while the dialog was open. It can no longer take over
    // the sink, so the sink is discarded here.
    if (!session) {
        co_await sink->discard();
        co_return;
    }
    co_await session->acceptFile(row.id, sink);
    // Refused after all (another download started meanwhile): the session discarded the sink
    // with its part file; the offer still waits.
    if (session && stillOffered(*session, row.id)) {
        throw std::runtime_error(kFinishDownload);
    }
}

QCoro::Task<bool> offerPickedFile(QPointer<QWidget> context, QPointer<SessionModel> session) {
    const std::optional<QString> path = co_await chooseOpenFile(context);
    // A session that went away during the dialog also counts as nothing offered.
    if (!path || !session) {
        co_return false;
    }
    // The session's own limit check says how large a file may be; only readability here.
    std::optional<OutgoingFile> file =
        sourceClipboardFile(QFileInfo(*path).absoluteFilePath().toStdString(),
                            std::numeric_limits<std::int64_t>::max(), false);
    if (!file) {
        throw std::runtime_error("This file could not be read.");
    }
    // The file is moved into the session and must not be used afterwards.
    session->offerFile(std::move(*file));
    co_return true;
}

}  // namespace zorv
