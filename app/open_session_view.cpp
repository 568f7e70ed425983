// The open session's screen is the session screen over the live session. The pages of the
// waiting, answering, sharing and ending steps carry their own status and answers under the
// session header; under the viewer's stage (and on any other page) one plain panel shows the
// status, the code to hand out, the security code, the host's answers (consent, approval, the
// confirmed code) and the end and close buttons, and it moves into whichever page the session
// screen shows.
#include "app/open_session_view.h"

#include <QBoxLayout>
#include <QPushButton>

#include "app/async.h"
#include "app/l10n/text_pair.h"
#include "app/remote_session.h"
#include "app/session_model.h"
#include "app/session_view.h"
#include "app/widgets.h"

namespace zorv {

namespace {

class SessionControls : public QWidget {
public:
    SessionControls(OpenSessionInputs inputs, SessionView* view)
        : QWidget(nullptr), _inputs(std::move(inputs)), _session(_inputs.session), _view(view) {
        setObjectName(QStringLiteral("openSessionControls"));
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(24, 24, 24, 24);
        outer->setSpacing(12);
        _status = plainLabel({}, this);
        _status->setObjectName(QStringLiteral("sessionStatus"));
        setTextStyle(_status, ZorvDesign::current().text.headlineSmall);
        _status->setWordWrap(true);
        outer->addWidget(_status);
        _handout = new CodeDisplay({}, {}, false, this);
        outer->addWidget(_handout);
        _security = new CodeDisplay({}, {}, true, this);
        outer->addWidget(_security);

        _answers = new QWidget(this);
        auto* answers = new QHBoxLayout(_answers);
        answers->setContentsMargins(0, 0, 0, 0);
        answers->setSpacing(8);
        _allow = new QPushButton(_answers);
        _decline = new QPushButton(_answers);
        _decline->setProperty("zorvButton", QStringLiteral("outlined"));
        _confirm = new QPushButton(_answers);
        answers->addWidget(_allow);
        answers->addWidget(_decline);
        answers->addWidget(_confirm);
        answers->addStretch(1);
        outer->addWidget(_answers);

        outer->addStretch(1);

        auto* bottom = new QHBoxLayout;
        _end = new QPushButton(this);
        _end->setProperty("zorvButton", QStringLiteral("destructive"));
        bottom->addWidget(_end);
        bottom->addStretch(1);
        outer->addLayout(bottom);

        connect(_allow, &QPushButton::clicked, this, [this] { answer(true); });
        connect(_decline, &QPushButton::clicked, this, [this] { answer(false); });
        connect(_confirm, &QPushButton::clicked, this, [this] {
            if (!_session)
                return;
            auto confirm = [](QPointer<RemoteSession> s) -> QCoro::Task<void> {
                try {
                    if (s)
                        co_await s->confirmSharePeer();
                } catch (const std::exception&) {
                    // The check is not finished yet; the button comes back with the next change.
                }
            };
            async::spawn(confirm(_session), "confirm security code");
        });
        connect(_end, &QPushButton::clicked, this, [this] {
            if (!_session)
                return;
            if (_session->terminal() || _session->ended) {
                if (_inputs.close)
                    _inputs.close();
            } else {
                async::spawn(_session->end(), "end session");
            }
        });
        if (_session)
            connect(_session, &RemoteSession::changed, this, &SessionControls::refresh);
        connect(view->state(), &SessionViewState::rebuild, this, &SessionControls::refresh);
        refresh();
    }

    void setArabic(bool arabic) {
        _inputs.arabic = arabic;
        refresh();
    }

private:
    bool arabic() const { return _inputs.arabic; }

    void answer(bool yes) {
        if (!_session)
            return;
        if (_session->consentPending) {
            _session->respondConsent(yes);
        } else if (_session->host && _session->status == "Approval requested") {
            async::spawn(_session->approve(yes), "approve session");
        }
    }

    void refresh() {
        if (!_session)
            return;
        const RemoteSession& s = *_session;
        const bool ar = arabic();
        _status->setText(s.statusText(ar));
        // The code the technician reads out, or the host's code and passcode.
        const bool showHandout = !s.host && s.code && !s.connected && !s.terminal();
        const bool hostCode = s.host && s.code && s.passcode && !s.connected && !s.terminal();
        if (showHandout) {
            _handout->setLabel(zorv::tr(ar, "Support code", "رمز الدعم"));
            _handout->setCode(formatCode(QString::fromStdString(*s.code)));
        } else if (hostCode) {
            _handout->setLabel(zorv::tr(ar, "Session code and passcode", "رمز الجلسة ورمز المرور"));
            _handout->setCode(formatCode(QString::fromStdString(*s.code)) + QStringLiteral("  ·  ") +
                              QString::fromStdString(*s.passcode));
        }
        _handout->setVisible(showHandout || hostCode);
        const auto code = s.securityCode();
        _security->setVisible(code.has_value() && !s.terminal());
        if (code) {
            _security->setLabel(zorv::tr(ar, "Security code", "رمز الأمان"));
            _security->setCode(formatCode(QString::fromStdString(*code)));
        }

        const bool consent = s.consentPending;
        const bool approval = s.host && s.status == "Approval requested";
        _allow->setText(consent ? zorv::tr(ar, "Allow", "السماح") : zorv::tr(ar, "Approve", "الموافقة"));
        _decline->setText(zorv::tr(ar, "Decline", "رفض"));
        _allow->setVisible(consent || approval);
        _decline->setVisible(consent || approval);
        const bool canConfirm = s.host && code && s.approved && s.ready() &&
                                !s.codeConfirmed() && !s.ended && !s.terminal();
        _confirm->setText(zorv::tr(ar, "The codes match", "الرمزان متطابقان"));
        _confirm->setVisible(bool(canConfirm));

        _end->setText(s.terminal() || s.ended ? zorv::tr(ar, "Close", "إغلاق")
                                              : zorv::tr(ar, "End session", "إنهاء الجلسة"));
        place();
    }

