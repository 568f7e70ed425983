// The small pieces of the session keyboard's widgets: symbols, the long press, the anchored
// menu, the typing field, and the hosts (desktop key menu, send-keys sheet, text composer).
#include "app/session_keyboard_view.h"

#include "app/design.h"
#include "app/widgets.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>

#include <algorithm>
#include <cmath>

namespace zorv {

// The text is put between U+2066 (left-to-right isolate) and U+2069 (pop isolate), so a key
// combination keeps its order inside a right-to-left line. The result is two units longer than the
// input, so it is for display, not for comparing with the raw text.
QString leftToRight(const QString& text) {
    return QChar(0x2066) + text + QChar(0x2069);
}

// ---- symbols ----

QIcon keyIcon(KeyIcon icon, const QColor& color, int size) {
    // The pixmap has twice the pixels in each direction and a device pixel ratio of 2, so the
    // painter still works in logical units from 0 to size. A size of 22 gives 44 by 44 pixels
    // while the drawing code below keeps counting to 22.
    QPixmap pm(size * 2, size * 2);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // The stroke grows with the symbol but does not drop below 1.5: size 22 gives about 1.83,
    // while size 16 would give 1.33 and is raised to 1.5.
    QPen pen(color, std::max(1.5, s / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Coordinates below are fractions of the symbol's side, so one drawing serves any size: at
    // size 22, pt(0.5, 0.25) is the point (11, 5.5).
    auto pt = [s](double x, double y) { return QPointF(x * s, y * s); };
    auto arrow = [&](QPointF from, QPointF to) {
        p.drawLine(from, to);
        // d is the unit vector along the shaft and n is perpendicular to it. Both strokes of the
        // head go back 0.22 of the side along d and the same distance sideways, which makes 45
        // degree barbs. The division by the length means that from and to must differ.
        const QPointF d = (to - from) / std::hypot(to.x() - from.x(), to.y() - from.y());
        const QPointF n(-d.y(), d.x());
        const double h = 0.22 * s;
        p.drawLine(to, to - d * h + n * h);
        p.drawLine(to, to - d * h - n * h);
    };
    // Some values share a drawing, and a few add a detail by testing icon again inside the case.
    // There is no default branch: a value without a case gives a fully transparent icon.
    switch (icon) {
        case KeyIcon::keyboard:
        case KeyIcon::hide:
            p.drawRoundedRect(QRectF(pt(0.1, 0.25), pt(0.9, 0.72)), 0.08 * s, 0.08 * s);
            for (int i = 0; i < 4; ++i) {
                // A point drawn with the round-capped pen is a dot as wide as the stroke, which is
                // enough for a key at this scale.
                p.drawPoint(pt(0.24 + i * 0.17, 0.4));
                p.drawPoint(pt(0.24 + i * 0.17, 0.52));
            }
            p.drawLine(pt(0.32, 0.62), pt(0.68, 0.62));
            if (icon == KeyIcon::hide) {
                arrow(pt(0.5, 0.76), pt(0.5, 0.95));
            }
            break;
        case KeyIcon::lock:
            p.drawRoundedRect(QRectF(pt(0.25, 0.45), pt(0.75, 0.85)), 0.06 * s, 0.06 * s);
            // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three
            // o'clock. Start 0 with span 180 * 16 is therefore the upper half of the ellipse, the
            // bow of the lock.
            p.drawArc(QRectF(pt(0.33, 0.18), pt(0.67, 0.62)), 0, 180 * 16);
            break;
        case KeyIcon::check:
            p.drawPolyline(QPolygonF({pt(0.2, 0.52), pt(0.42, 0.72), pt(0.8, 0.3)}));
            break;
        case KeyIcon::arrowLeft:
        case KeyIcon::back:
            arrow(pt(0.8, 0.5), pt(0.2, 0.5));
            break;
        case KeyIcon::arrowRight:
            arrow(pt(0.2, 0.5), pt(0.8, 0.5));
            break;
        case KeyIcon::arrowUp:
        case KeyIcon::expandLess:
            arrow(pt(0.5, 0.8), pt(0.5, 0.2));
            break;
        case KeyIcon::arrowDown:
        case KeyIcon::expandMore:
            arrow(pt(0.5, 0.2), pt(0.5, 0.8));
            break;
        case KeyIcon::close:
        case KeyIcon::remove:
            p.drawLine(pt(0.28, 0.28), pt(0.72, 0.72));
            p.drawLine(pt(0.72, 0.28), pt(0.28, 0.72));
            break;
        case KeyIcon::tab:
            arrow(pt(0.15, 0.5), pt(0.75, 0.5));
            p.drawLine(pt(0.85, 0.3), pt(0.85, 0.7));
            break;
        case KeyIcon::enter:
            p.drawPolyline(QPolygonF({pt(0.8, 0.25), pt(0.8, 0.6), pt(0.25, 0.6)}));
            arrow(pt(0.5, 0.6), pt(0.2, 0.6));
            break;
        case KeyIcon::home:
            p.drawPolyline(QPolygonF({pt(0.15, 0.5), pt(0.5, 0.18), pt(0.85, 0.5)}));
            p.drawPolyline(
                QPolygonF({pt(0.27, 0.42), pt(0.27, 0.82), pt(0.73, 0.82), pt(0.73, 0.42)}));
            break;
        case KeyIcon::copy:
        case KeyIcon::clipboard:
            p.drawRoundedRect(QRectF(pt(0.32, 0.28), pt(0.82, 0.88)), 0.06 * s, 0.06 * s);
            p.drawPolyline(QPolygonF({pt(0.18, 0.7), pt(0.18, 0.12), pt(0.64, 0.12)}));
            break;
        case KeyIcon::paste:
            p.drawRoundedRect(QRectF(pt(0.2, 0.2), pt(0.8, 0.88)), 0.06 * s, 0.06 * s);
            p.drawRect(QRectF(pt(0.38, 0.12), pt(0.62, 0.26)));
            break;
        case KeyIcon::received:
        case KeyIcon::files:
            p.drawRoundedRect(QRectF(pt(0.18, 0.45), pt(0.82, 0.85)), 0.06 * s, 0.06 * s);
            arrow(pt(0.5, 0.1), pt(0.5, 0.62));
            break;
        case KeyIcon::more:
            // The shapes above are outlines because the brush is off. These dots are filled, so
            // the brush has to be set to the same colour as the pen.
            p.setBrush(color);
            for (int i = 0; i < 3; ++i) {
                p.drawEllipse(pt(0.25 + i * 0.25, 0.5), 0.06 * s, 0.06 * s);
            }
            break;
        case KeyIcon::pin:
            p.drawLine(pt(0.5, 0.55), pt(0.5, 0.9));
            p.drawPolygon(
                QPolygonF({pt(0.3, 0.55), pt(0.7, 0.55), pt(0.62, 0.15), pt(0.38, 0.15)}));
            break;
        case KeyIcon::shield:
            p.drawPolygon(QPolygonF({pt(0.5, 0.1), pt(0.82, 0.22), pt(0.78, 0.6), pt(0.5, 0.9),
                                     pt(0.22, 0.6), pt(0.18, 0.22)}));
            break;
        case KeyIcon::folder:
            p.drawPolygon(QPolygonF({pt(0.12, 0.25), pt(0.42, 0.25), pt(0.5, 0.35),
                                     pt(0.88, 0.35), pt(0.88, 0.8), pt(0.12, 0.8)}));
            break;
        case KeyIcon::switchApps:
            arrow(pt(0.2, 0.35), pt(0.8, 0.35));
            arrow(pt(0.8, 0.65), pt(0.2, 0.65));
            break;
        case KeyIcon::sliders:
        case KeyIcon::quality:
            for (int i = 0; i < 3; ++i) {
                const double y = 0.28 + i * 0.22;
                p.drawLine(pt(0.15, y), pt(0.85, y));
                p.setBrush(color);
                p.drawEllipse(pt(0.3 + i * 0.2, y), 0.06 * s, 0.06 * s);
                p.setBrush(Qt::NoBrush);
            }
            break;
        case KeyIcon::hangUp:
        case KeyIcon::call:
            p.drawArc(QRectF(pt(0.12, 0.3), pt(0.88, 0.9)), 20 * 16, 140 * 16);
            p.drawLine(pt(0.2, 0.5), pt(0.25, 0.66));
            p.drawLine(pt(0.8, 0.5), pt(0.75, 0.66));
            break;
        case KeyIcon::tools:
            p.drawRect(QRectF(pt(0.18, 0.18), pt(0.44, 0.44)));
            p.drawRect(QRectF(pt(0.56, 0.18), pt(0.82, 0.44)));
            p.drawRect(QRectF(pt(0.18, 0.56), pt(0.44, 0.82)));
            p.drawRect(QRectF(pt(0.56, 0.56), pt(0.82, 0.82)));
            break;
        case KeyIcon::pan:
            arrow(pt(0.5, 0.5), pt(0.5, 0.12));
            arrow(pt(0.5, 0.5), pt(0.5, 0.88));
            arrow(pt(0.5, 0.5), pt(0.12, 0.5));
            arrow(pt(0.5, 0.5), pt(0.88, 0.5));
            break;
        case KeyIcon::zoom:
            p.drawEllipse(QRectF(pt(0.15, 0.15), pt(0.65, 0.65)));
            p.drawLine(pt(0.6, 0.6), pt(0.85, 0.85));
            p.drawLine(pt(0.3, 0.4), pt(0.5, 0.4));
            p.drawLine(pt(0.4, 0.3), pt(0.4, 0.5));
            break;
        case KeyIcon::draw:
            p.drawLine(pt(0.2, 0.8), pt(0.75, 0.25));
            p.drawLine(pt(0.15, 0.85), pt(0.25, 0.82));
            break;
        case KeyIcon::display:
        case KeyIcon::fit:
        case KeyIcon::fullScreen:
            p.drawRoundedRect(QRectF(pt(0.12, 0.2), pt(0.88, 0.7)), 0.05 * s, 0.05 * s);
            p.drawLine(pt(0.38, 0.85), pt(0.62, 0.85));
            if (icon != KeyIcon::display) {
                p.drawRect(QRectF(pt(0.32, 0.34), pt(0.68, 0.56)));
            }
            break;
        case KeyIcon::touch:
        case KeyIcon::rightClick:
            p.drawRoundedRect(QRectF(pt(0.28, 0.12), pt(0.72, 0.88)), 0.2 * s, 0.2 * s);
            p.drawLine(pt(0.5, 0.12), pt(0.5, 0.42));
            if (icon == KeyIcon::rightClick) {
                p.setBrush(color);
                p.drawRect(QRectF(pt(0.5, 0.12), pt(0.7, 0.42)));
            }
            break;
        case KeyIcon::chat:
            p.drawRoundedRect(QRectF(pt(0.12, 0.15), pt(0.88, 0.68)), 0.1 * s, 0.1 * s);
            p.drawLine(pt(0.3, 0.68), pt(0.22, 0.88));
            break;
        case KeyIcon::mic:
            p.drawRoundedRect(QRectF(pt(0.38, 0.1), pt(0.62, 0.6)), 0.12 * s, 0.12 * s);
            // Starting at 180 degrees and spanning another 180 draws the lower half of the
            // ellipse, the reverse of the lock's bow.
            p.drawArc(QRectF(pt(0.25, 0.3), pt(0.75, 0.75)), 180 * 16, 180 * 16);
            p.drawLine(pt(0.5, 0.75), pt(0.5, 0.9));
            break;
        case KeyIcon::sound:
            p.drawPolygon(QPolygonF({pt(0.15, 0.38), pt(0.32, 0.38), pt(0.55, 0.18),
                                     pt(0.55, 0.82), pt(0.32, 0.62), pt(0.15, 0.62)}));
            // The negative start angle centres the arc on three o'clock: it runs from 60 degrees
            // below the horizontal to 60 degrees above it.
            p.drawArc(QRectF(pt(0.5, 0.3), pt(0.8, 0.7)), -60 * 16, 120 * 16);
            break;
        case KeyIcon::info:
            p.drawEllipse(QRectF(pt(0.12, 0.12), pt(0.88, 0.88)));
            p.drawLine(pt(0.5, 0.45), pt(0.5, 0.72));
            p.drawPoint(pt(0.5, 0.32));
            break;
    }
    // Painting is ended before the pixmap goes to the icon, so that no painter is still active on
    // it when it is shared.
    p.end();
    return QIcon(pm);
}

// ---- HoldKey ----

HoldKey::HoldKey(QAbstractButton* child, std::int64_t durationMs, std::function<void()> onHold,
                 std::function<void()> onRelease)
    : QObject(child),
      _child(child),
      _duration(durationMs),
      _onHold(std::move(onHold)),
      _onRelease(std::move(onRelease)) {
    // The button is both the parent and the watched object, so this filter is destroyed along with
    // it. The child is used without a check here and must not be null.
    child->installEventFilter(this);
}

// Calls off a hold that is still waiting. One that has already been recognised keeps its flag, so
// the release that follows is still swallowed, and _onRelease is not called from here.
void HoldKey::cancel() {
    _timer.reset();
}

// A left press starts the timer, and either the timer runs out (a hold) or a release, a move off
// the button, a hide or a lost grab ends the wait. Events pass on to the button except the release
// after a recognised hold. Without _onHold nothing is watched at all, so _onRelease does not run
// either.
bool HoldKey::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _child || !_onHold) {
        return false;
    }
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() != Qt::LeftButton || !_child->isEnabled()) {
                break;
            }
            _recognised = false;
            // The callback runs later, when the button and this filter may be gone, so it goes
            // through a guarded pointer instead of this.
            QPointer<HoldKey> self = this;
            _timer = Clock::current().startTimer(_duration, [self] {
                if (!self) {
                    return;
                }
                self->_timer.reset();
                // The flag is set before _onHold runs. If that callback hides the button or takes
                // the mouse grab, the Hide or UngrabMouse case below already sees a hold in
                // progress and calls _onRelease for it.
                self->_recognised = true;
                if (self->_onHold) {
                    self->_onHold();
                }
            });
            break;
        }
        case QEvent::MouseMove: {
            auto* me = static_cast<QMouseEvent*>(event);
            // Sliding off the button calls off a waiting hold. After the hold has been recognised
            // _timer is empty, so moving away then changes nothing and the release is still
            // swallowed.
            if (_timer && !_child->rect().contains(me->position().toPoint())) {
                _timer.reset();
            }
            break;
        }
        case QEvent::MouseButtonRelease: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() != Qt::LeftButton) {
                break;
            }
            // The timer is dropped first, so that a short press cannot turn into a hold after the
            // finger is up. _onRelease runs for short presses as well as for holds.
            _timer.reset();
            const bool swallow = _recognised;
            _recognised = false;
            // _onRelease may destroy the button and this filter with it. What is needed afterwards
            // is therefore kept in locals, and no member is read once the callback has returned.
            QPointer<QAbstractButton> child = _child;
            if (_onRelease) {
                _onRelease();
            }
            // Returning true keeps the release from the button, which would then go on looking
            // pressed, so its down state has to be cleared by hand.
            if (swallow && child) {
                // The long press was the action; the release must not click as well.
                child->setDown(false);
                return true;
            }
            break;
        }
        // When the button is hidden or loses the grab, the matching release may not arrive, so the
        // press is ended here. The test on _timer and _recognised keeps _onRelease from running a
        // second time for a press that has already finished.
        case QEvent::Hide:
        case QEvent::UngrabMouse:
            if (_timer || _recognised) {
                _timer.reset();
                _recognised = false;
                if (_onRelease) {
                    _onRelease();
                }
            }
            break;
        default:
            break;
    }
    return false;
}

