// The host's invitation card: the two codes to pass on, copied as a whole or as a join link,
// and, once someone asks to join, who it is and the answer (Approve waits three seconds for a
// requester whose account is not verified).
#include "app/session_host.h"
#include "app/grant_guard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "app/clock.h"
#include "app/l10n/text_pair.h"
#include "app/session_approval.h"
#include "app/session_model.h"
#include "app/session_view.h"
#include "app/widgets.h"

namespace zorv {

// The text carries the passcode next to the code, so whoever receives it has both. joinLink()
// leaves the passcode out.
QString invitationText(const std::string& code, const std::string& passcode,
                       const std::string& server) {
    return QStringLiteral("Zorv session: ") + QString::fromStdString(code) +
           QStringLiteral("\nPasscode: ") + QString::fromStdString(passcode) +
           QStringLiteral("\nServer: ") + QString::fromStdString(server);
}

QString joinLink(const std::string& server, const std::string& code) {
    const QUrl base(QString::fromStdString(server));
    // Only scheme, host and port of the base; the code goes through the query's own encoding,
    // so "&" or "#" in it adds no parameter.
    QUrl link;
    link.setScheme(base.scheme());
    link.setHost(base.host());
    // port() is -1 when the base names no port, and setPort(-1) leaves the link without one too.
    link.setPort(base.port());
    link.setPath(QStringLiteral("/"));
    QUrlQuery query;
    // QUrlQuery leaves "&", "=" and "#" as they are; encode them by hand so they stay data.
    QString value = QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(code)));
    // The value is already encoded here: a code of "A&B#1" arrives as "A%26B%231". A literal
    // percent sign has become "%25", so it cannot be taken for the start of an escape.
    query.addQueryItem(QStringLiteral("join"), value);
    // StrictMode takes the query as correctly encoded and does not try to repair it, so the
    // escapes made above reach the link unchanged.
    link.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return link.toString(QUrl::FullyEncoded);
}

