// The session screen's status layer: the stage notices (a column of cards over the remote
// screen), the peer-screen cover, the six banners of the screens without a stage, the session
// header with its end button and elapsed time, and the connection indicator. Every widget is
// made once and updated in place from the session at each rebuild of the screen.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

class QHBoxLayout;
class QVBoxLayout;
class QToolButton;

namespace zorv {

class ClockTimer;
class SessionModel;
class SessionViewState;

// A tooltip text that Qt will not guess to be markup.
QString plainToolTip(const QString& text);

// A one-line label, then " · " and the time since `startedAt`, ticking once a second.
class SessionElapsedLabel : public QLabel {
    Q_OBJECT
public:
    explicit SessionElapsedLabel(QWidget* parent = nullptr);
    ~SessionElapsedLabel() override;
    void setFields(const QString& label, std::optional<std::int64_t> startedAtWallMs);
    QString fullText() const;

Q_SIGNALS:
    void rendered();

private:
    void tick();
    void render();
    QString _label;
    std::optional<std::int64_t> _startedAt;
    std::unique_ptr<ClockTimer> _timer;
};

// The link dot (9 across): amber until connected, then green, amber or orange-red.
class ConnectionDot : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionDot(QWidget* parent = nullptr);
    void setColor(QColor color);
    QColor color() const { return _color; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor _color;
};

// The dot, the peer's name when asked for, and the link word, with the tooltip.
class ConnectionIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionIndicator(bool onDark, QWidget* parent = nullptr);
    void refresh(const SessionModel& session, bool showPeer, bool arabic);
    QLabel* peerLabel() const { return _peer; }
    QLabel* wordLabel() const { return _word; }
    ConnectionDot* dot() const { return _dot; }
    static QColor dotColor(const SessionModel& session);

private:
    ConnectionDot* _dot;
    QLabel* _peer;
    QLabel* _word;
};

// The end or close button: "End session" while the session runs, "Close" once it ended.
class SessionEndButton : public QPushButton {
    Q_OBJECT
public:
    explicit SessionEndButton(SessionViewState* state, QWidget* parent = nullptr);
    void refresh();
    // Its text follows the system's text scale up to this many times.
    static constexpr double kMaxTextScale = 1.6;

private:
    void followTextScale();
    QPointer<SessionViewState> _state;
    int _textSize = 0;
};

// The header bar of the screens without a stage.
class SessionHeader : public QFrame {
    Q_OBJECT
public:
    explicit SessionHeader(SessionViewState* state, QWidget* parent = nullptr);
    void refresh();
    QLabel* title() const { return _title; }
    SessionElapsedLabel* elapsed() const { return _elapsed; }
    SessionEndButton* endButton() const { return _end; }

private:
    QPointer<SessionViewState> _state;
    QLabel* _title;
    SessionElapsedLabel* _elapsed;
    SessionEndButton* _end;
};

// One dark card of the stage notices; with a dismiss callback it has a close button.
class StageNoticeCard : public QFrame {
    Q_OBJECT
public:
    explicit StageNoticeCard(const QString& kind, QWidget* parent = nullptr);
    QVBoxLayout* body() const { return _body; }
    void setDismiss(std::function<void()> onDismiss, bool arabic);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QVBoxLayout* _body;
    QToolButton* _close;
    std::function<void()> _onDismiss;
};

// The column of stage notices, at most 520 wide, in the fixed order of its kinds.
class StageNotices : public QWidget {
    Q_OBJECT
public:
    explicit StageNotices(SessionViewState* state, QWidget* parent = nullptr);
    void refresh();
    // Centred in `area`, 12 from its sides, from its top.
    // Spanning `area`'s width: `top` below its top edge when `fromTop`, else `bottom` above its
    // bottom edge.
    void place(const QRect& area, bool fromTop, int offset);
    // The kinds shown now, in order.
    QStringList shownKinds() const;
    QWidget* entry(const QString& kind) const;
    static const QStringList& kinds();

private:
    QLabel* text(const QString& kind, const char* name);
    QPushButton* button(const QString& kind, const char* name, bool filled);
    // The file offer cards, kept by transfer id; true while any shows.
    bool refreshOffers();
    QPointer<SessionViewState> _state;
    QVBoxLayout* _column;
    std::map<QString, QWidget*> _entries;
    std::map<QString, QWidget*> _parts;
    std::map<std::string, StageNoticeCard*> _offers;
};

// The full cover over the stage while the remote picture cannot be shown.
class PeerScreenCover : public QWidget {
    Q_OBJECT
public:
    explicit PeerScreenCover(SessionViewState* state, QWidget* parent = nullptr);
    // Shows or hides itself; true while covering.
    bool refresh();
    QLabel* title() const { return _title; }
    QLabel* body() const { return _body; }

private:
    QPointer<SessionViewState> _state;
    QLabel* _icon;
    QLabel* _title;
    QLabel* _body;
    QPushButton* _details;
};

// The six banners, each in its slot of the banner column.
class SessionBanners : public QObject {
    Q_OBJECT
public:
    SessionBanners(SessionViewState* state, QWidget* column);
    void refresh(const QStringList& shown);

private:
    QWidget* slot(const QString& name);
    QLabel* text(const QString& banner, const char* name);
    QPushButton* button(const QString& banner, const char* name, bool filled);
    QPointer<SessionViewState> _state;
    QPointer<QWidget> _column;
    std::map<QString, QWidget*> _parts;
};

}  // namespace zorv
