// The two screens around a session: the viewer's waiting screen (the support code to hand out as
// a QR image, a grouped code and a link; the security code to read out; or what the session
// waits for) and the end summary on both sides (what happened, how long, files to save, the
// note, Done and Report a problem). They keep no state of their own and follow every change.
#include "app/session_edges.h"

#include <algorithm>

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/clock.h"
#include "app/l10n/text_pair.h"
#include "app/qr_connect.h"
#include "app/session_host.h"
#include "app/session_model.h"
#include "app/session_safety_view.h"
#include "app/session_status.h"
#include "app/session_view.h"
#include "app/widgets.h"

namespace zorv {

// ---- texts ----

QString expiryLabel(std::optional<std::int64_t> codeExpires, std::int64_t nowMs, bool arabic) {
    // No known expiry gives an empty string, so the label shows nothing instead of a wrong time.
    if (!codeExpires) {
        return {};
    }
    // The deadline moment itself still counts as running: with 0 ms left the label reads 0:00, and
    // "Expired" starts one millisecond later.
    const std::int64_t left = *codeExpires - nowMs;
    if (left < 0) {
        return zorv::tr(arabic, "Expired", "انتهت الصلاحية");
    }
    // Whole seconds, rounded down, then split into minutes and two-digit seconds: 61,500 ms left
    // gives 61 and so 1:01. Minutes are not folded into hours, so 3,600,000 ms reads 60:00.
    const std::int64_t seconds = left / 1000;
    // Latin digits in both languages, as every code and time on this screen.
    const QString time = QStringLiteral("%1:%2")
                             .arg(seconds / 60)
                             .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return zorv::tr(arabic, "Expires in %1", "تنتهي الصلاحية خلال %1").arg(time);
}

// Empty for a session that never connected, which lets the end page hide its duration line. A
// session without an end time is measured up to nowMs, so the result grows until endedAt is set.
std::optional<QString> durationLabel(std::optional<std::int64_t> connectedAt,
                                     std::optional<std::int64_t> endedAt, std::int64_t nowMs) {
    if (!connectedAt) {
        return std::nullopt;
    }
    // An end earlier than the connection would give a negative length, for example when the wall
    // clock was set back; connectedAt 5,000 and endedAt 4,000 give -1,000, which is raised to 0.
    return SessionElapsed::format(std::max<std::int64_t>(0, endedAt.value_or(nowMs) - *connectedAt));
}

// Picks the one form WaitingPage::refresh shows. The order of the tests matters: sharing needs a
// code that nobody has used yet, reading the security code needs both approval and that code, and
// everything else falls through to plain waiting.
WaitingForm waitingForm(const EdgeFacts& f) {
    // A support code serves one connection: once the session was connected it is spent, and
    // a reconnect never hands it out again.
    if (!f.code.empty() && !f.requesterName && !f.approved && !f.connectedAt) {
        return WaitingForm::share;
    }
    // Approval alone is not enough. Approved without a security code goes on to the waiting form,
    // where waitingText speaks of choosing a screen.
    if (f.approved && f.securityCode) {
        return WaitingForm::securityCode;
    }
    return WaitingForm::waiting;
}

namespace {

// The name to address the other side by. The requester's name wins over the peer name, and an
// empty string counts as no name, so callers put in their own neutral wording instead of leaving a
// gap in the sentence.
std::optional<std::string> peerOf(const EdgeFacts& f) {
    if (f.requesterName && !f.requesterName->empty()) {
        return f.requesterName;
    }
    if (f.peerName && !f.peerName->empty()) {
        return f.peerName;
    }
    return std::nullopt;
}

}  // namespace

// Tests approval before the requester's name, because both can be set at once and the later stage
// has to win. Someone who asked and was approved is described as choosing a screen, no longer as
// agreeing.
QString waitingText(const EdgeFacts& f, bool arabic) {
    const auto peer = peerOf(f);
    if (f.approved) {
        return zorv::tr(arabic, "Waiting for %1 to choose a screen.", "في انتظار أن يختار %1 شاشة.")
            .arg(peer ? isolated(*peer) : zorv::tr(arabic, "them", "الطرف الآخر"));
    }
    // Only the one who asked entered the code; the side that joined by a code waits for the
    // other person, whose name it may know but who entered nothing.
    if (f.requesterName && !f.requesterName->empty()) {
        return zorv::tr(arabic, "%1 entered the code. Waiting for them to agree.",
                        "أدخل %1 الرمز. في انتظار موافقته.")
            .arg(isolated(*f.requesterName));
    }
    return zorv::tr(arabic, "Waiting for the other person to approve.",
                    "في انتظار موافقة الطرف الآخر.");
}

// Comparing an empty optional with a string is simply false, so an unknown platform needs no test
// of its own: it passes both groups and gets the wording that fits any device, as does a platform
// name not listed here.
QString readCodeHint(const std::optional<std::string>& peerPlatform, bool arabic) {
    if (peerPlatform == "windows" || peerPlatform == "macos" || peerPlatform == "linux") {
        return zorv::tr(arabic, "They click It matches on their computer, then their screen "
                                "appears here.",
                        "ينقر على «الرمز مطابق» على حاسوبه، ثم تظهر شاشته هنا.");
    }
    if (peerPlatform == "android" || peerPlatform == "ios") {
        return zorv::tr(arabic, "They tap It matches on their phone, then their screen appears "
                                "here.",
                        "يضغط على «الرمز مطابق» على هاتفه، ثم تظهر شاشته هنا.");
    }
    return zorv::tr(arabic, "They choose It matches on their device, then their screen appears "
                            "here.",
                    "يختار «الرمز مطابق» على جهازه، ثم تظهر شاشته هنا.");
}

// Uses peerOf, so either known name will do here, unlike the "entered the code" sentence in
// waitingText, which accepts the requester's name only.
QString readCodeHeading(const EdgeFacts& f, bool arabic) {
    const auto peer = peerOf(f);
    return zorv::tr(arabic, "Read this code to %1", "اقرأ هذا الرمز على %1")
        .arg(peer ? isolated(*peer) : zorv::tr(arabic, "the other person", "الطرف الآخر"));
}

// The first match wins, so the order is part of the meaning. A failed verification comes before
// any status, since its warning must not be hidden behind an ordinary ending such as "Expired". An
// empty tone in the result makes EndSummaryPage use the muted icon colour.
EndSummaryText endSummaryText(const EdgeFacts& f, bool arabic) {
    const QString stopped = zorv::tr(arabic, "Screen sharing and remote control are stopped.",
                                     "توقفت مشاركة الشاشة والتحكم عن بُعد.");
    if (f.verificationFailed) {
        return {ZorvIcon::errorOutline, ZorvTone::danger,
                zorv::tr(arabic, "The session was stopped", "تم إيقاف الجلسة"),
                zorv::tr(arabic,
                         "The security codes did not match, so someone may have been between the "
                         "two devices. Do not try again. Contact your technician another way.",
                         "لم يتطابق رمزا الأمان، فربما كان أحدهم بين الجهازين. لا تحاول مرة "
                         "أخرى. تواصل مع الفني بطريقة أخرى.")};
    }
    if (f.status == "Denied") {
        return {ZorvIcon::close, std::nullopt,
                zorv::tr(arabic, "The request was declined", "تم رفض الطلب"),
                zorv::tr(arabic, "Nothing was shared.", "لم تتم مشاركة أي شيء.")};
    }
    // One status covers two endings, told apart by connectedAt: set, the session ran into its time
    // limit; unset, the code ran out before anyone connected. This narrower test has to stay above
    // the plain "Expired" one, which would otherwise catch both.
    if (f.status == "Expired" && f.connectedAt) {
        return {ZorvIcon::history, std::nullopt,
                zorv::tr(arabic, "This session reached its time limit", "بلغت هذه الجلسة حدها الزمني"),
                zorv::tr(arabic, "Sessions last up to 8 hours. Start a new one to carry on.",
                         "تستمر الجلسات حتى 8 ساعات. ابدأ جلسة جديدة للمتابعة.")};
    }
    if (f.status == "Expired") {
        return {ZorvIcon::history, std::nullopt,
                zorv::tr(arabic, "The code expired", "انتهت صلاحية الرمز"),
                zorv::tr(arabic, "Start again to get a new code.", "ابدأ من جديد للحصول على رمز جديد.")};
    }
    if (f.status == "Interrupted") {
        return {ZorvIcon::cloudOff, std::nullopt,
                zorv::tr(arabic, "The connection was lost", "انقطع الاتصال"), stopped};
    }
    // Every status not named above ends here too, so a new status that should not look like a
    // success needs its own branch before this line.
    return {ZorvIcon::checkCircle, ZorvTone::success,
            zorv::tr(arabic, "Session closed", "تم إغلاق الجلسة"), stopped};
}

namespace {

// Makes an empty, wrapping label; the pages fill in the text in their refresh. Pass a null name
// for a label that needs no object name.
QLabel* centredText(QWidget* parent, const char* name, bool large = false) {
    QLabel* label = plainLabel({}, parent);
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    if (name) {
        label->setObjectName(QString::fromLatin1(name));
    }
    if (large) {
        setTextStyle(label, ZorvDesign::current().text.headlineSmall);
    }
    return label;
}

// ---- the viewer's waiting screen ----

class WaitingPage : public QWidget {
public:
    // Builds all three forms once and leaves their texts empty. refresh then shows one form and
    // writes its texts, so a change of language or session facts needs no new widgets. screens
    // must not be null here; later uses go through the guarded pointer and cope with its loss.
    explicit WaitingPage(HostScreens* screens) : _screens(screens) {
        setObjectName(QStringLiteral("viewerWaitingScreen"));
        auto* body = new QWidget;
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);