// ---- menu sizing and popup ----

KeyboardMenuStyle keyboardMenuStyle(int menuWidth, int windowHeight) {
    // The width is capped at 210 for the minimum only, and negative widths become 0: a menuWidth
    // of 300 gives 210 to 300, one of 150 gives 150 to 150. The height limit is three quarters of
    // the window, held between 80 and 384: a window of 400 gives 300, one of 600 would give 450
    // and gets 384.
    KeyboardMenuStyle s;
    s.minWidth = std::max(0, std::min(menuWidth, 210));
    s.maxWidth = std::max(0, menuWidth);
    s.maxHeight = std::clamp(int(std::floor(0.75 * windowHeight)), 80, 384);
    return s;
}

int keyboardPanelMaxHeight(int availableHeight) {
    // Four fifths of the available height, held between 64 and 560: 500 gives 400, 800 would give
    // 640 and gets 560, and 50 would give 40 and gets 64.
    return std::clamp(int(std::floor(0.8 * availableHeight)), 64, 560);
}

int quickKeysMenuWidth(int windowWidth) {
    // Leaves 24 units of the window free until the cap of 480 is reached: a window of 360 gives
    // 336, one of 1000 gives 480, and one narrower than 24 gives 0.
    return std::clamp(windowWidth - 24, 0, 480);
}

