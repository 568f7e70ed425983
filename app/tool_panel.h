#pragma once
// Dialogs inside the window: the route that holds one dialog over a scrim, the tool panel
// shell of every larger tool dialog, the one confirmation dialog, and transient notices.

#include <QCoro/QCoroTask>

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QVariant>
#include <QWidget>

#include <coroutine>
#include <memory>

class QHBoxLayout;
class QVBoxLayout;
class QPushButton;

// One dialog over its window: a scrim that covers the window, with the dialog's content
// on top. While it is open the rest of the window takes no input; Escape or a click on the
// scrim closes it without a result (when dismissible).
class DialogRoute : public QWidget {
    Q_OBJECT
public:
    // Opens `content` over the window of `context`; the route owns the content.
    static DialogRoute* open(QWidget* context, QWidget* content, bool dismissible = true);

    // Closes the route with `result` (an invalid QVariant is "no result"). Safe to repeat.
    void close(const QVariant& result = {});
    // Closes the route with `result` whenever `button` is clicked.
    void closeOn(QAbstractButton* button, const QVariant& result = {});
    bool isClosed() const { return _state->done; }
    QWidget* content() const { return _content; }
    // Where the content sits inside the route.
    QRect contentGeometry() const;

    struct State {
        bool done = false;
        QVariant value;
        std::coroutine_handle<> waiter;
    };
    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
        QVariant await_resume() const { return state->value; }
    };
    // Waits for the route to close, also when its window goes away first (no result then).
    Awaiter closed() const { return Awaiter{_state}; }

    ~DialogRoute() override;

Q_SIGNALS:
    void finished(const QVariant& result);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    DialogRoute(QWidget* window, QWidget* content, bool dismissible);
    void relayout();
    void refit();
    void scheduleRefit();
    void watch(QObject* object);
    void finish(const QVariant& result);

    QPointer<QWidget> _window;
    QWidget* _content;
    bool _dismissible;
    std::shared_ptr<State> _state = std::make_shared<State>();
    QList<QPointer<QWidget>> _disabled;
    QPointer<QWidget> _restoreFocus;
    QTimer _refitTimer;  // one refit once a change's layouts have run
};

// The shell of a tool dialog: a header with the title and a close button, the body taking
// the remaining height, and an optional action row. Fills the window on small windows
// (fillsScreen), else at most maxWidth by maxHeight with 24 pixels to the window's edges.
class ToolPanel : public QWidget {
    Q_OBJECT
public:
    ToolPanel(const QString& title, QWidget* body, const QList<QWidget*>& actions, qreal maxWidth,
              qreal maxHeight, QWidget* parent = nullptr);

    // Opens the panel as the content of a route over the window of `context`.
    static DialogRoute* open(QWidget* context, ToolPanel* panel);

    void setTitle(const QString& title);
    qreal maxWidth() const { return _maxWidth; }
    qreal maxHeight() const { return _maxHeight; }
    void setMaxHeight(qreal height) { _maxHeight = height; }
    // Whether the panel currently fills its window.
    bool fillsWindow() const { return _fills; }
    void setFillsWindow(bool fills);

    QLabel* titleLabel() const { return _title; }
    QToolButton* closeButton() const { return _close; }
    QWidget* body() const { return _body; }
    // The action row, or none when there are no actions.
    QWidget* actionRow() const { return _actionRow; }
    int dividerCount() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;

private:
    QLabel* _title;
    QToolButton* _close;
    QWidget* _body;
    QWidget* _actionRow = nullptr;
    qreal _maxWidth, _maxHeight;
    bool _fills = false;
};

// Asks to confirm an action. Answers true only when the confirm button was pressed;
// Cancel, Escape, a click outside, or the window going away answer false. The texts and
// layout follow the language of `context` (isArabic).
// `cancelLabel` replaces "Cancel" when given.
QCoro::Task<bool> confirmAction(QWidget* context, QString message, QString confirmLabel,
                                QString title, bool destructive = false, QString cancelLabel = {});

// Where a screen shows transient notices: floating at the bottom of `area`.
class NoticeHost : public QObject {
    Q_OBJECT
public:
    explicit NoticeHost(QWidget* area);
    ~NoticeHost() override;
    void show(const QString& text);
    // The text shown now, empty when none.
    QString currentText() const;
    QLabel* noticeLabel() const { return _label; }
    static constexpr int showMs = 4000;

    // The host of the nearest ancestor of `context` (itself included) that has one.
    static NoticeHost* find(const QWidget* context);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void next();
    void place();
    QWidget* _area;
    // Shown in the area's window, over any dialog open there: a notice given while a dialog
    // is open (an export saved from it) must not show behind it.
    QPointer<QLabel> _label;
    QTimer _timer;
    QStringList _queue;
};

// Shows `text` as a transient notice in the context's notice host; without one, nothing.
void showNotice(QWidget* context, const QString& text);
