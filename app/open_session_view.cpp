// A plain screen for the open session until the full session screen takes its place: the
// status, the code to hand out, the security code, the host's answers (consent, approval,
// the screen to share, the confirmed code), the other side's picture and the end and close
// buttons.
#include "app/open_session_view.h"

#include <QBoxLayout>
#include <QPushButton>

#include "app/async.h"
#include "app/l10n/text_pair.h"
#include "app/remote_session.h"
#include "app/widgets.h"
#include "webrtc/media.h"
#include "webrtc/video_renderer.h"

namespace zorv {

namespace {

class SessionPlaceholder : public QWidget {
public:
    SessionPlaceholder(OpenSessionInputs inputs, QWidget* parent)
        : QWidget(parent), _inputs(std::move(inputs)), _session(_inputs.session) {
        setObjectName(QStringLiteral("openSession"));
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
        _screens = new QHBoxLayout;
        _screens->setSpacing(8);
        answers->addLayout(_screens);
        answers->addStretch(1);
        outer->addWidget(_answers);

        _stage = new QVBoxLayout;
        outer->addLayout(_stage, 1);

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
            connect(_session, &RemoteSession::changed, this, &SessionPlaceholder::refresh);
        refresh();
    }

    ~SessionPlaceholder() override {
        // The session owns its renderer; hand it back before this screen's children go.
        if (_renderer && _renderer->parentWidget() == this) {
            _stage->removeWidget(_renderer);
            _renderer->hide();
            _renderer->setParent(nullptr);
        }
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
        refreshScreens(s);

        _end->setText(s.terminal() || s.ended ? zorv::tr(ar, "Close", "إغلاق")
                                              : zorv::tr(ar, "End session", "إنهاء الجلسة"));
        attachRenderer(s);
    }

    // The host chooses which screen to share once the session is under way.
    void refreshScreens(const RemoteSession& s) {
        const bool wanted = s.host && s.approved && s.captureStream.empty() && !s.consentPending &&
                            !s.ended && !s.terminal() && s.status != "Approval requested";
        if (!wanted) {
            for (QPushButton* b : _screenButtons)
                b->deleteLater();
            _screenButtons.clear();
            return;
        }
        if (!_screenButtons.isEmpty()) {
            for (QPushButton* b : _screenButtons)
                b->setText(zorv::tr(arabic(), "Share %1", "مشاركة %1").arg(b->property("screenName").toString()));
            return;
        }
        for (const webrtc::ScreenSource& screen : webrtc::screenSources(QSize(160, 90))) {
            auto* button = new QPushButton(_answers);
            button->setProperty("screenName", screen.name);
            button->setText(zorv::tr(arabic(), "Share %1", "مشاركة %1").arg(screen.name));
            connect(button, &QPushButton::clicked, this, [this, screen] {
                if (!_session || !_session->captureStream.empty())
                    return;
                auto share = [](QPointer<RemoteSession> s,
                                webrtc::ScreenSource picked) -> QCoro::Task<void> {
                    try {
                        const RemoteSession::CaptureCheck always;
                        const std::optional<webrtc::ScreenSource> source = std::move(picked);
                        if (s)
                            co_await s->share(always, false, 30, source);
                    } catch (const std::exception&) {
                        // The buttons stay while nothing is shared, so the person can try again.
                    }
                };
                async::spawn(share(_session, screen), "share screen");
            });
            _screens->addWidget(button);
            _screenButtons << button;
        }
    }

    void attachRenderer(const RemoteSession& s) {
        if (s.host || _renderer || !s.rendererReady || !s.renderer())
            return;
        _renderer = s.renderer();
        _renderer->setParent(this);
        _renderer->setMinimumSize(160, 90);
        _stage->addWidget(_renderer, 1);
        _renderer->show();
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
    QHBoxLayout* _screens;
    QList<QPushButton*> _screenButtons;
    QVBoxLayout* _stage;
    QPointer<webrtc::VideoRenderer> _renderer;
    QPushButton* _end;
};

}  // namespace

OpenSessionScreen makeOpenSessionScreen(OpenSessionInputs inputs, QWidget* parent) {
    auto* view = new SessionPlaceholder(std::move(inputs), parent);
    QPointer<SessionPlaceholder> guard = view;
    OpenSessionScreen screen;
    screen.widget = view;
    screen.dismissControls = [] { return false; };
    screen.setArabic = [guard](bool arabic) {
        if (guard)
            guard->setArabic(arabic);
    };
    return screen;
}

}  // namespace zorv