KeyboardPopup::KeyboardPopup(QWidget* anchor, int menuWidth)
    : QFrame(anchor, Qt::Popup | Qt::FramelessWindowHint), _menuWidth(menuWidth) {
    // The click that closes the popup must not reach the stage under it.
    setAttribute(Qt::WA_NoMouseReplay);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    _scroll = new QScrollArea;
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setFrameShape(QFrame::NoFrame);
    // The scroll area takes no focus of its own, so scrolling the menu does not move the focus to
    // it.
    _scroll->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(_scroll);
    // A popup is a window, and Qt does not pass a layout direction on to child windows, so it is
    // copied from the anchor. The anchor is used here only as parent and for its direction; openAt
    // sets the one that place measures from.
    if (anchor) {
        setLayoutDirection(anchor->layoutDirection());
    }
}

// Swaps the widget shown in the scroll area, which then owns the new one. A null content leaves
// the menu empty. The event filter moves along with the content, because it is how the menu
// notices that its height must change.
void KeyboardPopup::setContent(QWidget* content) {
    if (_content) {
        _content->removeEventFilter(this);
    }
    // The old widget is taken out first because setWidget would delete it at once. With
    // deleteLater it can finish handling an event that led to this call.
    if (QWidget* old = _scroll->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    _content = content;
    _scroll->setWidget(content);
    if (content) {
        content->installEventFilter(this);
    }
    // A menu that is already open is sized again for its new content; one that is not open yet is
    // sized by openAt.
    if (_anchor && isVisible()) {
        place();
    }
}

// The window a menu is sized to: for a menu opened from inside another menu, the session window
// under them, not the menu that holds its button.
static QWidget* sessionWindowOf(QWidget* widget) {
    QWidget* window = widget->window();
    // Each pass goes from a popup to the window of its parent widget. The walk ends at the first
    // window that is not a popup, or at a popup without a parent, which is then returned itself.
    while (window->windowType() == Qt::Popup && window->parentWidget()) {
        window = window->parentWidget()->window();
    }
    return window;
}

// The position is worked out before show, so the menu does not appear in one place and jump to
// another. The anchor is remembered because place runs again whenever the content changes.
void KeyboardPopup::openAt(QWidget* anchor) {
    _anchor = anchor;
    place();
    show();
}

// Sizes the menu from its content and the session window, then moves it next to the anchor. It can
// be repeated at any time while open, and does nothing once there is no anchor.
void KeyboardPopup::place() {
    QWidget* anchor = _anchor;
    if (!anchor) {
        return;
    }
    QWidget* window = sessionWindowOf(anchor);
    const KeyboardMenuStyle style = keyboardMenuStyle(_menuWidth, window->height());
    // minWidth does not exceed maxWidth in keyboardMenuStyle, so this comes out as maxWidth, the
    // requested menu width with negatives raised to 0.
    const int width = std::max(style.minWidth, style.maxWidth);
    int contentHeight = 0;
    if (_content) {
        // Content whose height depends on its width, such as wrapped text, is asked at the width
        // it is about to get. A negative answer means no preference, and the size hint is used
        // instead.
        contentHeight = _content->hasHeightForWidth() ? _content->heightForWidth(width)
                                                      : _content->sizeHint().height();
        if (contentHeight < 0) {
            contentHeight = _content->sizeHint().height();
        }
    }
    // Content taller than the limit is not cut off: the menu stops at maxHeight and the scroll
    // area scrolls the rest.
    const int height = std::max(0, std::min(style.maxHeight, contentHeight + chromeHeight()));
    resize(width, height);
    // Aligned to the button's end: its right edge left to right, its left edge in Arabic; kept
    // inside the session window where it fits, and on the screen.
    const bool rtl = anchor->layoutDirection() == Qt::RightToLeft;
    // The menu starts at the anchor's bottom edge. Left to right, a button 40 wide at x 500 with a
    // menu 300 wide gives 500 + 40 - 300 = 240, so both right edges meet at 540.
    QPoint at = anchor->mapToGlobal(QPoint(rtl ? 0 : anchor->width() - width, anchor->height()));
    const QRect inside(window->mapToGlobal(QPoint(0, 0)), window->size());
    // std::clamp needs a lower bound that is not above the upper one, which holds only if the menu
    // is no wider than the window. A wider menu skips this step and is held by the screen alone.
    if (inside.width() >= width) {
        at.setX(std::clamp(at.x(), inside.left(), inside.left() + inside.width() - width));
    }
    if (QScreen* screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        // The inner std::max keeps the bounds in order for a menu wider than the screen, which
        // then starts at the screen's left edge.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width)));
        // With too little room below, the menu goes above the anchor, its bottom edge on the
        // anchor's top. It is stopped at the top of the screen area, where it may cover the
        // anchor.
        if (at.y() + height > area.bottom()) {
            at.setY(std::max(area.top(), anchor->mapToGlobal(QPoint(0, 0)).y() - height));
        }
    }
    move(at);
}

// Queues another place call for a later turn of the event loop. By then the popup may be closed or
// deleted, so the call checks a guarded pointer and the visibility first.
void KeyboardPopup::refit() {
    // After the content has laid itself out again.
    QMetaObject::invokeMethod(this, [self = QPointer<KeyboardPopup>(this)] {
        if (self && self->isVisible()) {
            self->place();
        }
    }, Qt::QueuedConnection);
}

bool KeyboardPopup::eventFilter(QObject* watched, QEvent* event) {
    // New content or a pin: the menu takes the height it now needs.
    if (watched == _content && event->type() == QEvent::LayoutRequest && isVisible()) {
        // The filter sees the request before the content has handled it, so measuring now would
        // give the old height. That is why this goes through refit and not straight to place.
        refit();
    }
    return QFrame::eventFilter(watched, event);
}

// An open popup also receives presses that land outside it. Those inside it, or made when there is
// no anchor, take the ordinary path; an outside one closes the menu and may also be passed on to a
// button in the menu beneath.
void KeyboardPopup::mousePressEvent(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    if (rect().contains(event->position().toPoint()) || !_anchor) {
        QFrame::mousePressEvent(event);
        return;
    }
    // A press on another button of the menu this one was opened from is that button's press.
    QPointer<QAbstractButton> next;
    QWidget* holder = _anchor->window();
    if (holder != window() && holder->windowType() == Qt::Popup && holder->isVisible()) {
        if (QWidget* under = holder->childAt(holder->mapFromGlobal(global))) {
            auto* button = qobject_cast<QAbstractButton*>(under);
            if (!button) {
                // childAt returns the deepest widget, which may be a label or picture lying on a
                // button, so the direct parent is tried too.
                button = qobject_cast<QAbstractButton*>(under->parentWidget());
            }
            // The anchor is left out on purpose: pressing the button that opened this menu should
            // just close it, and a forwarded click would act on that button again.
            if (button && button != _anchor && button->isEnabled()) {
                next = button;
            }
        }
    }
    // The base class closes the popup for an outside press, and that may delete it. The target is
    // therefore looked up beforehand, and only the local next is used from here on.
    QFrame::mousePressEvent(event);
    if (next) {
        // The click is queued so that this menu has finished closing before the other button acts,
        // perhaps by opening a menu of its own. The button is checked again because it may have
        // vanished or been hidden meanwhile.
        QMetaObject::invokeMethod(next, [next] {
            if (next && next->isVisible()) {
                next->click();
            }
        }, Qt::QueuedConnection);
    }
}

// Runs however the menu was closed, since each way of closing ends in a hide. onClosed is copied
// first, so the function being run stays alive even if it replaces the member or destroys the
// popup.
void KeyboardPopup::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    if (auto closed = onClosed) {
        closed();
    }
}

