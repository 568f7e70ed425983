// The consent screen: a customer who typed a support code decides whether the helper may see
// the screen. It declines by itself 60 seconds after it was first shown, unless "Allow" was
// sent: a late approval from the server must not turn into a decline. The minute runs on the
// clock from that first show, whatever the window does meanwhile (minimised, hidden, restored).
#include "app/session_host.h"
#include "app/grant_guard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/clock.h"
#include "app/l10n/text_pair.h"
#include "app/session_approval.h"
#include "app/session_model.h"
#include "app/session_view.h"
#include "app/widgets.h"

namespace zorv {

namespace {

// Feeds both the deadline set in showEvent() and the first number shown on Decline, so the two
// agree if it is changed.
constexpr int kConsentSeconds = 60;

// Two things drive the page. The model's facts are read afresh by refresh() on each rebuild
// signal, and the countdown is started by the first showEvent() and then kept going by arm() and
// tick(), which call one another. The buttons and the expired countdown send their decision
// through answer(). The deadline is stored as a point in time and the seconds are worked out from
// it, so _secondsLeft is for display alone and decides nothing.
class ConsentPage : public QWidget {
public:
    explicit ConsentPage(HostScreens* screens) : _screens(screens) {
        setObjectName(QStringLiteral("hostConsent"));
        auto* body = new QWidget;
        auto* c = new QVBoxLayout(body);
        c->setSpacing(12);
        auto* icon = new IconView(ZorvIcon::supportAgent, 48,
                                  [this] { return palette().color(QPalette::Highlight); }, body);
        c->addWidget(icon, 0, Qt::AlignHCenter);
        _heading = plainLabel({}, body);
        _heading->setObjectName(QStringLiteral("consentHeading"));
        _heading->setAlignment(Qt::AlignHCenter);
        _heading->setWordWrap(true);
        setTextStyle(_heading, ZorvDesign::current().text.headlineSmall);
        c->addWidget(_heading);
        _verified = new StatusPill({}, true, ZorvTone::success, body);
        _verified->setObjectName(QStringLiteral("consentVerified"));
        c->addWidget(_verified, 0, Qt::AlignHCenter);
        _identity = plainLabel({}, body);
        _identity->setObjectName(QStringLiteral("helperIdentity"));
        _identity->setAlignment(Qt::AlignHCenter);
        setLabelRole(_identity, QStringLiteral("muted"));
        c->addWidget(_identity);
        for (int i = 0; i < 3; ++i) {
            _points[i] = plainLabel({}, body);
            _points[i]->setWordWrap(true);
            c->addWidget(_points[i]);
        }
        _signal = new SignalNotice(body);
        c->addWidget(_signal);
        _warning = new InlineNotice({}, false, ZorvTone::info, nullptr, body);
        c->addWidget(_warning);
        auto* buttons = new QHBoxLayout;
        _decline = new QPushButton(body);
        _decline->setObjectName(QStringLiteral("consentDecline"));
        _decline->setProperty("zorvButton", QStringLiteral("outlined"));
        _allow = new QPushButton(body);
        _allow->setObjectName(QStringLiteral("consentAllow"));
        markGrants(_allow);
        buttons->addWidget(_decline, 1);
        buttons->addWidget(_allow, 1);
        c->addLayout(buttons);
        _report = new QPushButton(body);
        _report->setObjectName(QStringLiteral("consentReport"));
        _report->setProperty("zorvButton", QStringLiteral("text"));
        c->addWidget(_report, 0, Qt::AlignHCenter);
        _card = new Pane(body, 20);
        _card->setObjectName(QStringLiteral("consentCard"));
        centered(this, _card);

        connect(_decline, &QPushButton::clicked, this, [this] { answer(false); });
        connect(_report, &QPushButton::clicked, this, [this] {
            if (SessionViewState* st = _screens ? _screens->state() : nullptr) {
                st->run([st] { return st->openReport(); }, "report a problem");
            }
        });
        connect(_allow, &QPushButton::clicked, this, [this] {
            // Allow stops the countdown for good; only "Decline" stays.
            _allowed = true;
            // The flag is already up when the answer goes out, so a rebuild during
            // respondConsent() draws Decline without its number and Allow disabled, and a tick
            // would return without declining.
            _timer.reset();
            answer(true);
            refresh();
        });
        if (SessionViewState* st = screens->state()) {
            connect(st, &SessionViewState::rebuild, this, &ConsentPage::refresh);
        }
        // Fills the labels, which were created empty. It can run before the countdown has begun,
        // and then draws "Decline (60)" because _secondsLeft starts at the full count.
        refresh();
    }

protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        // Qt sends a show event again when a hidden or minimised window comes back. Without this
        // flag each return would move the deadline another 60 seconds ahead.
        if (!_started) {
            _started = true;
            _deadlineMs = Clock::current().nowMs() + kConsentSeconds * 1'000;
            _secondsLeft = kConsentSeconds;
            arm();
            // Space acts on the focused button, so a key pressed before the text is read does not
            // land on Allow.
            _decline->setFocus();
            refresh();
        }
    }

private:
    // To the next whole second before the deadline on the app's clock, so a test's clock runs
    // the whole minute and a late tick never adds time.
    void arm() {
        const std::int64_t left = _deadlineMs - Clock::current().nowMs();
        // The wait runs to the next point where a whole number of seconds is left. With 60000 ms
        // left it is 59999 % 1000 + 1 = 1000; after a tick that came 600 ms late, with 58400 left,
        // it is 400. Subtracting one first keeps an exact multiple from giving 0, which would tick
        // at once without progress. A deadline already past gives 0, and that tick declines.
        const std::int64_t next = left > 0 ? (left - 1) % 1'000 + 1 : 0;
        _timer = Clock::current().startTimer(next, [this] { tick(); });
    }