        // The share form.
        auto* shareBody = new QWidget;
        auto* s = new QVBoxLayout(shareBody);
        s->setContentsMargins(0, 0, 0, 0);
        s->setSpacing(12);
        _share = new Pane(shareBody, 20);
        _share->setObjectName(QStringLiteral("shareForm"));
        _shareHeading = centredText(shareBody, "shareHeading", true);
        _shareIntro = centredText(shareBody, nullptr);
        // Starts with no content; the first refresh in the share form supplies the link.
        _qr = new SupportQrCode({}, {}, 188, shareBody);
        _qr->setObjectName(QStringLiteral("supportQr"));
        _code = new CodeDisplay({}, {}, false, shareBody);
        _code->setObjectName(QStringLiteral("supportCode"));
        _expiry = centredText(shareBody, "codeExpiry");
        setTextStyle(_expiry, ZorvDesign::current().text.bodySmall);
        _copyCode = new QPushButton(shareBody);
        _copyCode->setObjectName(QStringLiteral("copySupportCode"));
        _copyCode->setProperty("zorvButton", QStringLiteral("tonal"));
        _copyCode->setIcon(zorvIcon(ZorvIcon::copy, palette().color(QPalette::ButtonText), 18));
        _copyLink = new QPushButton(shareBody);
        _copyLink->setObjectName(QStringLiteral("copySupportLink"));
        _copyLink->setProperty("zorvButton", QStringLiteral("outlined"));
        auto* waitingRow = new QHBoxLayout;
        waitingRow->addStretch(1);
        waitingRow->addWidget(new Spinner(18, shareBody));
        _shareWaiting = plainLabel({}, shareBody);
        waitingRow->addWidget(_shareWaiting);
        waitingRow->addStretch(1);
        s->addWidget(_shareHeading);
        s->addWidget(_shareIntro);
        s->addWidget(_qr, 0, Qt::AlignHCenter);
        s->addWidget(_code);
        s->addWidget(_expiry);
        s->addWidget(_copyCode);
        s->addWidget(_copyLink);
        s->addLayout(waitingRow);
        column->addWidget(_share);