// ---- typing field ----

RemoteTypingField::RemoteTypingField(SessionKeyboardState* state, QWidget* parent)
    : QLineEdit(parent), _state(state) {
    setObjectName(QStringLiteral("remote-direct-input"));
    setAttribute(Qt::WA_InputMethodEnabled);
    // No corrections, suggestions or capitals from the input method, nothing it learns from what
    // is typed here (it may be a password on the remote computer), no selection handles or
    // edit menu.
    setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                        Qt::ImhSensitiveData | Qt::ImhNoEditMenu | Qt::ImhNoTextHandles);
    setContextMenuPolicy(Qt::NoContextMenu);
    setDragEnabled(false);
    // The state may already hold typed text when the field is created, so the field starts out as
    // a copy of it.
    syncFromState();
}

QVariant RemoteTypingField::inputMethodQuery(Qt::InputMethodQuery query) const {
    // The system keyboard's action key is "done": Enter goes to the remote computer.
    if (query == Qt::ImEnterKeyType) {
        return int(Qt::EnterKeyDone);
    }
    return QLineEdit::inputMethodQuery(query);
}

// The state holds the real value and the field mirrors it, so a change is stored there first and
// then copied into the widget.
void RemoteTypingField::applyValue(const TypingValue& value) {
    _state->typingValue = value;
    syncFromState();
}

