// The host sharing screen: who sees the screen and what they may do, the security-code
// comparison, control, the viewer's requests, the host tools and the live preview. It keeps no
// state of its own beyond its widgets: every refresh reads the session again.
#include "app/session_host.h"
#include "app/grant_guard.h"
#include "app/session_tools_view.h"

#include <QAccessible>
#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QTextOption>
#include <QVBoxLayout>

#include <map>
#include <utility>

#include "app/async.h"
#include "app/flow_layout.h"
#include "app/host_shell.h"
#include "app/l10n/text_pair.h"
#include "app/session_collaboration_view.h"
#include "app/session_files_view.h"
#include "app/labels.h"
#include "app/session_model.h"
#include "app/session_pickers.h"
#include "app/session_status.h"
#include "app/session_tools.h"
#include "app/session_view.h"
#include "app/widgets.h"

namespace zorv {

// Forwards to HostShell::agentLabel with the agent and the party it acts for, so this screen words
// an agent the way the shell does. Change the wording there, not here, or the two will differ.
QString agentLabel(const AgentRequest& agent, bool ar) {
    return HostShell::agentLabel(agent.agent, agent.onBehalfOf, ar);
}

// A negative remainder counts as zero. The division to seconds drops the odd milliseconds before
// minutes are rounded up: 60 999 ms become 60 s and show 1 minute, while 999 ms become 0 s and
// show 0.
QString agentTimeLabel(std::int64_t leftMs, bool ar) {
    // Whole seconds, then minutes rounded up: 61 s give 2, 60 s give 1, 1 s gives 1.
    const std::int64_t seconds = std::max<std::int64_t>(0, leftMs / 1000);
    // Adding 59 before the integer division rounds up without floating point: 61 s give 120 / 60 =
    // 2, and 0 s give 59 / 60 = 0.
    const std::int64_t minutes = (seconds + 59) / 60;
    return zorv::tr(ar, "Full control: %1 min left", "تحكم كامل: الوقت المتبقي %1 دقيقة").arg(minutes);
}

namespace {

// Picks the words for the other side in a fixed order: an agent wins over a peer name, and a
// missing or empty name falls back to a neutral phrase. The capital flag touches that English
// fallback alone, for titles that begin with it; names and agent labels come out the same either
// way.
QString peerLabel(const HostFacts& f, bool ar, bool capital) {
    if (f.agent) {
        return agentLabel(*f.agent, ar);
    }
    if (f.peerName && !f.peerName->empty()) {
        return isolated(*f.peerName);
    }
    return capital ? zorv::tr(ar, "The other person", "الطرف الآخر")
                   : zorv::tr(ar, "the other person", "الطرف الآخر");
}

// Comparing the optional directly with a literal is false when it holds nothing, so no dereference
// is needed. Just "poor" and "fair" have words of their own; a missing value or another word reads
// as Good.
QString connectionWord(const std::optional<std::string>& quality, bool ar) {
    if (quality == "poor") {
        return zorv::tr(ar, "Poor", "ضعيف");
    }
    if (quality == "fair") {
        return zorv::tr(ar, "Fair", "مقبول");
    }
    return zorv::tr(ar, "Good", "جيد");
}

// A null kind leaves the zorvButton property unset, which is how the main action of a card is
// made. The kind is a dynamic property, so code that changes it later has to unpolish and polish
// the button again for a style sheet to notice.
QPushButton* button(const char* name, const char* kind, QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    if (kind) {
        b->setProperty("zorvButton", QString::fromLatin1(kind));
    }
    return b;
}

// Starts with empty text on purpose: the build methods create the labels and the refresh methods
// fill them, since the wording depends on the language and on the session.
QLabel* wrapped(QWidget* parent, const char* name = nullptr) {
    QLabel* label = plainLabel({}, parent);
    label->setWordWrap(true);
    if (name) {
        label->setObjectName(QString::fromLatin1(name));
    }
    return label;
}

// A card's inner column, without margins of its own (the pane gives them).
QVBoxLayout* cardColumn(QWidget* body, int spacing) {
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

// A request card that has just appeared takes the focus on its "Not now" and is read out.
void announceCard(QWidget* card, QPushButton* first) {
    first->setFocus();
    QAccessibleEvent event(card, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

// Built once, then redrawn in place. The build methods create the cards and connect the buttons; a
// click goes to the session or to HostScreens, and refresh later copies the resulting facts back
// into the same widgets. Clicks that wait for an answer run under a string key, and the refresh
// methods ask HostScreens whether that key is running to grey out the buttons. The class has no
// Q_OBJECT macro, so connections here need function pointers or lambdas; string-based slots would
// not be found.
class SharingPage : public QWidget {
public:
    explicit SharingPage(HostScreens* screens) : _screens(screens) {
        setObjectName(QStringLiteral("hostSharing"));
        auto* column = new QWidget;
        column->setObjectName(QStringLiteral("hostColumn"));
        _column = new QVBoxLayout(column);
        _column->setSpacing(16);
        _column->setContentsMargins(0, 0, 0, 0);
        // The column scrolls in the middle; the chat and files panel stands beside it on a
        // wide screen (at the end side, which Arabic mirrors) or closes the column otherwise.
        _row = new QHBoxLayout(this);
        _row->setContentsMargins(0, 0, 0, 0);
        _row->setSpacing(0);
        auto* main = new QWidget(this);
        centered(main, column, 640, 16);
        _row->addWidget(main, 1);

        // The order of these calls is the order of the cards from top to bottom. Both request
        // cards and the file offers come before the status card, so whatever waits for an answer
        // appears at the top of the column.
        buildControlRequest(column);
        buildDisplayRequest(column);
        _offers = new QWidget(column);
        _offers->setObjectName(QStringLiteral("hostFileOffers"));
        _offerList = new QVBoxLayout(_offers);
        _offerList->setContentsMargins(0, 0, 0, 0);
        _offerList->setSpacing(16);
        _column->addWidget(_offers);
        buildStatusCard(column);
        buildCallCard(column);
        buildTools(column);
        _preview = new SharedPreview(screens, column);
        _column->addWidget(_preview);
        _column->addStretch(1);
        // Has to follow the closing stretch: in the narrow layout the panel is inserted just
        // before the last item of the column, and that item must already be the stretch.
        buildPanel();

        connect(screens, &HostScreens::changed, this, &SharingPage::refresh);
        if (SessionViewState* st = screens->state()) {
            connect(st, &SessionViewState::rebuild, this, &SharingPage::refresh);
        }
        // Must stay last. Refreshing dereferences the widget pointers, and those other than the
        // panel's have no initial value until the build methods have run.
        refresh();
    }

private:
    // The session is looked up on each call instead of being kept, so a replaced or ended session
    // is noticed. The result can be null, and callers have to check it.
    SessionModel* model() const { return _screens ? _screens->session() : nullptr; }
    bool ar() const { return _screens && _screens->arabic(); }

    // Runs a session call that takes time under a key. The key must match the one the refresh
    // methods pass to running(), or the button will not be disabled while the call is under way.
    // Two buttons that share a key, such as both answers to a control request, are greyed out
    // together.
    void act(const std::string& key, std::function<QCoro::Task<void>(SessionModel*)> op) {
        if (!_screens) {
            return;
        }
        // A guarded pointer, because the session may be destroyed between the click and the moment
        // the task body runs; the body then does nothing.
        QPointer<SessionModel> m = model();
        _screens->once(key, [m, op]() -> QCoro::Task<void> {
            if (m) {
                co_await op(m);
            }
        });
    }

    // ---- the control request card ----

    void buildControlRequest(QWidget* column) {
        auto* body = new QWidget;
        QVBoxLayout* c = cardColumn(body, 10);
        _crTitle = wrapped(body, "controlRequestTitle");
        setTextStyle(_crTitle, ZorvDesign::current().text.titleLarge);
        c->addWidget(_crTitle);
        _crText = wrapped(body);
        c->addWidget(_crText);
        _crClipboard = new QCheckBox(body);
        _crClipboard->setObjectName(QStringLiteral("controlClipboardSwitch"));
        c->addWidget(_crClipboard);
        _crPreparing = wrapped(body, "preparingCheck");
        c->addWidget(_crPreparing);
        _crCode = new CodeDisplay({}, {}, true, body);
        c->addWidget(_crCode);
        _crAsk = wrapped(body);
        _crAsk->setAlignment(Qt::AlignHCenter);
        c->addWidget(_crAsk);
        auto* row = new QHBoxLayout;
        _crNotNow = button("controlNotNow", "outlined", body);
        _crAllow = button("controlAllow", nullptr, body);
        // Only Allow is marked as granting something; Not now next to it refuses and stays
        // unmarked. The clipboard box has no fixed role, so its mark is set at each refresh of a
        // visible card.
        markGrants(_crAllow);
        row->addWidget(_crNotNow, 1);
        row->addWidget(_crAllow, 1);
        c->addLayout(row);
        // Shares the "mismatch" key and the same session call with the status card's own button,
        // so a mismatch is reported in the same way from whichever card shows the code.
        _crDifferent = button("codesDifferent", "text", body);
        _crDifferent->setStyleSheet(QStringLiteral("color: %1;").arg(
            ZorvDesign::current().scheme.error.name()));
        c->addWidget(_crDifferent, 0, Qt::AlignHCenter);
        _controlCard = new Pane(body, 20, column);
        _controlCard->setObjectName(QStringLiteral("controlRequestCard"));
        _controlCard->setAccessibleDescription(QStringLiteral("live"));
        _column->addWidget(_controlCard);
        connect(_crNotNow, &QPushButton::clicked, this, [this] {
            act("answerControl", [](SessionModel* m) { return m->answerControlRequest(false); });
        });
        connect(_crAllow, &QPushButton::clicked, this, [this] {
            act("answerControl", [](SessionModel* m) { return m->answerControlRequest(true); });
        });
        connect(_crDifferent, &QPushButton::clicked, this, [this] {
            act("mismatch", [](SessionModel* m) { return m->reportCodeMismatch(); });
        });
        // Straight to the session, no waiting; the box then shows what the session holds.
        connect(_crClipboard, &QCheckBox::clicked, this, [this](bool on) {
            if (SessionModel* m = model()) {
                m->allowControlClipboard(on);
            }
            refresh();
        });
    }

    // ---- the chat and files panel ----

    static constexpr int kWide = 900;

    // Creates the panel once; later width changes move this same widget, so whatever it holds
    // survives a resize. Without a view state the send action does nothing and the file actions
    // are not set.
    void buildPanel() {
        SessionViewState* st = _screens->state();
        auto sendFile = [st] {
            if (st) {
                st->run([st] { return st->sendFile(); }, "send file");
            }
        };
        _panel = new CollaborationPanel(model(), ar(), sendFile, this);
        if (st) {
            _panel->files()->setActions(st->fileActions());
        }
        _panel->setObjectName(QStringLiteral("hostCollaboration"));
        placePanel();
    }

    // Puts the panel into the row or into the column, depending on the current width. It is called
    // once after creation and again on each resize, so it returns early unless the side of the
    // threshold has changed.
    void placePanel() {
        const bool wide = width() >= kWide;
        // The second flag is needed for the first call: _panelWide starts as false, so a page that
        // starts narrow would look as if it were already placed and the panel would never enter a
        // layout.
        if (_panelWide == wide && _panelPlaced) {
            return;
        }
        _panelPlaced = true;
        _panelWide = wide;
        // Taking the panel out of both layouts avoids tracking which one holds it; removing a
        // widget from a layout that does not contain it has no effect.
        _row->removeWidget(_panel);
        _column->removeWidget(_panel);
        if (wide) {
            // A fixed size sets both the minimum and the maximum, so each branch first releases
            // the dimension the other one fixed. Without this the panel would keep its height of
            // 380 after moving beside the column, or its width of 340 after moving into it.
            _panel->setMinimumHeight(0);
            _panel->setMaximumHeight(QWIDGETSIZE_MAX);
            _panel->setFixedWidth(340);
            _row->addWidget(_panel);
        } else {
            _panel->setMinimumWidth(0);
            _panel->setMaximumWidth(QWIDGETSIZE_MAX);
            _panel->setFixedHeight(380);
            // After the preview, before the closing stretch.
            _column->insertWidget(_column->count() - 1, _panel);
        }
        // Moving between the row and the column changes the panel's parent, and Qt hides a widget
        // when it is given a new parent, so it has to be shown again.
        _panel->show();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        placePanel();
    }

private:
    // ---- the call card: a call the host started, or one running ----

    void buildCallCard(QWidget* column) {
        auto* body = new QWidget;
        auto* row = new QHBoxLayout(body);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        _callIcon = new QLabel(body);
        _callIcon->setFixedSize(24, 24);
        row->addWidget(_callIcon);
        _callText = wrapped(body, "callStatus");
        row->addWidget(_callText, 1);
        _callMic = button("callMic", "text", body);
        _callMic->setCheckable(true);
        row->addWidget(_callMic);
        _callEnd = button("callEnd", "outlined", body);
        row->addWidget(_callEnd);
        _callCard = new Pane(body, 16, column);
        _callCard->setObjectName(QStringLiteral("hostCallCard"));
        _column->addWidget(_callCard);
        connect(_callMic, &QPushButton::clicked, this, [this] {
            if (SessionModel* m = model()) {
                // Flips the value the session holds, not the button's own checked state, which Qt
                // has already toggled by the time this runs. The refresh that follows sets the
                // button back in line with the session.
                m->setMicMuted(!m->micMuted());
            }
            refresh();
        });
        connect(_callEnd, &QPushButton::clicked, this, [this] {
            act("hangUp", [](SessionModel* m) { return m->hangUp(); });
        });
    }

    // The card is up in the phases "calling" and "active" and hidden in others. The button that
    // starts a call needs the phase "idle", so the two are not offered for the same phase.
    void refreshCallCard(SessionModel* m) {
        const std::string phase = m->callPhase();
        const bool shown = phase == "calling" || phase == "active";
        _callCard->setVisible(shown);
        // The widgets of a hidden card keep their old texts; they are rewritten before the card
        // can be seen again, because the rest of this method runs whenever it is shown.
        if (!shown) {
            return;
        }
        const bool a = ar();
        const bool active = phase == "active";
        const QColor primary = ZorvDesign::current().scheme.primary;
        _callIcon->setPixmap(toolIcon(active ? ToolGlyph::phone : ToolGlyph::phoneRinging, primary, 24)
                                 .pixmap(24, 24));
        _callText->setText(callStatusText(phase, m->peerMuted(), m->peerName(), a));
        // There is nothing to mute while the call is still ringing, so the microphone button
        // appears once the call is active. Ending is possible in both phases.
        _callMic->setVisible(active);
        const bool muted = m->micMuted();
        _callMic->setChecked(muted);
        _callMic->setIcon(toolIcon(muted ? ToolGlyph::microphoneOff : ToolGlyph::microphone, primary, 20));
        _callMic->setToolTip(muted ? zorv::tr(a, "Unmute my microphone", "إلغاء كتم الميكروفون")
                                   : zorv::tr(a, "Mute my microphone", "كتم الميكروفون"));
        _callEnd->setText(zorv::tr(a, "End the call", "إنهاء المكالمة"));
        _callEnd->setEnabled(!_screens->running("hangUp"));
    }

    // Draws one of three states. With no verification, or with the code already confirmed, it
    // simply asks. With verification but no code yet, it shows the preparing line and Allow stays
    // disabled. With a code to compare, it shows the code, and Allow then stands for "the codes
    // are the same" as well.
    void refreshControlRequest(const HostFacts& f) {
        const bool a = ar();
        const bool shown = f.controlRequested;
        // Must be read before setVisible changes it: the difference between the two is what tells
        // a card that has just appeared from one that is merely being redrawn.
        const bool wasShown = _controlCard->isVisible();
        _controlCard->setVisible(shown);
        if (!shown) {
            return;
        }
        // A session without verification has no code to compare and counts as confirmed here,
        // otherwise its request could never be allowed. The "matched" pill in the status card is
        // stricter and needs a real comparison.
        const bool confirmed = !f.hasVerification || f.codeConfirmed;
        const QString peer = peerLabel(f, a, true);
        _crTitle->setText(zorv::tr(a, "%1 is asking to control your device",
                                   "يطلب %1 التحكم في جهازك")
                              .arg(peer));
        _crText->setText(zorv::tr(a,
                                  "They can use your mouse and keyboard, including pasting what "
                                  "they copied. You can stop control at any time.",
                                  "سيتمكن من استخدام الفأرة ولوحة المفاتيح، بما في ذلك لصق ما "
                                  "نسخه. يمكنك إيقاف التحكم في أي وقت."));
        _crClipboard->setVisible(f.canConfigureControlClipboard);
        _crClipboard->setText(controlClipboardTitle(f.offersControlCopy, a));
        _crClipboard->setChecked(f.controlClipboardAllowed);
        // Turning it on grants copying; turning it off refuses.
        markGrants(_crClipboard, !f.controlClipboardAllowed);
        _crPreparing->setText(zorv::tr(a, "Preparing the security check…", "جارٍ تجهيز التحقق الأمني…"));
        _crPreparing->setVisible(!confirmed && !f.securityCode);
        // Together with the preparing line this covers the unconfirmed case completely: one of the
        // two is shown, depending on whether the code has arrived. It also guards the dereference
        // of the optional below.
        const bool codeShown = !confirmed && f.securityCode.has_value();
        _crCode->setVisible(codeShown);
        _crAsk->setVisible(codeShown);
        _crDifferent->setVisible(codeShown);
        if (codeShown) {
            _crCode->setLabel(zorv::tr(a, "Security code", "رمز الأمان"));
            _crCode->setCode(QString::fromStdString(*f.securityCode));
            _crAsk->setText(zorv::tr(a, "Ask %1 to read the code on their screen. It must be the same.",
                                     "اطلب من %1 قراءة الرمز الظاهر على شاشته. يجب أن يكون مطابقًا.")
                                .arg(peerLabel(f, a, false)));
        }
        _crNotNow->setText(zorv::tr(a, "Not now", "ليس الآن"));
        _crAllow->setText(confirmed ? zorv::tr(a, "Allow control", "السماح بالتحكم")
                                    : zorv::tr(a, "Same code, allow", "الرمز نفسه، اسمح"));
        const bool busy = _screens->running("answerControl");
        // While the code is being prepared neither condition holds, so the request can be refused
        // but not allowed. A running answer disables both buttons, so a second click cannot send
        // the opposite answer.
        _crAllow->setEnabled((confirmed || codeShown) && !busy);
        _crNotNow->setEnabled(!busy);
        _crDifferent->setText(zorv::tr(a, "The codes are different", "الرمزان مختلفان"));
        // Announced once per appearance and not on each refresh, which would pull the focus back
        // to Not now while the user is elsewhere on the page. It comes last so that the texts are
        // final and the button's enabled state is set.
        if (!wasShown) {
            announceCard(_controlCard, _crNotNow);
        }
    }

    // ---- the display request card ----

    void buildDisplayRequest(QWidget* column) {
        auto* body = new QWidget;
        QVBoxLayout* c = cardColumn(body, 10);
        _drTitle = wrapped(body, "displayRequestTitle");
        setTextStyle(_drTitle, ZorvDesign::current().text.titleLarge);
        c->addWidget(_drTitle);
        _drText = wrapped(body);
        c->addWidget(_drText);
        auto* row = new QHBoxLayout;
        _drNotNow = button("displayNotNow", "outlined", body);
        _drAllow = button("displayAllow", nullptr, body);
        markGrants(_drAllow);
        row->addWidget(_drNotNow, 1);
        row->addWidget(_drAllow, 1);
        c->addLayout(row);
        _displayCard = new Pane(body, 20, column);
        _displayCard->setObjectName(QStringLiteral("displayRequestCard"));
        _column->addWidget(_displayCard);
        connect(_drNotNow, &QPushButton::clicked, this, [this] {
            act("answerDisplay", [](SessionModel* m) { return m->answerDisplayRequest(false); });
        });
        connect(_drAllow, &QPushButton::clicked, this, [this] {
            act("answerDisplay", [](SessionModel* m) { return m->answerDisplayRequest(true); });
        });
    }

    // Works like the control request but without a code, so Allow depends solely on whether an
    // answer is already running. It runs after the control card, so if both appear in one refresh
    // the focus ends up on this one.
    void refreshDisplayRequest(const HostFacts& f) {
        const bool a = ar();
        const bool wasShown = _displayCard->isVisible();
        _displayCard->setVisible(f.displayRequested);
        if (!f.displayRequested) {
            return;
        }
        _drTitle->setText(zorv::tr(a, "%1 is asking to see your other screens",
                                   "يطلب %1 رؤية شاشاتك الأخرى")
                              .arg(peerLabel(f, a, true)));
        _drText->setText(zorv::tr(a,
                                  "They can see any display connected to this device. Close "
                                  "private windows first.",
                                  "سيتمكن من رؤية أي شاشة موصولة بهذا الجهاز. أغلق النوافذ "
                                  "الخاصة أولًا."));
        _drNotNow->setText(zorv::tr(a, "Not now", "ليس الآن"));
        _drAllow->setText(zorv::tr(a, "Allow", "السماح"));
        // Both answers run under this one key, so either of them blocks the other until it is
        // done.
        const bool busy = _screens->running("answerDisplay");
        _drNotNow->setEnabled(!busy);
        _drAllow->setEnabled(!busy);
        if (!wasShown) {
            announceCard(_displayCard, _drNotNow);
        }
    }

    // ---- the status card ----

    void buildStatusCard(QWidget* column) {
        auto* body = new QWidget;
        QVBoxLayout* c = cardColumn(body, 12);
        auto* line = new QHBoxLayout;
        _dot = new QLabel(body);
        _dot->setFixedSize(10, 10);
        line->addWidget(_dot, 0, Qt::AlignVCenter);
        _statusLine = wrapped(body, "sharingStatusLine");
        setTextStyle(_statusLine, ZorvDesign::current().text.headlineSmall);
        line->addWidget(_statusLine, 1);
        c->addLayout(line);
        auto* pills = new QWidget(body);
        auto* flow = new FlowLayout(pills, 8);
        _controlPill = new StatusPill({}, false, {}, pills);
        _controlPill->setObjectName(QStringLiteral("pillControl"));
        _qualityPill = new StatusPill({}, false, {}, pills);
        _qualityPill->setObjectName(QStringLiteral("pillConnection"));
        _matchedPill = new StatusPill({}, true, ZorvTone::success, pills);
        _matchedPill->setObjectName(QStringLiteral("pillMatched"));
        _recordingPill = new StatusPill({}, false, ZorvTone::neutral, pills);
        _recordingPill->setObjectName(QStringLiteral("pillRecording"));
        _identityPill = new StatusPill({}, false, {}, pills);
        _identityPill->setObjectName(QStringLiteral("pillIdentity"));
        _agentPill = new StatusPill({}, false, {}, pills);
        _agentPill->setObjectName(QStringLiteral("pillAgent"));
        for (QWidget* pill : {static_cast<QWidget*>(_controlPill), static_cast<QWidget*>(_qualityPill),
                              static_cast<QWidget*>(_matchedPill), static_cast<QWidget*>(_recordingPill),
                              static_cast<QWidget*>(_identityPill), static_cast<QWidget*>(_agentPill)}) {
            flow->addWidget(pill);
        }
        c->addWidget(pills);
        _supervise = button("switchToSupervised", "outlined", body);
        c->addWidget(_supervise);
        _unconfirmed = new InlineNotice({}, false, ZorvTone::info, nullptr, body);
        _unconfirmed->setObjectName(QStringLiteral("agentUnconfirmed"));
        c->addWidget(_unconfirmed);
        _secretEntry = button("secretEntry", "outlined", body);
        c->addWidget(_secretEntry);
        connect(_supervise, &QPushButton::clicked, this, [this] {
            act("supervise", [](SessionModel* m) { return m->setAgentMode(); });
        });
        // Straight to the session: it neither waits nor fails.
        connect(_secretEntry, &QPushButton::clicked, this, [this] {
            if (SessionModel* m = model()) {
                m->setSecretEntry(!m->hostFacts().secretEntry);
            }
        });
        _codeLine = new LtrText({}, &ZorvDesign::current().text.bodySmall, body);
        _codeLine->setObjectName(QStringLiteral("securityCodeLine"));
        c->addWidget(_codeLine);

        // The comparison has a container of its own so that one call hides it as a whole, while
        // the code and its buttons can also be hidden separately and leave the privacy notice
        // standing.
        _compare = new QWidget(body);
        QVBoxLayout* cc = cardColumn(_compare, 10);
        _compareHeading = wrapped(_compare, "compareHeading");
        _compareHeading->setAlignment(Qt::AlignHCenter);
        setTextStyle(_compareHeading, ZorvDesign::current().text.titleMedium);
        cc->addWidget(_compareHeading);
        _bigCode = new SecurityCodeBig(_compare);
        cc->addWidget(_bigCode);
        _matches = button("itMatches", nullptr, _compare);
        _matches->setMinimumHeight(52);
        cc->addWidget(_matches);
        _different = button("itsDifferent", "text", _compare);
        cc->addWidget(_different, 0, Qt::AlignHCenter);
        // Belongs to the comparison block and not to the code, so it also explains the waiting
        // time before a code exists.
        _privacy = new InlineNotice({}, false, ZorvTone::info, nullptr, _compare);
        _privacy->setObjectName(QStringLiteral("privacyNotice"));
        cc->addWidget(_privacy);
        c->addWidget(_compare);

        _controlButton = button("controlButton", "outlined", body);
        c->addWidget(_controlButton);
        _panicNote = wrapped(body, "panicNote");
        setLabelRole(_panicNote, QStringLiteral("muted"));
        c->addWidget(_panicNote);
        // The note follows the program's hold of the panic hot key.
        connect(&HostShell::instance(), &HostShell::changed, this, &SharingPage::refresh);
        _statusCard = new Pane(body, 20, column);
        _statusCard->setObjectName(QStringLiteral("sharingStatusCard"));
        _column->addWidget(_statusCard);

        connect(_matches, &QPushButton::clicked, this, [this] {
            act("matches", [](SessionModel* m) { return m->confirmSharePeer(); });
        });
        connect(_different, &QPushButton::clicked, this, [this] {
            act("mismatch", [](SessionModel* m) { return m->reportCodeMismatch(); });
        });
        connect(_controlButton, &QPushButton::clicked, this, [this] {
            SessionModel* m = model();
            if (!m) {
                return;
            }
            // Decides by the session's state at the moment of the click and not by the button's
            // label, which may be older. Stopping waits for the session under the "control" key;
            // offering is a plain call, so it checks by hand that no stop is still running.
            if (m->hostFacts().control) {
                act("control", [](SessionModel* s) { return s->setControl(false); });
            } else if (!_screens->running("control")) {
                // Turns control on at once once the code is confirmed; otherwise it raises the
                // control request card, where allowing confirms the code first.
                m->offerControl();
            }
        });
    }

    // Takes the same facts as the request cards, so both sides agree on who shows the code: while
    // a control request is open, its card has the comparison and this one hides its own.
    void refreshStatusCard(const HostFacts& f, bool connected, bool ready) {
        const bool a = ar();
        const ColorScheme& k = ZorvDesign::current().scheme;
        // The dot follows the connection alone, whereas the line beside it also asks for the
        // comparison. A connected session with an unconfirmed code therefore has the success
        // colour next to a text that still names the state.
        const QColor dot = connected ? ZorvColors::of(this).tone(ZorvTone::success).foreground
                                     : k.outline;
        _dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(dot.name()));
        // The picture reaches them only once the codes were compared; until then the line
        // says where the session stands, not that they see the screen.
        const bool seen = connected && (!f.hasVerification || f.codeConfirmed);
        _statusLine->setText(seen ? zorv::tr(a, "%1 can see your screen", "يستطيع %1 رؤية شاشتك")
                                        .arg(peerLabel(f, a, false))
                                  : localizedState(f.status, a));
        _controlPill->setLabel(f.control ? zorv::tr(a, "Can use your mouse and keyboard",
                                                    "يمكنه استخدام الفأرة ولوحة المفاتيح")
                                         : zorv::tr(a, "View only", "عرض فقط"));
        _controlPill->setTone(f.control ? ZorvTone::neutral : ZorvTone::success);
        // The quality describes a live connection, so the pill is hidden without one. Its tone
        // drops to neutral for "poor" alone; "fair" changes the word but keeps the success tone.
        _qualityPill->setVisible(connected);
        _qualityPill->setLabel(connectionWord(f.connectionQuality, a));
        _qualityPill->setTone(f.connectionQuality == "poor" ? ZorvTone::neutral : ZorvTone::success);
        // Unlike the test for the status line, this needs verification to exist: a session without
        // a code has nothing that could have matched, so it gets no pill.
        const bool confirmed = f.hasVerification && f.codeConfirmed;
        _matchedPill->setVisible(confirmed);
        _matchedPill->setLabel(zorv::tr(a, "Security code matched", "تم التحقق من تطابق رمز الأمان"));
        _recordingPill->setVisible(f.recording);
        _recordingPill->setLabel(zorv::tr(a, "Recording", "جارٍ التسجيل"));
        _identityPill->setVisible(!f.unattended);
        _identityPill->setLabel(f.requesterVerified ? zorv::tr(a, "Verified account", "حساب موثَّق")
                                                    : zorv::tr(a, "Unverified guest", "ضيف غير موثَّق"));
        _identityPill->setTone(f.requesterVerified ? ZorvTone::success : ZorvTone::warning);

        refreshAgent(f);
        // The small line takes over from the large tile once the code is confirmed, so the two
        // never show together. If the code is missing the line is hidden, and its old text does no
        // harm because it is set again whenever there is a code.
        _codeLine->setVisible(confirmed && f.securityCode.has_value());
        if (f.securityCode) {
            _codeLine->setText(zorv::tr(a, "Security code", "رمز الأمان") + QStringLiteral(": ") +
                               QString::fromStdString(*f.securityCode));
        }

        // Three conditions: there is something to verify, it has not been confirmed, and no
        // control request is open. An open request shows the same code in its own card, and two
        // sets of matching buttons would compete.
        const bool comparing = f.hasVerification && !f.codeConfirmed && !f.controlRequested;
        _compare->setVisible(comparing);
        // The block can be visible before the code exists. Heading, digits and both buttons then
        // stay hidden and just the privacy notice remains, so nobody can confirm a number that is
        // not there.
        const bool derived = f.securityCode.has_value();
        _compareHeading->setVisible(derived);
        _bigCode->setVisible(derived);
        _matches->setVisible(derived);
        _different->setVisible(derived);
        _compareHeading->setText(zorv::tr(a, "Your helper will read you this number",
                                          "سيقرأ لك المساعد هذا الرقم"));
        // Passing an empty string when there is no code also clears the accessible description, so
        // a screen reader does not find digits from earlier.
        _bigCode->setCode(derived ? QString::fromStdString(*f.securityCode) : QString(),
                          zorv::tr(a, "Security code", "رمز الأمان"));
        _matches->setText(zorv::tr(a, "It matches", "الرمز مطابق"));
        markGrants(_matches);
        // Confirming needs a session that is ready, whereas reporting a difference does not: the
        // button below is held back only while a report is already running.
        _matches->setEnabled(ready && !_screens->running("matches"));
        _different->setText(zorv::tr(a, "It's different", "الرمز مختلف"));
        _different->setEnabled(!_screens->running("mismatch"));
        _privacy->setMessage(zorv::tr(a,
                                      "Screen and audio stay private until you compare the "
                                      "security code.",
                                      "تبقى الشاشة والصوت خاصّين حتى تقارن رمز الأمان."));

        // The request card already asks the same question, so this button steps aside until it has
        // been answered.
        _controlButton->setVisible(!f.controlRequested);
        // One button has two roles, so label, mark, style and enabled state have to change
        // together. Leaving the mark in place after control starts would treat Stop control as
        // granting something.
        if (f.control) {
            _controlButton->setText(zorv::tr(a, "Stop control", "إيقاف التحكم"));
            markGrants(_controlButton, false);
            _controlButton->setProperty("zorvButton", QStringLiteral("destructive"));
            _controlButton->setEnabled(!_screens->running("control"));
        } else {
            _controlButton->setText(zorv::tr(a, "Allow control", "السماح بالتحكم"));
            markGrants(_controlButton);
            _controlButton->setProperty("zorvButton", QStringLiteral("outlined"));
            // Offering control needs a capture that can be controlled and a live connection.
            // Stopping, in the branch above, depends on neither, so control can be withdrawn even
            // after the connection has dropped.
            _controlButton->setEnabled(f.captureControllable && connected);
        }
        // Qt evaluates style sheet selectors on a dynamic property when a widget is polished, so
        // without this pair the button would keep the look of its previous role.
        _controlButton->style()->unpolish(_controlButton);
        _controlButton->style()->polish(_controlButton);
        const std::optional<QString> note = HostShell::instance().panicNote(a);
        _panicNote->setVisible(note.has_value());
        _panicNote->setText(note.value_or(QString()));
    }

    // Sets the visibility of all four agent widgets first and returns for a human peer after that,
    // so controls left over from an agent are hidden too. The order matters: an early return at
    // the top would leave them on screen.
    void refreshAgent(const HostFacts& f) {
        const bool a = ar();
        const bool agent = f.agent.has_value();
        _agentPill->setVisible(agent);
        // Offered just while the agent has full control; a supervised agent has nothing to be
        // switched from.
        _supervise->setVisible(agent && f.agentFull);
        _unconfirmed->setVisible(agent && f.agentModeUnconfirmed);
        _secretEntry->setVisible(agent);
        if (!agent) {
            return;
        }
        // The remaining time has a meaning in full control alone, so a supervised agent shows a
        // fixed word instead.
        _agentPill->setLabel(f.agentFull ? agentTimeLabel(f.agentFullLeftMs, a)
                                         : zorv::tr(a, "Supervised", "تحت الإشراف"));
        _agentPill->setTone(f.agentFull ? ZorvTone::warning : ZorvTone::neutral);
        _supervise->setText(zorv::tr(a, "Switch to supervised", "التبديل إلى الإشراف"));
        _supervise->setEnabled(!_screens->running("supervise"));
        _unconfirmed->setMessage(zorv::tr(
            a,
            "Zorv could not confirm the switch to supervised with the service. This computer "
            "still allows the agent only supervised actions. Stop the session if you are unsure.",
            "تعذّر على Zorv تأكيد التبديل إلى الإشراف مع الخدمة. لا يزال هذا الحاسوب يسمح للوكيل "
            "بالإجراءات الخاضعة للإشراف فقط. أوقف الجلسة إذا لم تكن متأكدًا."));
        _secretEntry->setText(f.secretEntry ? zorv::tr(a, "Secret entry on — tap to finish",
                                                       "الإدخال السري مفعّل — اضغط للإنهاء")
                                            : zorv::tr(a, "Secret entry", "إدخال سري"));
        _secretEntry->setProperty("zorvButton", f.secretEntry ? QStringLiteral("filled")
                                                              : QStringLiteral("outlined"));
        _secretEntry->style()->unpolish(_secretEntry);
        _secretEntry->style()->polish(_secretEntry);
    }

    // ---- incoming file offers: one pane each, in the session's order ----

    void refreshOffers() {
        SessionViewState* st = _screens->state();
        std::map<std::string, std::pair<Pane*, FileOfferBody*>> kept;
        int position = 0;
        for (const auto& row : st ? st->_offeredFiles() : std::vector<SessionModel::TransferRow>{}) {
            std::pair<Pane*, FileOfferBody*> pane;
            if (auto it = _offerPanes.find(row.id); it != _offerPanes.end()) {
                pane = it->second;
                // Taking the entry out of the old map is what marks it as still wanted; whatever
                // stays in that map is deleted below.
                _offerPanes.erase(it);
            } else {
                // The pane's callback can outlive the view state, so it holds a guarded pointer
                // and drops the click when the state is gone.
                QPointer<SessionViewState> state = st;
                auto* body = new FileOfferBody(st->session(), ar(), false,
                                               [state](SessionModel::TransferRow offer) {
                                                   if (state) {
                                                       state->acceptOffer(std::move(offer));
                                                   }
                                               });
                pane = {new Pane(body, 16, _offers), body};
                pane.first->setObjectName(QStringLiteral("hostFileOffer"));
            }
            // Moves a pane only if it is out of place; a new one has index -1 and is inserted. If
            // A, B, C become B, C, then B moves from 1 to 0 and C from 2 to 1, which leaves A
            // last, to be removed by the loop below.
            if (_offerList->indexOf(pane.first) != position) {
                _offerList->removeWidget(pane.first);
                _offerList->insertWidget(position, pane.first);
            }
            pane.second->update(row);
            kept[row.id] = pane;
            ++position;
        }
        for (auto& [id, gone] : _offerPanes) {
            _offerList->removeWidget(gone.first);
            // Deleted later and not at once, because a refresh may have been set off from a button
            // inside this very pane, and its handler would then return into a destroyed object.
            gone.first->deleteLater();
        }
        _offerPanes = std::move(kept);
        // Hiding the empty container also makes the column skip its spacing; otherwise a gap of 16
        // would remain above the status card.
        _offers->setVisible(!_offerPanes.empty());
    }

    // ---- the host tools ----

    void buildTools(QWidget* column) {
        auto* body = new QWidget;
        auto* flow = new FlowLayout(body, 8);
        _callTool = button("startCall", "tonal", body);
        flow->addWidget(_callTool);
        _changeScreen = button("changeScreen", "outlined", body);
        flow->addWidget(_changeScreen);
        _switching = button("letThemSwitch", "outlined", body);
        _switching->setCheckable(true);
        flow->addWidget(_switching);
        _clipboardTool = button("hostClipboard", "outlined", body);
        flow->addWidget(_clipboardTool);
        _folderTool = button("shareFolder", "outlined", body);
        flow->addWidget(_folderTool);
        _quality = button("videoQuality", "outlined", body);
        flow->addWidget(_quality);
        _recordTool = button("hostRecording", "text", body);
        flow->addWidget(_recordTool);
        _clearMarks = button("clearMarks", "text", body);
        flow->addWidget(_clearMarks);
        _reportTool = button("hostReport", "text", body);
        flow->addWidget(_reportTool);
        _toolsCard = new Pane(body, 16, column);
        _toolsCard->setObjectName(QStringLiteral("hostToolsCard"));
        _column->addWidget(_toolsCard);

        connect(_changeScreen, &QPushButton::clicked, this, [this] {
            if (_screens) {
                async::spawn(_screens->share(), "change screen");
            }
        });
        connect(_switching, &QPushButton::clicked, this, [this] {
            SessionModel* m = model();
            if (!m || !_screens) {
                return;
            }
            // The chip shows the session's state, never its own toggle.
            const bool allowed = m->hostFacts().displaySwitchAllowed;
            QPointer<HostScreens> screens = _screens;
            QPointer<SessionModel> live = m;
            // Withdrawing the permission happens at once, while granting it first goes through a
            // confirmation. Both run under the "switching" key, so the button is disabled
            // whichever way it is going.
            if (allowed) {
                act("switching", [](SessionModel* s) { return s->allowDisplaySwitching(false); });
            } else {
                _screens->once("switching", [screens, live]() -> QCoro::Task<void> {
                    const bool yes = screens ? co_await screens->confirmDisplaySharing() : false;
                    // The confirmation can stay open for a long time, so the session is checked
                    // again after the wait; a yes given after the session has gone has no effect.
                    if (yes && live) {
                        co_await live->allowDisplaySwitching(true);
                    }
                });
            }
            // Qt has already toggled the checkable button by itself, so this puts it back to what
            // the session allows, which matters most when the confirmation is still open or is
            // declined.
            refresh();
        });
        connect(_quality, &QPushButton::clicked, this, [this] { openQuality(); });
        connect(_callTool, &QPushButton::clicked, this, [this] {
            act("call", [](SessionModel* m) { return m->startCall(); });
        });
        connect(_clipboardTool, &QPushButton::clicked, this, [this] {
            if (SessionViewState* st = _screens ? _screens->state() : nullptr) {
                st->run([st] { return st->openClipboard(); }, "clipboard");
            }
        });
        connect(_folderTool, &QPushButton::clicked, this, [this] {
            if (_screens) {
                async::spawn(_screens->shareFolder(), "share folder");
            }
        });
        connect(_recordTool, &QPushButton::clicked, this, [this] {
            SessionModel* m = model();
            if (!m) {
                return;
            }
            // Read from the session at the click, since the label could be out of date. Stopping
            // is awaited under the "recording" key; asking is not, and its pending state comes
            // back through the facts instead.
            if (m->hostFacts().recording) {
                act("recording", [](SessionModel* s) { return s->stopRecording(); });
            } else {
                // Sends the consent request and waits for the answer itself; nothing to fail.
                m->requestRecording();
            }
            refresh();
        });
        connect(_clearMarks, &QPushButton::clicked, this, [this] {
            if (SessionModel* m = model()) {
                m->clearAnnotations();
            }
            refresh();
        });
        connect(_reportTool, &QPushButton::clicked, this, [this] {
            if (SessionViewState* st = _screens ? _screens->state() : nullptr) {
                st->run([st] { return st->openReport(); }, "report a problem");
            }
        });
    }

    // The option picker over the window; a chosen preset, also the current one, goes to the
    // session, and dismissing it changes nothing.
    void openQuality() {
        if (!model()) {
            return;
        }
        QPointer<QWidget> context = this;
        const bool a = ar();
        act("quality", [context, a](SessionModel* m) { return pickQuality(context, a, m); });
    }

    // Static so that the waiting task cannot touch the page. The raw session pointer is used only
    // before the first wait; after it the guarded copy is checked instead.
    static QCoro::Task<void> pickQuality(QPointer<QWidget> context, bool a, SessionModel* m) {
        QPointer<SessionModel> model = m;
        std::vector<std::pair<std::string, QString>> options;
        // The picker returns the preset's own string, which is what the session takes; the
        // translated label serves for display alone.
        for (const char* preset : kQualityPresets) {
            options.emplace_back(preset, qualityLabel(preset, a));
        }
        const QString title = zorv::tr(a, "Video quality", "جودة الفيديو");
        const std::string selected = m->hostFacts().qualityPreset;
        const auto chosen = co_await pickOption<std::string>(context, title, options, selected);
        if (chosen && model) {
            co_await model->setQuality(*chosen);
        }
    }

    // Labels are rewritten on each refresh because several depend on state: the clipboard, folder,
    // quality and recording buttons say what a click would do or what has happened. The session is
    // fetched again here for values that are not among the facts, with a fallback for null.
    void refreshTools(const HostFacts& f, bool ready) {
        const bool a = ar();
        _changeScreen->setText(zorv::tr(a, "Change screen", "تغيير الشاشة"));
        // The shared screen cannot be changed while recording, nor while a change is already
        // running.
        _changeScreen->setEnabled(!f.recording && !_screens->running("share"));
        _switching->setVisible(!f.unattended);
        _switching->setText(zorv::tr(a, "Let them switch screens", "السماح بالتبديل بين الشاشات"));
        _switching->setChecked(f.displaySwitchAllowed);
        // The mark goes with the direction of the next click: switching that is off would be
        // granted by it, switching that is on would be withdrawn. The folder button below follows
        // the same rule.
        markGrants(_switching, !f.displaySwitchAllowed);
        _switching->setEnabled(ready && !_screens->running("switching"));
        SessionModel* m = model();
        _quality->setText(currentQualityLabel(f.qualityPreset, m ? m->effectiveQuality() : "",
                                              a));
        _callTool->setVisible(m && m->canCall() && m->callPhase() == "idle");
        _callTool->setText(zorv::tr(a, "Start a voice call", "بدء مكالمة صوتية"));
        markGrants(_callTool);
        _callTool->setEnabled(!_screens->running("call"));
        _clipboardTool->setText(m && m->hasReceived()
                                    ? zorv::tr(a, "Clipboard item received", "تم استلام عنصر حافظة")
                                    : zorv::tr(a, "Clipboard", "الحافظة"));
        _clipboardTool->setEnabled(ready);
        _folderTool->setText(f.sharedFolder ? zorv::tr(a, "Stop folder sharing", "إيقاف مشاركة المجلد")
                                            : zorv::tr(a, "Share folder", "مشاركة مجلد"));
        _folderTool->setEnabled(ready && !_screens->running("folder"));
        markGrants(_folderTool, !f.sharedFolder);
        // Absent while a finished recording waits to be saved or dropped.
        _recordTool->setVisible(!f.recordingWaits);
        // Recording wins over a pending request, and the plain label is left for when neither
        // holds. The button is disabled while the answer is pending, so the request is not sent
        // twice.
        _recordTool->setText(f.recording                   ? zorv::tr(a, "Stop recording", "إيقاف التسجيل")
                             : f.recordingRequestPending ? zorv::tr(a, "Waiting for consent", "بانتظار الموافقة")
                                                         : zorv::tr(a, "Record", "تسجيل"));
        _recordTool->setEnabled(!f.recordingRequestPending && !_screens->running("recording"));
        const QString recordKind = f.recording || f.recordingRequestPending ? QStringLiteral("outlined")
                                                                           : QStringLiteral("text");
        // Repolishes only when the kind really changes. The page refreshes often, and polishing
        // recomputes the style each time.
        if (_recordTool->property("zorvButton").toString() != recordKind) {
            _recordTool->setProperty("zorvButton", recordKind);
            _recordTool->style()->unpolish(_recordTool);
            _recordTool->style()->polish(_recordTool);
        }
        _clearMarks->setVisible(m && !m->annotations().empty());
        _clearMarks->setText(zorv::tr(a, "Clear marks", "مسح العلامات"));
        _reportTool->setText(zorv::tr(a, "Report a problem", "الإبلاغ عن مشكلة"));
    }

    // The single path from session to screen. It takes the facts once and hands the same copy to
    // the cards, so they cannot disagree about a change that arrives halfway. Without a session it
    // returns and leaves the widgets as they were last drawn.
    void refresh() {
        SessionModel* m = model();
        if (!m || !_screens) {
            return;
        }
        const HostFacts f = m->hostFacts();
        const bool connected = m->connected();
        const bool ready = m->ready();
        refreshControlRequest(f);
        refreshDisplayRequest(f);
        refreshOffers();
        refreshStatusCard(f, connected, ready);
        refreshCallCard(m);
        refreshTools(f, ready);
        if (SessionViewState* st = _screens->state()) {
            _panel->refresh(st->sendingFile);
        }
    }

    // Guarded, since the screens object does not own this page and may go first; the handlers that
    // can run afterwards test it before use.
    QPointer<HostScreens> _screens;
    QVBoxLayout* _column;
    QHBoxLayout* _row;
    CollaborationPanel* _panel = nullptr;
    // Which side of kWide the panel was last placed for. It means nothing until _panelPlaced is
    // true.
    bool _panelWide = false;
    bool _panelPlaced = false;
    Pane* _controlCard;
    QLabel *_crTitle, *_crText, *_crPreparing, *_crAsk;
    CodeDisplay* _crCode;
    QPushButton *_crNotNow, *_crAllow, *_crDifferent;
    QCheckBox* _crClipboard;
    QPushButton *_callTool, *_clipboardTool, *_folderTool, *_recordTool, *_clearMarks, *_reportTool;
    Pane* _callCard;
    QLabel *_callIcon, *_callText;
    QPushButton *_callMic, *_callEnd;
    Pane* _displayCard;
    QWidget* _offers;
    QVBoxLayout* _offerList;
    // The panes on screen, keyed by offer id, with the body kept beside its pane so that it can be
    // updated without a search. The pointers do not own anything: the widgets belong to _offers by
    // Qt parentage, so a removed entry needs an explicit delete.
    std::map<std::string, std::pair<Pane*, FileOfferBody*>> _offerPanes;
    QLabel *_drTitle, *_drText;
    QPushButton *_drNotNow, *_drAllow;
    Pane* _statusCard;
    QLabel* _dot;
    QLabel* _statusLine;
    StatusPill *_controlPill, *_qualityPill, *_matchedPill, *_recordingPill, *_identityPill;
    StatusPill* _agentPill;
    QPushButton *_supervise, *_secretEntry;
    InlineNotice* _unconfirmed;
    LtrText* _codeLine;
    QWidget* _compare;
    QLabel* _compareHeading;
    SecurityCodeBig* _bigCode;
    QPushButton *_matches, *_different;
    InlineNotice* _privacy;
    QPushButton* _controlButton;
    QLabel* _panicNote;
    Pane* _toolsCard;
    QPushButton *_changeScreen, *_switching, *_quality;
    SharedPreview* _preview;
};

}  // namespace

// The large security-code tile: always left to right, scaled down (never up) to fit.
SecurityCodeBig::SecurityCodeBig(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("securityCodeBig"));
    setLayoutDirection(Qt::LeftToRight);
    setMinimumHeight(96);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SecurityCodeBig::setCode(const QString& code, const QString& spoken) {
    _code = code;
    // Painted text is invisible to a screen reader, so the caption becomes the accessible name and
    // the digits the description. Both have to be set with each new code, together with the
    // repaint.
    setAccessibleName(spoken);
    setAccessibleDescription(code);
    update();
}

void SecurityCodeBig::paintEvent(QPaintEvent*) {
    const ColorScheme& k = ZorvDesign::current().scheme;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(rect()), 18, 18);
    // A scheme without container colours falls back to the primary colour here and to its matching
    // text colour at the pen below. Change both together to keep the digits readable on the tile.
    p.fillPath(tile, k.primaryContainer.isValid() ? k.primaryContainer : k.primary);
    QFont font = digitsFont();
    font.setPointSize(48);
    font.setWeight(QFont::ExtraBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    // Measured at full size with the letter spacing already set, because the spacing counts
    // towards the advance.
    const int natural = QFontMetrics(font).horizontalAdvance(_code);
    const int room = width() - 32;
    // The second test avoids a division by zero: an empty code has width 0, and a tile narrower
    // than 32 has negative room, so the first test alone would let it through.
    if (natural > room && natural > 0) {
        // With 300 of room and a natural width of 400 this gives 48 * 300 / 400 = 36 points. The
        // floor of 8 also catches negative room, which would otherwise produce an invalid size.
        font.setPointSizeF(std::max(8.0, 48.0 * room / natural));
    }
    p.setFont(font);
    p.setPen(k.onPrimaryContainer.isValid() ? k.onPrimaryContainer : k.onPrimary);
    // The paragraph's own direction, not the painter's: groups of digits with spaces between
    // them read right to left in an Arabic window otherwise.
    QTextOption option(Qt::AlignCenter);
    // The widget's layout direction alone does not settle this; the text option carries its own
    // direction for the paragraph it lays out.
    option.setTextDirection(Qt::LeftToRight);
    p.drawText(QRectF(rect()), _code, option);
}

// Digits of one width, so the groups line up as they are read out.
QFont SecurityCodeBig::digitsFont() {
    QFont font = QWidget().font();
    const QFontMetrics m(font);
    if (m.horizontalAdvance(QLatin1Char('1')) != m.horizontalAdvance(QLatin1Char('0'))) {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    }
    return font;
}

// Keeps the page class private to this unit. The page is returned without a parent, so the caller
// has to put it into a layout or delete it.
QWidget* makeHostSharingPage(HostScreens* screens) {
    return new SharingPage(screens);
}

}  // namespace zorv