        // The security-code form.
        auto* readBody = new QWidget;
        auto* r = new QVBoxLayout(readBody);
        r->setContentsMargins(0, 0, 0, 0);
        r->setSpacing(16);
        _read = new Pane(readBody, 20);
        _read->setObjectName(QStringLiteral("readCodeForm"));
        _readHeading = centredText(readBody, "readCodeHeading", true);
        _bigCode = new SecurityCodeBig(readBody);
        _readHint = centredText(readBody, "readCodeHint");
        r->addWidget(_readHeading);
        r->addWidget(_bigCode);
        r->addWidget(_readHint);
        column->addWidget(_read);

        // The waiting form.
        _wait = new QWidget;
        _wait->setObjectName(QStringLiteral("waitingForm"));
        auto* w = new QVBoxLayout(_wait);
        w->setSpacing(12);
        w->addWidget(new Spinner(44, _wait), 0, Qt::AlignHCenter);
        _waitText = centredText(_wait, "waitingText", true);
        _keepOpen = centredText(_wait, nullptr);
        w->addWidget(_waitText);
        w->addWidget(_keepOpen);
        column->addWidget(_wait);
        column->addStretch(1);
        centered(this, body, 560);
        // Kept because refresh changes its maximum width with the form.
        _body = body;

        // The facts are read at the press, not captured when the page is built, so the copy holds
        // the code of that moment. With no session or no code the clipboard is left alone and no
        // notice appears.
        connect(_copyCode, &QPushButton::clicked, this, [this] {
            const EdgeFacts f = facts();
            if (f.code.empty()) {
                return;
            }
            // Copies the code as the session holds it, without the grouping that formatCode adds
            // for display.
            QGuiApplication::clipboard()->setText(QString::fromStdString(f.code));
            notice(zorv::tr(arabic(), "Code copied.", "تم نسخ الرمز."));
        });
        connect(_copyLink, &QPushButton::clicked, this, [this] {
            const EdgeFacts f = facts();
            if (f.code.empty()) {
                return;
            }
            // Built the same way as the link in the QR image, so scanning and pasting lead to the
            // same address.
            QGuiApplication::clipboard()->setText(
                supportLink(QString::fromStdString(f.serverBase), QString::fromStdString(f.code))
                    .toString(QUrl::FullyEncoded));
            notice(zorv::tr(arabic(), "Link copied.", "تم نسخ الرابط."));
        });
        // The page follows the session through this signal. Having the page as context ends the
        // connection when the page is destroyed, so the lambda cannot run on a dead object.
        if (SessionViewState* st = screens->state()) {
            connect(st, &SessionViewState::rebuild, this, [this] { refresh(); });
        }
        // Has to come after every widget exists, because refresh touches all three forms.
        refresh();
    }