void RemoteTypingField::syncFromState() {
    _applying = true;
    const TypingValue v = _state->typingValue;
    // The field holds only the committed part; a composition is drawn by the input method.
    QString text = v.text;
    // With composeStart 1 and composeEnd 4, remove(1, 3) takes out the three composed units and
    // keeps what stands before and after them.
    if (v.composing()) {
        text.remove(v.composeStart, v.composeEnd - v.composeStart);
    }
    // setText also resets the cursor, the selection and the undo history, so it is skipped when
    // the text is the same.
    if (QLineEdit::text() != text) {
        setText(text);
    }
    // The stored cursor counts the composition that was just removed. A cursor of 4 with only one
    // unit left in the field is therefore brought back to 1.
    setCursorPosition(std::min<int>(v.cursor, int(text.size())));
    _applying = false;
}

bool RemoteTypingField::event(QEvent* event) {
    // Tab and Shift+Tab go to the remote computer, not to the local focus chain.
    if (event->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(event);
        if (ke->key() == Qt::Key_Tab || ke->key() == Qt::Key_Backtab) {
            // The base class would turn Tab into a focus change before keyPressEvent saw it, so
            // the handler is called directly and the event ends here.
            keyPressEvent(ke);
            return true;
        }
    }
    if (event->type() == QEvent::ShortcutOverride) {
        // The copy and paste hot keys belong to the field, not to the window's shortcuts.
        auto* ke = static_cast<QKeyEvent*>(event);
        if (sessionClipboardKey(*ke)) {
            // Accepting the override tells Qt not to fire a shortcut for this key. It then arrives
            // as a normal key press, which keyPressEvent handles.
            event->accept();
            return true;
        }
    }
    return QLineEdit::event(event);
}