namespace {

// Shows the codes at the top and, below them, a request section that appears only while somebody
// is asking. Everything shown comes from one HostFacts snapshot that refresh() takes whenever the
// screens change or the view is rebuilt. What the page keeps itself belongs to a single request,
// named by its serial: the seconds left before Approve and the mode chosen for an agent. refresh()
// resets both when the serial changes, and answer() sends the choice.
class InvitationPage : public QWidget {
public:
    explicit InvitationPage(HostScreens* screens) : _screens(screens) {
        setObjectName(QStringLiteral("hostInvitation"));
        auto* body = new QWidget;
        auto* c = new QVBoxLayout(body);
        c->setSpacing(12);
        auto* icon = new IconView(ZorvIcon::verifiedUser, 44,
                                  [this] { return palette().color(QPalette::Highlight); }, body);
        c->addWidget(icon, 0, Qt::AlignHCenter);
        _heading = centredLabel(body, "inviteHeading");
        setTextStyle(_heading, ZorvDesign::current().text.headlineSmall);
        _intro = centredLabel(body, nullptr);
        c->addWidget(_heading);
        c->addWidget(_intro);
        _code = new CodeDisplay({}, {}, false, body);
        _code->setObjectName(QStringLiteral("inviteCode"));
        _passcode = new CodeDisplay({}, {}, true, body);
        _passcode->setObjectName(QStringLiteral("invitePasscode"));
        c->addWidget(_code);
        c->addWidget(_passcode);
        _copyInvitation = new QPushButton(body);
        _copyInvitation->setObjectName(QStringLiteral("copyInvitation"));
        _copyInvitation->setProperty("zorvButton", QStringLiteral("outlined"));
        _copyLink = new QPushButton(body);
        _copyLink->setObjectName(QStringLiteral("copyJoinLink"));
        _copyLink->setProperty("zorvButton", QStringLiteral("outlined"));
        c->addWidget(_copyInvitation);
        c->addWidget(_copyLink);

        // Everything about a request lives in this one widget, so refresh() hides or shows it with
        // a single call.
        _request = new QWidget(body);
        auto* r = new QVBoxLayout(_request);
        r->setContentsMargins(0, 0, 0, 0);
        r->setSpacing(10);
        r->addWidget(new Divider(_request));
        _requestLine = centredLabel(_request, "requestLine");
        setTextStyle(_requestLine, ZorvDesign::current().text.titleMedium);
        r->addWidget(_requestLine);
        _identityPill = new StatusPill({}, false, {}, _request);
        _identityPill->setObjectName(QStringLiteral("requesterIdentity"));
        r->addWidget(_identityPill, 0, Qt::AlignHCenter);
        _where = centredLabel(_request, "requesterWhere");
        setLabelRole(_where, QStringLiteral("muted"));
        r->addWidget(_where);
        _unverified = new InlineNotice({}, false, ZorvTone::warning, nullptr, _request);
        _unverified->setObjectName(QStringLiteral("unverifiedNotice"));
        r->addWidget(_unverified);
        _signal = new SignalNotice(_request);
        r->addWidget(_signal);
        // An empty place that keeps the mode choice above the answer buttons. The choice is built
        // in refresh() for each agent request, long after the rest of the layout.
        _modeSlot = new QVBoxLayout;
        _modeSlot->setContentsMargins(0, 0, 0, 0);
        r->addLayout(_modeSlot);
        auto* answers = new QHBoxLayout;
        _decline = new QPushButton(_request);
        _decline->setObjectName(QStringLiteral("requestDecline"));
        _decline->setProperty("zorvButton", QStringLiteral("outlined"));
        _approve = new QPushButton(_request);
        _approve->setObjectName(QStringLiteral("requestApprove"));
        markGrants(_approve);
        answers->addWidget(_decline, 1);
        answers->addWidget(_approve, 1);
        r->addLayout(answers);
        _report = new QPushButton(_request);
        _report->setObjectName(QStringLiteral("requestReport"));
        _report->setProperty("zorvButton", QStringLiteral("text"));
        r->addWidget(_report, 0, Qt::AlignHCenter);
        c->addWidget(_request);

        auto* card = new Pane(body, 20);
        card->setObjectName(QStringLiteral("invitationCard"));
        centered(this, card);

        connect(_copyInvitation, &QPushButton::clicked, this, [this] {
            // Read at the click rather than kept from the last refresh, so the codes copied are
            // the session's current ones.
            const HostFacts f = facts();
            QGuiApplication::clipboard()->setText(invitationText(f.code, f.passcode, f.serverBase));
        });
        connect(_copyLink, &QPushButton::clicked, this, [this] {
            const HostFacts f = facts();
            // The button is disabled without a code, but that dates from the last refresh and the
            // code may have gone since. Returning here leaves the clipboard alone.
            if (f.code.empty()) {
                return;
            }
            QGuiApplication::clipboard()->setText(joinLink(f.serverBase, f.code));
            // The link lacks the passcode, so the guest cannot join with it alone; hence the
            // reminder.
            if (SessionViewState* st = _screens ? _screens->state() : nullptr) {
                st->notice(zorv::tr(_screens->arabic(), "Link copied. Share the passcode separately.",
                                    "تم نسخ الرابط. شارك رمز المرور على حدة."));
            }
        });
        connect(_decline, &QPushButton::clicked, this, [this] { answer(false); });
        connect(_approve, &QPushButton::clicked, this, [this] { answer(true); });
        connect(_report, &QPushButton::clicked, this, [this] {
            if (SessionViewState* st = _screens ? _screens->state() : nullptr) {
                st->run([st] { return st->openReport(); }, "report a problem");
            }
        });
        connect(screens, &HostScreens::changed, this, [this] { refresh(); });
        if (SessionViewState* st = screens->state()) {
            connect(st, &SessionViewState::rebuild, this, [this] { refresh(); });
        }
        refresh();
    }

private:
    static QLabel* centredLabel(QWidget* parent, const char* name) {
        QLabel* label = plainLabel({}, parent);
        label->setAlignment(Qt::AlignHCenter);
        label->setWordWrap(true);
        if (name) {
            label->setObjectName(QString::fromLatin1(name));
        }
        return label;
    }