    // Into the page the session screen shows; under the picture on the viewer's stage, where
    // only the codes and the end button matter.
    void place() {
        if (!_view)
            return;
        const QString route = _view->currentPage();
        QWidget* page = _view->page(route);
        const bool onStage = route == QLatin1String("viewerStage");
        // The host's own pages, the waiting screen and the end summary carry the status, the
        // codes and their answers themselves, under the session header.
        const bool hostPage = route == QLatin1String("sharing") ||
                              route == QLatin1String("screenChoice") ||
                              route == QLatin1String("consent") ||
                              route == QLatin1String("invitation") ||
                              route == QLatin1String("viewerWaiting") ||
                              route == QLatin1String("endSummary");
        _status->setVisible(!onStage);
        layout()->setContentsMargins(onStage ? QMargins(12, 8, 12, 8) : QMargins(24, 24, 24, 24));
        if (!page)
            return;
        if (parentWidget() != page) {
            if (QWidget* old = parentWidget(); old && old->layout())
                old->layout()->removeWidget(this);
            if (onStage) {
                // Paint on the stage's dark page in the app's own colours.
                setAutoFillBackground(true);
                setPalette(_view->palette());
            }
            page->layout()->addWidget(this);
        }
        // There the panel would add only a second end or close button beside the header's.
        setVisible(!hostPage);
    }

    OpenSessionInputs _inputs;
    QPointer<RemoteSession> _session;
    QLabel* _status;
    CodeDisplay* _handout;
    CodeDisplay* _security;
    QWidget* _answers;
    QPushButton* _allow;
    QPushButton* _decline;
    QPushButton* _confirm;
    QPointer<SessionView> _view;
    QPushButton* _end;
};

// Runs a plain callback as the task the session screen awaits; the callback is copied into
// the task, so it may close the screen that holds it.
QCoro::Task<void> now(std::function<void()> f) {
    if (f)
        f();
    co_return;
}

}  // namespace

OpenSessionScreen makeOpenSessionScreen(OpenSessionInputs inputs, QWidget* parent) {
    auto* model = new RemoteSessionModel(inputs.session);
    SessionViewInputs in;
    in.session = model;
    in.arabic = inputs.arabic;
    in.onClose = [close = inputs.close] { return now(close); };
    in.appFullscreen = inputs.appFullscreen;
    in.setAppFullscreen = inputs.setAppFullscreen;
    in.touchpad = inputs.touchpadMode;
    in.setTouchpadMode = [set = inputs.setTouchpadMode](bool v) {
        return now(set ? std::function<void()>([set, v] { set(v); }) : nullptr);
    };
    in.fillPortrait = inputs.fillPortrait;
    in.fillLandscape = inputs.fillLandscape;
    in.autoKeyboard = inputs.autoRemoteKeyboard;
    in.setSessionFit = [set = inputs.setSessionFit](bool landscape, bool fill) {
        return now(set ? std::function<void()>([set, landscape, fill] { set(landscape, fill); })
                       : nullptr);
    };
    in.setAutoRemoteKeyboard = [set = inputs.setAutoRemoteKeyboard](bool v) {
        return now(set ? std::function<void()>([set, v] { set(v); }) : nullptr);
    };
    auto* view = new SessionView(std::move(in), parent);
    // The model goes with the screen, after the screen has let go of held input.
    model->setParent(view);
    auto* controls = new SessionControls(std::move(inputs), view);
    QPointer<SessionView> guard = view;
    QPointer<SessionControls> controlsGuard = controls;
    OpenSessionScreen screen;
    screen.widget = view;
    screen.dismissControls = [guard] { return guard && guard->state()->dismissControls(); };
    screen.setArabic = [guard, controlsGuard](bool arabic) {
        if (guard)
            guard->setArabic(arabic);
        if (controlsGuard)
            controlsGuard->setArabic(arabic);
    };
    return screen;
}

}  // namespace zorv