// Keys are tried in order: clipboard hot keys, then keys with a fixed meaning on the remote
// computer, then printable text, and last whatever the line edit itself does with the key. The
// earlier branches accept the event and return, so a key is not handled twice.
void RemoteTypingField::keyPressEvent(QKeyEvent* event) {
    if (auto clip = sessionClipboardKey(*event)) {
        // The second argument is true for a press and false for a release, as in keyReleaseEvent.
        // If the state does not take the key, it goes on through the ordinary handling below.
        if (_state->clipboardHotKey(*clip, true)) {
            event->accept();
            return;
        }
    }
    const TypingValue old = _state->typingValue;
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            _state->_directEnter();
            event->accept();
            return;
        case Qt::Key_Tab:
            // The key is accepted even when typing is not possible at the moment. It is then
            // dropped, and does not fall back to moving the local focus.
            if (_state->_canTypeDirectly()) {
                _state->_sendChord({"Tab"});
            }
            event->accept();
            return;
        case Qt::Key_Backtab:
            if (_state->_canTypeDirectly()) {
                _state->_sendChord({"ShiftLeft", "Tab"});
            }
            event->accept();
            return;
        case Qt::Key_Backspace:
            // During a composition Backspace belongs to the input method's text, so it is consumed
            // here without deleting anything through the state.
            if (!old.composing()) {
                _state->typingBackspace();
            }
            event->accept();
            return;
        default:
            break;
    }
    const QString typed = event->text();
    // Ctrl and Meta combinations are not treated as text even if they carry some. Alt is not
    // tested, so a character typed with it still counts as printable.
    const bool command = event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
    if (!typed.isEmpty() && !command && typed.at(0).isPrint()) {
        // The new value is a fresh sentinel followed by this key's text alone; earlier text is not
        // carried over. _forwardTyping receives the old and the new value, and what it returns
        // becomes the state.
        TypingValue next = TypingValue::sentinel();
        next.text += typed;
        next.cursor = int(next.text.size());
        applyValue(_state->_forwardTyping(old, next));
        event->accept();
        return;
    }
    // Anything else (a local paste, a caret key) edits the field as usual, and whatever that
    // leaves in it is forwarded like typed text.
    QLineEdit::keyPressEvent(event);
    // An edit is forwarded with -1 for both composition ends, meaning none. If the text did not
    // change, as after a caret key, syncFromState puts the caret back where the state has it.
    if (text() != old.text) {
        applyValue(_state->_forwardTyping(old, TypingValue{text(), cursorPosition(), -1, -1}));
    } else {
        syncFromState();
    }
}

void RemoteTypingField::keyReleaseEvent(QKeyEvent* event) {
    if (auto clip = sessionClipboardKey(*event)) {
        if (_state->clipboardHotKey(*clip, false)) {
            event->accept();
            return;
        }
    }
    QLineEdit::keyReleaseEvent(event);
}

// One event can carry finished text, a running composition, or both. The commit is forwarded first
// and the preedit is then compared with the result: commit "ka" with preedit "n" sends the step
// from old to "ka" and then the step from that result to "n" as a composition.
void RemoteTypingField::inputMethodEvent(QInputMethodEvent* event) {
    const TypingValue old = _state->typingValue;
    const QString commit = event->commitString();
    const QString preedit = event->preeditString();
    TypingValue result = old;
    if (!commit.isEmpty()) {
        TypingValue next = TypingValue::sentinel();
        next.text += commit;
        next.cursor = int(next.text.size());
        result = _state->_forwardTyping(old, next);
    }
    if (!preedit.isEmpty()) {
        TypingValue next = TypingValue::sentinel();
        next.text += preedit;
        // The composition begins at 1, just behind the sentinel's single unit. A preedit of "abc"
        // ends at 4, and the cursor is put there.
        next.composeStart = 1;
        next.composeEnd = int(next.text.size());
        next.cursor = next.composeEnd;
        result = _state->_forwardTyping(result, next);
    } else if (commit.isEmpty()) {
        // The composition ended without a commit.
        result = TypingValue::sentinel();
    }
    // The result is stored before syncing because syncFromState reads the state, and it decides
    // from the composition range what the field may hold.
    _state->typingValue = result;
    syncFromState();
    if (result.composing()) {
        // The line edit draws the composition; it never enters the field's text.
        QInputMethodEvent shown(preedit, event->attributes());
        QLineEdit::inputMethodEvent(&shown);
    } else {
        if (!preedit.isEmpty()) {
            // A composition past 513 units was dropped: end it in the input method too.
            QGuiApplication::inputMethod()->reset();
        }
        // An empty event makes the line edit drop any preedit it is still drawing from an earlier
        // event.
        QInputMethodEvent cleared;
        QLineEdit::inputMethodEvent(&cleared);
    }
    event->accept();
}