    HostFacts facts() const {
        // Without a session this returns empty facts: no codes, no requester and no agent. Callers
        // need no null check of their own.
        SessionModel* m = _screens ? _screens->session() : nullptr;
        return m ? m->hostFacts() : HostFacts{};
    }

    void answer(bool allow) {
        if (!_screens) {
            return;
        }
        // A QPointer, because the action below may outlive the session. It then turns null and the
        // action ends without a call.
        QPointer<SessionModel> m = _screens->session();
        // An agent's approval carries what the host chose for this very request.
        const bool agent = facts().agent.has_value();
        // Mode and minutes are copied now, so a new request that resets the members cannot change
        // an answer already given.
        const std::string mode = agent ? _agentMode : "supervised";
        const int minutes = _agentMinutes;
        // The name "approve" is shared by both answers and is what refresh() asks about through
        // running(), so it must stay the same in both places.
        _screens->once("approve", [m, allow, agent, mode, minutes]() -> QCoro::Task<void> {
            if (m && agent) {
                co_await m->approve(allow, mode, minutes);
            } else if (m) {
                co_await m->approve(allow);
            }
        });
    }

    void refresh() {
        if (!_screens) {
            return;
        }
        const bool ar = _screens->arabic();
        // One snapshot serves the whole refresh, so the name, the verification and the serial all
        // belong to the same moment.
        const HostFacts f = facts();
        _heading->setText(zorv::tr(ar, "Invite someone you trust", "ادعُ شخصًا تثق به"));
        _intro->setText(zorv::tr(ar, "Send them both codes. Nothing is shared until you approve.",
                                 "أرسل إليه الرمزين. لا تتم مشاركة أي شيء حتى توافق."));
        _code->setLabel(zorv::tr(ar, "Session code", "رمز الجلسة"));
        _code->setCode(formatCode(QString::fromStdString(f.code)));
        _passcode->setLabel(zorv::tr(ar, "Passcode", "رمز المرور"));
        _passcode->setCode(QString::fromStdString(f.passcode));
        _copyInvitation->setText(zorv::tr(ar, "Copy invitation", "نسخ الدعوة"));
        _copyLink->setText(zorv::tr(ar, "Copy join link", "نسخ رابط الانضمام"));
        _copyLink->setEnabled(!f.code.empty());

        // The presence of the name, not its text, says that somebody is asking. An empty name is
        // still a request and is handled below.
        const bool asking = f.requesterName.has_value();
        _request->setVisible(asking);
        // Returning early protects the dereference of requesterName further down. _serial and a
        // running countdown are left as they are, so the same request coming back does not start
        // its wait again.
        if (!asking) {
            return;
        }
        // A new request, even under the same name, gets its own countdown.
        if (f.requestSerial != _serial) {
            _serial = f.requestSerial;
            // The wait is chosen once for each serial. A verified requester gets 0, and Approve is
            // free at once; anyone else gets 3. Refreshes with an unchanged serial skip this block
            // and leave the count alone.
            _left = f.requesterVerified ? 0 : 3;
            // A countdown left from the previous request must go first, or its next tick would
            // take a second off the new one.
            _timer.reset();
            if (_left > 0) {
                arm();
            }
            // Moves the focus away from Approve, so a key pressed for the last request does not
            // approve this one.
            _decline->setFocus();
            // A fresh choice too: supervised, 15, whatever the last request was given.
            _agentMode = "supervised";
            _agentMinutes = 15;
            // Deleting the widget takes it out of _modeSlot and sets the QPointer to null. With no
            // earlier choice this deletes null, which does nothing.
            delete _modeChoice;
            if (f.agent) {
                // The callback writes into the page's members, and answer() reads them from there.
                // The choice is a child of _request, so it does not outlive the page it captured.
                _modeChoice = new AgentModeChoice(
                    f.agent->requestedMode, ar,
                    [this](const std::string& mode, int minutes) {
                        _agentMode = mode;
                        _agentMinutes = minutes;
                    },
                    _request);
                _modeSlot->addWidget(_modeChoice);
            }
        }
        // Safe to dereference only because the check on asking has already returned when there is
        // no name.
        const std::string& name = *f.requesterName;
        const QString other = zorv::tr(ar, "The other person", "الطرف الآخر");
        // An agent is announced by agentLabel() from its own facts, not by the requester's name.
        if (f.agent) {
            _requestLine->setText(zorv::tr(ar, "%1 would like to connect.", "يرغب %1 في الاتصال.")
                                      .arg(agentLabel(*f.agent, ar)));
        } else {
            // A guest who gave no name still gets a whole sentence: "The other person would like
            // to connect."
            _requestLine->setText(zorv::tr(ar, "%1 would like to connect.", "يرغب %1 في الاتصال.")
                                      .arg(name.empty() ? other : isolated(name)));
        }
        _signal->setSignal(f.peerSignal, ar);
        _report->setText(zorv::tr(ar, "Report a problem", "الإبلاغ عن مشكلة"));
        _identityPill->setLabel(f.requesterVerified ? zorv::tr(ar, "Verified account", "حساب موثَّق")
                                                    : zorv::tr(ar, "Unverified guest", "ضيف غير موثَّق"));
        _identityPill->setTone(f.requesterVerified ? ZorvTone::success : ZorvTone::warning);
        QStringList where;
        for (const std::string& part : {f.requesterWorkspace, f.requesterEmailDomain}) {
            if (!part.empty()) {
                where << isolated(part);
            }
        }
        _where->setText(where.join(QStringLiteral(" · ")));
        // The text is set either way but shown only for a verified requester, so an unverified
        // guest is never presented with a workspace or a domain.
        _where->setVisible(f.requesterVerified && !where.isEmpty());
        _unverified->setVisible(!f.requesterVerified);
        _unverified->setMessage(zorv::tr(ar,
                                         "Anyone can type a name. Approve only if you recognize "
                                         "this person.",
                                         "يمكن لأي شخص كتابة أي اسم. وافق فقط إذا كنت تعرف هذا "
                                         "الشخص."));
        _decline->setText(zorv::tr(ar, "Decline", "رفض"));
        // While an answer is on its way both buttons are off, so a second click cannot send
        // another or contradict the first.
        const bool busy = _screens->running("approve");
        _decline->setEnabled(!busy);
        _approve->setText(_left > 0 ? zorv::tr(ar, "Approve (%1)", "الموافقة (%1)").arg(_left)
                                    : zorv::tr(ar, "Approve", "الموافقة"));
        // Both conditions must hold. The end of the countdown does not bring the button back
        // during a running answer, nor does a finished answer cut the countdown short.
        _approve->setEnabled(_left <= 0 && !busy);
    }