    void tick() {
        _timer.reset();
        // A tick that arrives after a decision must neither answer again nor arm another timer.
        if (_allowed || _declined) {
            return;
        }
        const std::int64_t left = _deadlineMs - Clock::current().nowMs();
        if (left > 0) {
            // Rounds up, so 58400 ms shows as 59 and the last millisecond still shows as 1. The
            // label never reads 0 while time is left.
            _secondsLeft = int((left + 999) / 1'000);
            refresh();
            arm();
            return;
        }
        // Set before the answer goes out, so nothing that respondConsent() sets off can make a
        // later tick decline a second time.
        _declined = true;
        answer(false);
    }

    void answer(bool allow) {
        // With the screens or the session gone there is nobody to answer, and the call does
        // nothing.
        if (SessionModel* m = _screens ? _screens->session() : nullptr) {
            m->respondConsent(allow);
        }
    }

    void refresh() {
        SessionModel* m = _screens ? _screens->session() : nullptr;
        // Keeps the texts already on the page when the session is gone. Past this point _screens
        // is known to be set, since the session came from it.
        if (!m) {
            return;
        }
        const bool ar = _screens->arabic();
        const HostFacts f = m->hostFacts();
        // Without a name the heading names nobody rather than someone made up.
        const QString name = f.technicianName.empty() ? QString() : isolated(f.technicianName);
        // An empty name leaves a gap where %1 stood: a leading space in English, two spaces in a
        // row in Arabic. simplified() removes the first and folds the second into one.
        _heading->setText(
            zorv::tr(ar, "%1 wants to see your screen", "يريد %1 رؤية شاشتك").arg(name).simplified());
        _verified->setLabel(zorv::tr(ar, "Verified account", "حساب موثَّق"));
        QStringList where;
        // Either part may be missing. Only parts with text are joined, so the dot appears just
        // between two of them, and the line is hidden when both are empty.
        for (const std::string& part : {f.technicianWorkspace, f.technicianEmailDomain}) {
            if (!part.empty()) {
                where << isolated(part);
            }
        }
        _identity->setText(where.join(QStringLiteral(" · ")));
        _identity->setVisible(!where.isEmpty());
        _points[0]->setText(zorv::tr(ar, "They will see what is on your screen.",
                                     "سيرى ما يظهر على شاشتك."));
        _points[1]->setText(zorv::tr(ar, "They cannot control anything unless you allow it.",
                                     "لا يمكنه التحكم في أي شيء ما لم تسمح بذلك."));
        _points[2]->setText(zorv::tr(ar, "You can stop at any time.", "يمكنك الإيقاف في أي وقت."));
        _signal->setSignal(f.peerSignal, ar);
        _report->setText(zorv::tr(ar, "Report a problem", "الإبلاغ عن مشكلة"));
        _warning->setMessage(zorv::tr(ar,
                                      "Continue only if you asked for this help. If a stranger "
                                      "called you and asked for this code, decline.",
                                      "تابع فقط إذا كنت قد طلبت هذه المساعدة. إذا اتصل بك شخص "
                                      "غريب وطلب هذا الرمز، فارفض."));
        // Once Allow was pressed no countdown runs, so the number goes while the button itself
        // stays usable.
        _decline->setText(_allowed ? zorv::tr(ar, "Decline", "رفض")
                                   : zorv::tr(ar, "Decline (%1)", "رفض (%1)").arg(_secondsLeft));
        _allow->setText(zorv::tr(ar, "Allow", "السماح"));
        _allow->setEnabled(!_allowed);
    }

    // Turns null when the screens object is destroyed, which is why the click handlers, answer()
    // and refresh() test it before use.
    QPointer<HostScreens> _screens;
    Pane* _card;
    QLabel* _heading;
    StatusPill* _verified;
    QLabel* _identity;
    QLabel* _points[3];
    SignalNotice* _signal;
    InlineNotice* _warning;
    QPushButton* _report;
    QPushButton* _decline;
    QPushButton* _allow;
    // Holds one pending tick at a time: tick() drops the old timer and arm() puts the next in its
    // place. The page owns it, so it goes when the page does.
    std::unique_ptr<ClockTimer> _timer;
    int _secondsLeft = kConsentSeconds;
    // Meaningless until the first showEvent() sets it. arm() and tick() read it, and neither runs
    // before then.
    std::int64_t _deadlineMs = 0;
    bool _started = false;
    bool _declined = false;
    bool _allowed = false;
};

}  // namespace

QWidget* makeHostConsentPage(HostScreens* screens) {
    return new ConsentPage(screens);
}

}  // namespace zorv