    // Brings the page in line with the session; it may be called at any time and as often as
    // needed. Without a session it leaves the page as it last was.
    void refresh() {
        SessionModel* m = _screens ? _screens->session() : nullptr;
        if (!m) {
            return;
        }
        const bool ar = arabic();
        // One snapshot serves the choice of form and its texts, so the two cannot disagree within
        // a refresh.
        const EdgeFacts f = m->edgeFacts();
        const WaitingForm form = waitingForm(f);
        _share->setVisible(form == WaitingForm::share);
        _read->setVisible(form == WaitingForm::securityCode);
        _wait->setVisible(form == WaitingForm::waiting);
        _body->setMaximumWidth(form == WaitingForm::waiting ? 460 : 560);
        if (form == WaitingForm::share) {
            _shareHeading->setText(zorv::tr(ar, "Share this code", "شارك هذا الرمز"));
            _shareIntro->setText(zorv::tr(
                ar, "They can scan the QR code, or open Zorv, choose Get help and enter the code.",
                "يمكنه مسح رمز QR، أو فتح Zorv واختيار «احصل على المساعدة» ثم إدخال الرمز."));
            const QString link =
                supportLink(QString::fromStdString(f.serverBase), QString::fromStdString(f.code))
                    .toString(QUrl::FullyEncoded);
            // The countdown runs this method every second while the link rarely changes, so the
            // image is set again only for a different link.
            if (_qr->text() != link) {
                _qr->setText(link);
            }
            _qr->setAccessibleName(zorv::tr(ar, "QR code to connect", "رمز QR للاتصال"));
            _code->setLabel(zorv::tr(ar, "Support code", "رمز الدعم"));
            _code->setCode(formatCode(QString::fromStdString(f.code)));
            _expiry->setText(expiryLabel(f.codeExpires, Clock::current().wallNowMs(), ar));
            _copyCode->setText(zorv::tr(ar, "Copy code", "نسخ الرمز"));
            _copyLink->setText(zorv::tr(ar, "Copy link", "نسخ الرابط"));
            _shareWaiting->setText(zorv::tr(ar, "Waiting for them to enter it…", "في انتظار إدخاله…"));
            // The expiry counts down while the code waits to be used.
            if (!_tick && f.codeExpires) {
                // Each tick is a single shot that arms the next through refresh. The test for an
                // empty _tick keeps refreshes caused by the session from starting a second chain
                // beside the first.
                _tick = Clock::current().startTimer(1'000, [this] {
                    WaitingPage* self = this;  // the closure goes with the timer
                    // Must come before refresh: while _tick is still set, refresh would start no
                    // new timer and the countdown would stop after one second.
                    self->_tick.reset();
                    self->refresh();
                });
            }
        } else {
            // Leaving the share form drops the pending tick, since neither of the other forms
            // shows a running time.
            _tick.reset();
        }
        if (form == WaitingForm::securityCode) {
            _readHeading->setText(readCodeHeading(f, ar));
            // The dereference relies on waitingForm, which returns this form only when the
            // security code is present.
            _bigCode->setCode(QString::fromStdString(*f.securityCode),
                              zorv::tr(ar, "Security code", "رمز الأمان"));
            _readHint->setText(readCodeHint(m->peerPlatform(), ar));
        }
        if (form == WaitingForm::waiting) {
            _waitText->setText(waitingText(f, ar));
            _keepOpen->setText(zorv::tr(ar, "Keep this window open.", "أبقِ هذه النافذة مفتوحة."));
        }
    }

private:
    bool arabic() const { return _screens && _screens->arabic(); }
    // Falls back to empty facts when the session is gone, which the copy buttons see as an empty
    // code and ignore.
    EdgeFacts facts() const {
        SessionModel* m = _screens ? _screens->session() : nullptr;
        return m ? m->edgeFacts() : EdgeFacts{};
    }
    void notice(const QString& text) {
        if (SessionViewState* st = _screens ? _screens->state() : nullptr) {
            st->notice(text);
        }
    }