void RemoteTypingField::focusInEvent(QFocusEvent* event) {
    _state->setTypingFocused(true);
    QLineEdit::focusInEvent(event);
}

void RemoteTypingField::focusOutEvent(QFocusEvent* event) {
    // A keyboard menu or another window taking the focus for a moment leaves the field its
    // focus: the keys around it count as part of the field.
    if (event->reason() != Qt::PopupFocusReason &&
        event->reason() != Qt::ActiveWindowFocusReason) {
        _state->setTypingFocused(false);
    }
    QLineEdit::focusOutEvent(event);
}

// ---- QuickKeysButton ----

QuickKeysButton::QuickKeysButton(Fields fields, QWidget* parent)
    : QToolButton(parent), _fields(std::move(fields)) {
    setObjectName(QStringLiteral("quick-keys"));
    setIcon(keyIcon(KeyIcon::keyboard, ZorvDesign::current().scheme.onSurfaceVariant, 22));
    setIconSize(QSize(22, 22));
    setToolTip(zorv::tr(_fields.arabic, "Keyboard", "لوحة المفاتيح"));
    setAccessibleName(toolTip());
    // Clicking the button leaves the keyboard focus where it is.
    setFocusPolicy(Qt::NoFocus);
    // Without a controller from the caller the button uses its own member, so the code below can
    // use the pointer without a check. A caller's controller has to outlive its use here.
    if (!_fields.controller) {
        _fields.controller = &_ownController;
    }
    connect(this, &QToolButton::clicked, this, &QuickKeysButton::toggle);
    if (_fields.session) {
        connect(_fields.session, &SessionModel::changed, this, &QuickKeysButton::refresh);
    }
    refresh();
}

void QuickKeysButton::refresh() {
    // Without a session, or while it cannot send input, the button is disabled. This runs once in
    // the constructor and again each time the session reports a change.
    setEnabled(_fields.session && _fields.session->canSendInput());
}

// Closes the menu if it is showing, and otherwise builds a new popup and keyboard from the current
// fields and window width. Nothing is reused from the previous opening, because the popup deletes
// itself on closing and takes its content along.
void QuickKeysButton::toggle() {
    if (_popup && _popup->isVisible()) {
        _popup->close();
        return;
    }
    const int width = quickKeysMenuWidth(window()->width());
    auto* popup = new KeyboardPopup(this, width);
    popup->setObjectName(QStringLiteral("key-menu"));
    popup->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<KeyboardPopup> guard = popup;
    SessionKeyboardSettings s;
    s.session = _fields.session;
    s.arabic = _fields.arabic;
    s.menuWidth = width;
    // The keyboard keeps this function and may call it when the popup is already gone, hence the
    // guarded pointer.
    s.close = [guard] {
        if (guard) {
            guard->close();
        }
    };
    s.afterTab = _fields.afterTab;
    s.releaseInput = _fields.releaseInput;
    s.openHostHoldStrip = _fields.openHostHoldStrip;
    s.invalidation = _fields.invalidation;
    s.preferences = _fields.preferences;
    auto* keyboard = new SessionKeyboard(std::move(s));
    keyboard->setFixedWidth(width);
    // The keyboard scrolls inside the menu's height, so the menu itself never has to.
    keyboard->setHeightLimit(keyboardMenuStyle(width, window()->height()).maxHeight -
                             popup->chromeHeight());
    popup->setContent(keyboard);
    _keyboard = keyboard;
    // The keyboard's feedback line comes and goes: the menu grows and shrinks with it.
    connect(keyboard->state(), &SessionKeyboardState::refreshed, popup, &KeyboardPopup::refit);
    // The function is copied out of the fields so that the closing callback does not depend on
    // this button still existing.
    auto release = _fields.releaseInput;
    // Closing the menu, by whatever means, lets go of everything held.
    popup->onClosed = [release] {
        if (release) {
            release();
        }
    };
    _popup = popup;
    _fields.controller->setPopup(popup);
    if (_fields.onOpen) {
        _fields.onOpen();
    }
    // This comes last because openAt measures the content and shows the menu: the keyboard, its
    // height limit and onClosed must all be set by then.
    popup->openAt(this);
}

// ---- SendKeysSheet ----

SendKeysSheet::SendKeysSheet(SessionModel* session, bool arabic, std::function<void()> close,
                             QWidget* parent)
    : QWidget(parent), _session(session), _arabic(arabic), _close(std::move(close)) {
    setObjectName(QStringLiteral("send-keys-sheet"));
    setMaximumWidth(560);
    setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 0, 16, 20);
    auto* title = plainLabel(zorv::tr(arabic, "Send key combinations", "إرسال مجموعات المفاتيح"));
    setTextStyle(title, ZorvDesign::current().text.titleLarge);
    markHeading(title, arabic);
    outer->addWidget(title);
    auto* lead = plainLabel(
        zorv::tr(arabic,
           "Your own computer would act on these, so choose one here to send it to the other "
           "computer.",
           "سينفّذ حاسوبك هذه المجموعات بنفسه، لذا اختر واحدة هنا لإرسالها إلى الحاسوب الآخر."));
    lead->setWordWrap(true);
    setTextStyle(lead, ZorvDesign::current().text.bodySmall);
    outer->addWidget(lead);
    _rows = new QVBoxLayout;
    _rows->setSpacing(0);
    outer->addLayout(_rows);
    outer->addStretch(1);
    if (session) {
        connect(session, &SessionModel::changed, this, &SendKeysSheet::rebuild);
    }
    rebuild();
}