    QPointer<HostScreens> _screens;
    QLabel *_heading, *_intro, *_requestLine, *_where;
    CodeDisplay *_code, *_passcode;
    QPushButton *_copyInvitation, *_copyLink, *_decline, *_approve;
    QWidget* _request;
    StatusPill* _identityPill;
    InlineNotice* _unverified;
    SignalNotice* _signal;
    QVBoxLayout* _modeSlot;
    // Cleared by Qt when the widget is destroyed, whether by refresh() or together with its
    // parent, so the next delete never meets a stale pointer.
    QPointer<AgentModeChoice> _modeChoice;
    QPushButton* _report;
    // These two values count only for an agent's request; for a person answer() leaves them out of
    // the call.
    std::string _agentMode = "supervised";
    int _agentMinutes = 15;
    // One second at a time on the app's clock, so a test's clock runs the wait.
    void arm() {
        _timer = Clock::current().startTimer(1'000, [this] {
            _timer.reset();
            // From 3 the count goes to 2 and then 1, each time arming another second. At 0 nothing
            // is armed, and the refresh below enables Approve, three seconds after the request was
            // first seen. The refresh comes after the decrement so the label shows the new number.
            if (--_left > 0) {
                arm();
            }
            refresh();
        });
    }

    std::unique_ptr<ClockTimer> _timer;
    // No request seen yet. It has to differ from the first serial, or that request would be taken
    // for a known one and get no countdown; a serial of 0 therefore counts as new.
    int _serial = -1;
    int _left = 0;
};

}  // namespace

QWidget* makeHostInvitationPage(HostScreens* screens) {
    return new InvitationPage(screens);
}

}  // namespace zorv
