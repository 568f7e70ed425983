// Where the remote picture lies on the viewer's stage: fitted whole or filling the stage, zoomed
// 1 to 4 times and panned to a centre. Every input path converts between stage points and the
// normalised remote coordinates ((0, 0) top left, (1, 1) bottom right) through this one value.
#pragma once

#include <QMarginsF>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>

namespace zorv {

class SessionViewport {
public:
    SessionViewport() = default;
    // `insets` shrink the stage (ignored when filling); `aspect` is width / height.
    SessionViewport(QPointF center, bool fill, QMarginsF insets, QSizeF size, double aspect,
                    double zoom);

    // The area the picture may use.
    const QRectF& stage() const { return _stage; }
    // Where the whole picture is drawn; empty at the origin when none can be placed.
    const QRectF& frame() const { return _frame; }
    bool hasFrame() const { return _frame.width() > 0 && _frame.height() > 0; }

    QPointF stagePoint(QPointF normalised) const;
    // The normalised point under a stage point, clamped to 0..1; (0.5, 0.5) without a frame.
    QPointF source(QPointF stagePoint) const;
    // In the stage and the frame (left and top edges in, right and bottom out).
    bool contains(QPointF stagePoint) const;
    // The centre after dragging the picture by `offset` stage pixels.
    QPointF pan(QPointF offset) const;
    // The centre that brings a normalised point into view, at least the margin from the edge.
    QPointF reveal(QPointF normalised) const;
    // The centre that keeps the picture point under `focal` in place when zoom is multiplied.
    QPointF centerAfterZoom(QPointF focal, double factor) const;

    // The aspect ratio of a video: 16 / 9 without a size; sideways for 90 and 270 degrees.
    static double aspectOf(int width, int height, int rotationDegrees);

private:
    QRectF _stage;
    QRectF _frame;
};

inline constexpr double kMinZoom = 1;
inline constexpr double kMaxZoom = 4;

// Pinch and touchpad zoom: `zoom` times `factor` within 1..4, with the centre that keeps the
// picture point under `focal` in place; none when the zoom stays as it is (at the bounds).
struct ViewZoom {
    double zoom;
    QPointF center;
};
std::optional<ViewZoom> zoomAt(const SessionViewport& viewport, double zoom, QPointF focal,
                               double factor);

// The touchpad cursor moved by `offset` stage pixels (clamped to the remote screen) and the
// centre that keeps it the margin away from the stage's edge; none without a picture or when
// the cursor stays where it is.
struct CursorMove {
    QPointF cursor;
    QPointF center;
};
std::optional<CursorMove> moveCursor(const SessionViewport& viewport, QPointF cursor,
                                     QPointF offset);

}  // namespace zorv