    // Turns null when the host screens are destroyed, hence the test before each use outside the
    // constructor.
    QPointer<HostScreens> _screens;
    QWidget* _body;
    Pane *_share, *_read;
    QWidget* _wait;
    QLabel *_shareHeading, *_shareIntro, *_expiry, *_shareWaiting;
    SupportQrCode* _qr;
    CodeDisplay* _code;
    QPushButton *_copyCode, *_copyLink;
    QLabel *_readHeading, *_readHint;
    SecurityCodeBig* _bigCode;
    QLabel *_waitText, *_keepOpen;
    // Set only while a countdown tick is pending; owned here, so it goes away with the page.
    std::unique_ptr<ClockTimer> _tick;
};

// ---- the end summary ----

class EndSummaryPage : public QWidget {
public:
    // Lays out the page from top to bottom once, then lets refresh fill it. As on the waiting
    // page, screens must not be null at this point.
    explicit EndSummaryPage(HostScreens* screens) : _screens(screens) {
        setObjectName(QStringLiteral("endSummaryScreen"));
        auto* body = new QWidget;
        _column = new QVBoxLayout(body);
        _column->setSpacing(12);
        // The icon asks for its colour through this callback, so refresh can change the tone by
        // assigning _iconColor without making a new icon.
        _icon = new IconView(ZorvIcon::checkCircle, 56, [this] { return _iconColor; }, body);
        _column->addWidget(_icon, 0, Qt::AlignHCenter);
        _heading = centredText(body, "endHeading", true);
        _sentence = centredText(body, "endSentence");
        _duration = centredText(body, "endDuration");
        setTextStyle(_duration, ZorvDesign::current().text.bodySmall);
        _column->addWidget(_heading);
        _column->addWidget(_sentence);
        _column->addWidget(_duration);
        // This layout and the note's start out empty and hold their places above Done, so file
        // buttons and a note added later still appear in the right order.
        _files = new QVBoxLayout;
        _files->setSpacing(8);
        _column->addLayout(_files);
        _noteSlot = new QVBoxLayout;
        _column->addLayout(_noteSlot);
        _done = new QPushButton(body);
        _done->setObjectName(QStringLiteral("endDone"));
        _done->setProperty("zorvButton", QStringLiteral("filled"));
        _column->addWidget(_done);
        _report = new QPushButton(body);
        _report->setObjectName(QStringLiteral("endReport"));
        _report->setProperty("zorvButton", QStringLiteral("text"));
        _column->addWidget(_report, 0, Qt::AlignHCenter);
        _column->addStretch(1);
        centered(this, body, 480);

        connect(_done, &QPushButton::clicked, this, [this] {
            SessionViewState* st = _screens ? _screens->state() : nullptr;
            // A second press while the close runs starts nothing.
            if (st && !st->ending) {
                st->run([st] { return st->endOrClose(); }, "done");
            }
        });
        connect(_report, &QPushButton::clicked, this, [this] {
            if (SessionViewState* st = _screens ? _screens->state() : nullptr) {
                st->run([st] { return st->openReport(); }, "report a problem");
            }
        });
        if (SessionViewState* st = screens->state()) {
            connect(st, &SessionViewState::rebuild, this, [this] { refresh(); });
        }
        refresh();
    }

