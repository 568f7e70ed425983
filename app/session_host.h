// The host's pages of the session screen: the screen choice shown before the first capture
// ("screenChoice") and the sharing screen while it runs ("sharing"): the status card with the
// security-code comparison and the control button, the control and display request cards, the
// host tools and the live preview of what is shared.
//
// They read the session through `SessionModel::hostFacts()` and act only through the model's
// operations, every failing one through `SessionViewState::act`.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QObject>
#include <QFont>
#include <QWidget>

#include <cstdint>
#include <functional>

#include <optional>
#include <set>
#include <string>

class QDialog;

namespace zorv {

class SessionModel;
class SessionView;
class SessionViewState;

class HostScreens : public QObject {
    Q_OBJECT
public:
    // Fills the view's host pages; the pages live as long as the view.
    static HostScreens* install(SessionView* view);

    SessionView* view() const { return _view; }
    SessionModel* session() const;
    SessionViewState* state() const;
    bool arabic() const;

    // "Include sound": kept for the life of the screen and used by every capture it starts.
    bool shareAudio = false;

    // Lets the host pick a display (one display: at once) and starts or replaces the capture;
    // failures are shown as notices. A second call while one runs does nothing.
    QCoro::Task<void> share();
    // "Let them switch screens?": true only for "Allow".
    QCoro::Task<bool> confirmDisplaySharing();
    // Stops a shared folder at once, or asks for one ("Choose a folder to share with this
    // helper") and shares it; failures are shown as notices.
    QCoro::Task<void> shareFolder();
    // Runs `action` through `act` once at a time per key: a second press on the same button
    // while the first runs does nothing.
    void once(const std::string& key, std::function<QCoro::Task<void>()> action);
    bool running(const std::string& key) const { return _running.count(key) > 0; }

Q_SIGNALS:
    void changed();

private:
    explicit HostScreens(SessionView* view);
    QPointer<SessionView> _view;
    std::set<std::string> _running;
};

struct AgentRequest;
// HostShell's helper label of an agent: "AI agent «name» for «person»", names isolated.
QString agentLabel(const AgentRequest& agent, bool arabic);
// "Full control: N min left", N the whole seconds left divided by 60, rounded up.
QString agentTimeLabel(std::int64_t leftMs, bool arabic);

// Text from the peer or the server, isolated (FSI...PDI) inside a sentence.
QString isolated(const std::string& text);
// Lays `child` out on `page`: centred, at most `width` wide, inside a vertically scrolling
// area with `margin` on every side.
void centered(QWidget* page, QWidget* child, int width = 560, int margin = 24);

// Waits for a dialog opened with open(); Rejected when it goes away unanswered.
QCoro::Task<int> dialogResult(QDialog* dialog);

// The live preview: the host's own capture fitted into a 16:9 frame with rounded corners,
// the viewer's marks over it. The capture's frames flow only while the preview is shown.
class SharedPreview : public QWidget {
    Q_OBJECT
public:
    explicit SharedPreview(HostScreens* screens, QWidget* parent = nullptr);
    ~SharedPreview() override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<HostScreens> _screens;
    QPointer<SessionModel> _model;
};

// The large security-code tile: always left to right, 48 pt digits of one width, scaled down
// (never up) to fit; read out as `spoken`.
class SecurityCodeBig : public QWidget {
public:
    explicit SecurityCodeBig(QWidget* parent);
    void setCode(const QString& code, const QString& spoken);
    QString code() const { return _code; }
    QSize sizeHint() const override { return QSize(320, 96); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    static QFont digitsFont();
    QString _code;
};

// The pages, built by HostScreens::install.
QWidget* makeHostChoicePage(HostScreens* screens);
QWidget* makeHostSharingPage(HostScreens* screens);
QWidget* makeHostConsentPage(HostScreens* screens);
QWidget* makeHostInvitationPage(HostScreens* screens);
// The viewer's waiting screen and the end summary of both sides (session_edges.cpp).
QWidget* makeViewerWaitingPage(HostScreens* screens);
QWidget* makeEndSummaryPage(HostScreens* screens);
// The host's screen while a workspace member watches a view-only preview.
QWidget* makeHostPreviewPage(HostScreens* screens);

// "Copy invitation": three lines, the code as the session holds it and the server's base
// address exactly as the Api holds it.
QString invitationText(const std::string& code, const std::string& passcode,
                       const std::string& server);
// "Copy join link": the base's scheme, host and port, the path "/" and the one query
// parameter "join", encoded.
QString joinLink(const std::string& server, const std::string& code);

}  // namespace zorv