// Rows are built on the first call and when the remote platform changes. Every call then runs the
// stored updates, so an ordinary session change only adjusts the existing rows and does not
// replace one that is being pressed.
void SendKeysSheet::rebuild() {
    const auto platform = _session ? _session->peerPlatform() : std::nullopt;
    // _built is needed because the platform can still be unknown on the first call. Comparing
    // platforms alone could then find no difference and leave the sheet empty.
    if (!_built || platform != _builtFor) {
        _built = true;
        _builtFor = platform;
        // The updates refer to the rows about to be removed, so both lists are emptied together.
        _updates.clear();
        while (QLayoutItem* item = _rows->takeAt(0)) {
            if (item->widget()) {
                // A layout item does not own its widget, so the two are freed separately. The row
                // goes through deleteLater, in case its own tap handler led to this rebuild.
                item->widget()->deleteLater();
            }
            delete item;
        }
        QPointer<SendKeysSheet> self = this;
        auto finish = [self] {
            if (self && self->_close) {
                self->_close();
            }
        };
        const QColor fg = ZorvDesign::current().scheme.onSurface;
        if (platform == "windows") {
            auto* row = new ListRow(QStringLiteral("Ctrl + Alt + Del"));
            row->setObjectName(QStringLiteral("send-ctrl-alt-del"));
            auto* icon = new QLabel;
            icon->setPixmap(keyIcon(KeyIcon::shield, fg, 22).pixmap(22, 22));
            row->setLeading(icon);
            row->setOnTap([self, finish] {
                // The conditions are tested again at the moment of the tap, as the session may
                // have changed since the row was last updated. If they fail, nothing is sent and
                // the sheet stays open.
                if (self && self->_session && self->_session->canSendInput() &&
                    self->_session->peerSecureAttention()) {
                    self->_session->sendSecureAttention();
                    finish();
                }
            });
            QPointer<ListRow> r = row;
            _updates.push_back([this, r] {
                if (!r) {
                    return;
                }
                // When the combination is not on offer, the row stays visible but disabled, with
                // the reason as its subtitle.
                const bool offered = _session && _session->peerSecureAttention();
                r->setSubtitle(offered ? QString()
                                       : zorv::tr(_arabic,
                                            "Windows accepts this only from the Zorv service on "
                                            "that computer, which is not running there.",
                                            "لا يقبل Windows هذا إلا من خدمة Zorv على ذلك "
                                            "الحاسوب، وهي لا تعمل هناك."));
                // offered can be true only with a session present, so testing it first also
                // protects the call through _session.
                r->setEnabled(offered && _session->canSendInput());
            });
            _rows->addWidget(row);
        }
        for (const KeyChord& chord : chordsFor(platform, l10nFor(_arabic))) {
            auto* row = new ListRow(chord.label);
            row->setObjectName(QStringLiteral("send-") +
                               QString::fromStdString(joinedKeys(chord.keys)));
            // The combination is isolated as left-to-right text and its label is given the same
            // direction, so the keys are not reordered in the Arabic sheet.
            auto* written = plainLabel(leftToRight(chord.writtenFor(platform)));
            written->setLayoutDirection(Qt::LeftToRight);
            row->setTrailing(written);
            row->setKeepTrailing(true);
            // The tap handler outlives the list this loop walks over, so it takes its own copy of
            // the keys.
            const auto keys = chord.keys;
            row->setOnTap([self, keys, finish] {
                if (self && self->_session && self->_session->canSendInput()) {
                    self->_session->sendKeyChord(keys);
                    finish();
                }
            });
            QPointer<ListRow> r = row;
            _updates.push_back([this, r] {
                if (r) {
                    r->setEnabled(_session && _session->canSendInput());
                }
            });
            _rows->addWidget(row);
        }
    }
    // This also runs right after a build, which gives new rows their enabled state without waiting
    // for the next session change.
    for (const auto& u : _updates) {
        u();
    }
}

// ---- SessionTextComposer ----

SessionKeyboardSettings SessionTextComposer::settingsOf(const Fields& f) {
    // The constructor and setFields both go through this mapping, so a field added to Fields has
    // to be copied here to reach the keyboard. phone and composer are fixed to true for this host,
    // whatever the caller passes.
    SessionKeyboardSettings s;
    s.session = f.session;
    s.arabic = f.arabic;
    s.phone = true;
    s.composer = true;
    s.protectedField = f.protectedField;
    s.textKeyboardRequests = f.textKeyboardRequests;
    s.onFocusChanged = f.onFocusChanged;
    s.compositionReset = f.compositionReset;
    s.invalidation = f.invalidation;
    s.close = f.close;
    s.afterTab = f.afterTab;
    s.releaseInput = f.releaseInput;
    s.preferences = f.preferences;
    return s;
}

SessionTextComposer::SessionTextComposer(Fields fields, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("session-composer"));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    _keyboard = new SessionKeyboard(settingsOf(fields));
    l->addWidget(_keyboard);
}

// The existing keyboard widget receives the new settings and is not replaced. Fields that the
// caller leaves at their defaults overwrite the earlier ones, so the full set has to be passed
// each time.
void SessionTextComposer::setFields(Fields fields) {
    _keyboard->setSettings(settingsOf(fields));
}

}  // namespace zorv