    // Rewrites the whole summary from the current facts. It needs both the session and the view
    // state, and does nothing if either is gone.
    void refresh() {
        SessionModel* m = _screens ? _screens->session() : nullptr;
        SessionViewState* st = _screens ? _screens->state() : nullptr;
        if (!m || !st) {
            return;
        }
        const bool ar = _screens->arabic();
        const EdgeFacts f = m->edgeFacts();
        const EndSummaryText t = endSummaryText(f, ar);
        // The muted tone is the theme's variant colour for text on surfaces.
        _iconColor = t.tone ? ZorvColors::of(this).tone(*t.tone).foreground
                            : ZorvDesign::current().scheme.onSurfaceVariant;
        // Set after _iconColor, so the icon's colour callback already returns the tone that
        // belongs to the new icon.
        _icon->setIcon(t.icon);
        _heading->setText(t.heading);
        _sentence->setText(t.sentence);
        const auto duration = durationLabel(f.connectedAt, f.endedAt, Clock::current().wallNowMs());
        _duration->setVisible(duration.has_value());
        if (duration) {
            _duration->setText(zorv::tr(ar, "Duration", "المدة") + QStringLiteral(": ") + *duration);
        }
        refreshFiles(f, ar);
        // The note is made once, for a connected session that may take one.
        const bool note = m->canAddNote() && f.connectedAt.has_value();
        // Later refreshes find _note set and reuse the field, so it is not replaced while someone
        // is typing in it.
        if (note && !_note) {
            _note = new SessionNoteField(m, ar, this);
            _noteSlot->addWidget(_note);
        }
        // When a note is no longer allowed the field is hidden, not deleted, and the same field
        // comes back if that changes.
        if (_note) {
            _note->setVisible(note);
        }
        // While a finished recording waits, its banner offers save or discard instead.
        _done->setVisible(!m->recordingWaiting());
        _done->setText(zorv::tr(ar, "Done", "تم"));
        // Shows the same rule as the press handler, but only as of the last refresh; the handler's
        // own test covers a press that comes before the button is disabled.
        _done->setEnabled(!st->ending);
        _report->setText(zorv::tr(ar, "Report a problem", "الإبلاغ عن مشكلة"));
    }

private:
    // Rebuilds the save buttons only when the list of files has changed. Other refreshes leave
    // them in place, so a button does not vanish under the pointer or lose the keyboard focus.
    void refreshFiles(const EdgeFacts& f, bool ar) {
        std::vector<std::string> ids;
        for (const SavableFile& file : f.readyToSave) {
            // The key joins id and name, for example "7", a line break and "a.txt", so a new name
            // under the same id also rebuilds the buttons, as does a new order.
            ids.push_back(file.id + '\n' + file.name);
        }
        if (ids == _fileKeys) {
            return;
        }
        _fileKeys = ids;
        // takeAt hands the item over without deleting anything, so both the button and its layout
        // item are freed here. The widget goes first because it is reached through the item.
        while (QLayoutItem* item = _files->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const SavableFile& file : f.readyToSave) {
            auto* button = new QPushButton;
            button->setObjectName(QStringLiteral("saveFile"));
            button->setProperty("zorvButton", QStringLiteral("outlined"));
            button->setIcon(zorvIcon(ZorvIcon::download, palette().color(QPalette::ButtonText), 18));
            const QString label = zorv::tr(ar, "Save file", "حفظ الملف") + QStringLiteral(": ") +
                                  isolated(file.name);
            // Cut to 400 pixels so that a long name cannot stretch the page; the tooltip carries
            // the full name.
            button->setText(button->fontMetrics().elidedText(label, Qt::ElideRight, 400));
            button->setToolTip(QString::fromStdString(file.name));
            // Copied because file refers into the facts of this one refresh, which are gone by the
            // time the button is pressed.
            const std::string id = file.id;
            connect(button, &QPushButton::clicked, this, [this, id] {
                SessionViewState* st = _screens ? _screens->state() : nullptr;
                // A guarded pointer is carried into the task, which tests it again when it runs;
                // if the session has gone by then, the task ends without saving.
                QPointer<SessionModel> m = _screens ? _screens->session() : nullptr;
                if (!st || !m) {
                    return;
                }
                st->run([st, m, id] {
                    return st->act([m, id]() -> QCoro::Task<void> {
                        if (m) {
                            co_await m->saveFile(id);
                        }
                    });
                }, "save file");
            });
            // Adding the button to the layout also gives it its parent, as it was created without
            // one.
            _files->addWidget(button);
        }
    }

    QPointer<HostScreens> _screens;
    QVBoxLayout* _column;
    IconView* _icon;
    QColor _iconColor;
    QLabel *_heading, *_sentence, *_duration;
    QVBoxLayout* _files;
    // Keys of the files the present buttons stand for, in order. Must change together with the
    // buttons, or refreshFiles would skip a rebuild that is needed.
    std::vector<std::string> _fileKeys;
    QVBoxLayout* _noteSlot;
    QPointer<SessionNoteField> _note;
    QPushButton *_done, *_report;
};

}  // namespace

// The page is returned without a parent, so the caller has to place it in a widget or delete it.
QWidget* makeViewerWaitingPage(HostScreens* screens) {
    return new WaitingPage(screens);
}

QWidget* makeEndSummaryPage(HostScreens* screens) {
    return new EndSummaryPage(screens);
}

}  // namespace zorv
