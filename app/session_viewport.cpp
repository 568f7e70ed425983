/*
 * Fits or fills a stage with a picture of a given aspect, then maps between stage pixels and
 * normalised picture points. The constructor computes the stage and the frame once, and the other
 * methods only read them. Panning, revealing and zooming therefore just return a centre, which
 * takes effect when the caller builds a new viewport with it.
 */
#include "app/session_viewport.h"

#include <algorithm>
#include <cmath>

namespace zorv {

SessionViewport::SessionViewport(QPointF center, bool fill, QMarginsF insets, QSizeF size,
                                 double aspect, double zoom) {
    _stage = QRectF(QPointF(0, 0), size);
    if (!fill) {
        _stage = _stage.marginsRemoved(insets);
    }
    // A usable stage survives a bad aspect and only the frame is empty. NaN needs the finite test,
    // because it is not <= 0.
    if (_stage.width() <= 0 || _stage.height() <= 0 || !std::isfinite(aspect) || aspect <= 0) {
        _stage = _stage.width() > 0 && _stage.height() > 0 ? _stage : QRectF();
        _frame = QRectF();
        return;
    }
    // On a 1600 by 900 stage a 4:3 picture gets byWidth 1200: fitting makes it 1200 wide and 900
    // high, filling 1600 wide and 1200 high.
    const double byWidth = _stage.width() / aspect;
    const double h = (fill ? std::max(byWidth, _stage.height()) : std::min(byWidth, _stage.height())) *
                     zoom;
    const double w = aspect * h;
    // Only a picture longer than the extent follows the centre: with extent 100 and length 200, c
    // = 0.1 gives 30, clamped to 0.
    auto place = [](double start, double extent, double length, double c) {
        if (length > extent) {
            const double at = start + extent / 2 - c * length;
            // The picture never leaves a gap at either side.
            return std::clamp(at, start + extent - length, start);
        }
        return start + (extent - length) / 2;
    };
    const double left = place(_stage.left(), _stage.width(), w, center.x());
    const double top = place(_stage.top(), _stage.height(), h, center.y());
    _frame = QRectF(left, top, w, h);
}

QPointF SessionViewport::stagePoint(QPointF p) const {
    return _frame.topLeft() + QPointF(p.x() * _frame.width(), p.y() * _frame.height());
}

QPointF SessionViewport::source(QPointF q) const {
    if (!hasFrame()) {
        return {0.5, 0.5};
    }
    return {std::clamp((q.x() - _frame.left()) / _frame.width(), 0.0, 1.0),
            std::clamp((q.y() - _frame.top()) / _frame.height(), 0.0, 1.0)};
}

bool SessionViewport::contains(QPointF q) const {
    auto inside = [&q](const QRectF& r) {
        return q.x() >= r.left() && q.x() < r.right() && q.y() >= r.top() && q.y() < r.bottom();
    };
    return hasFrame() && inside(_stage) && inside(_frame);
}

QPointF SessionViewport::pan(QPointF offset) const {
    // Dragging right by 30 centres the picture point that is now 30 pixels left of the middle.
    return source(_stage.center() - offset);
}

QPointF SessionViewport::reveal(QPointF normalised) const {
    const QPointF s = stagePoint(normalised);
    // Half the shorter side caps the margin: a stage 30 pixels high gets 15, so inner shrinks to
    // nothing instead of turning inside out.
    const double m = std::min(std::min(_stage.width(), _stage.height()) / 2, 20.0);
    const QRectF inner = _stage.adjusted(m, m, -m, -m);
    const QPointF c(std::clamp(s.x(), inner.left(), std::max(inner.left(), inner.right())),
                    std::clamp(s.y(), inner.top(), std::max(inner.top(), inner.bottom())));
    return pan(c - s);
}

QPointF SessionViewport::centerAfterZoom(QPointF focal, double factor) const {
    if (!hasFrame() || !(factor > 0)) {
        return source(_stage.center());
    }
    // With a frame 1000 wide, centre 0.5 and a focal point 200 pixels left of the middle, s is
    // 0.3; doubling gives 0.3 + 200 / 2000 = 0.4.
    const QPointF s = source(focal);
    const QPointF d = _stage.center() - focal;
    return {std::clamp(s.x() + d.x() / (_frame.width() * factor), 0.0, 1.0),
            std::clamp(s.y() + d.y() / (_frame.height() * factor), 0.0, 1.0)};
}

std::optional<ViewZoom> zoomAt(const SessionViewport& viewport, double zoom, QPointF focal,
                               double factor) {
    if (!std::isfinite(factor) || !(factor > 0) || !(zoom > 0)) {
        return std::nullopt;
    }
    const double next = std::clamp(zoom * factor, kMinZoom, kMaxZoom);
    if (next == zoom) {
        return std::nullopt;
    }
    // The factor passed on is the one left after clamping: zoom 3 times 2 stops at 4, so it is 4 /
    // 3.
    return ViewZoom{next, viewport.centerAfterZoom(focal, next / zoom)};
}

std::optional<CursorMove> moveCursor(const SessionViewport& viewport, QPointF cursor,
                                     QPointF offset) {
    if (!viewport.hasFrame() || offset.isNull()) {
        return std::nullopt;
    }
    const QPointF next = viewport.source(viewport.stagePoint(cursor) + offset);
    if (next == cursor) {
        return std::nullopt;
    }
    return CursorMove{next, viewport.reveal(next)};
}

double SessionViewport::aspectOf(int width, int height, int rotation) {
    if (width <= 0 || height <= 0) {
        return 16.0 / 9.0;
    }
    // In C++ -90 % 360 stays -90; adding 360 makes it 270.
    const int r = ((rotation % 360) + 360) % 360;
    return (r == 90 || r == 270) ? double(height) / width : double(width) / height;
}

}  // namespace zorv
