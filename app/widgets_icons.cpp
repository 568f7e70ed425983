/*
 * Draws each icon from strokes and simple shapes in code, so one description serves any size and
 * colour. paintZorvIcon() maps a 24-unit grid onto the given box and then runs the case for the
 * icon. zorvIcon() uses it to fill a transparent pixmap at the screen's pixel density and wraps
 * that as a QIcon. The cases share one outline pen and an empty brush, which a case changes only
 * for its filled parts.
 */
#include "app/widgets.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

// Leaves the caller's painter as it was: the transform, pen, brush and render hint set here are
// undone by the final restore(). A new case should therefore end in break, not return.
void paintZorvIcon(QPainter& p, ZorvIcon icon, const QRectF& box, const QColor& color) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Icons are drawn on a 24-unit grid.
    const qreal s = std::min(box.width(), box.height()) / 24.0;
    // Centres the grid in the box and keeps it square. A box of 48 by 36 at the origin gives s =
    // 1.5, so the icon covers 36 by 36 and starts at x = 24 - 18 = 6, y = 0.
    p.translate(box.center().x() - 12 * s, box.center().y() - 12 * s);
    p.scale(s, s);
    // The width is in grid units and scales with the icon: at size 18, s is 0.75 and lines are 1.5
    // pixels wide. A stroke reaches one unit to each side of its path, so a point at 21.5 paints
    // up to 22.5, and shapes need that much room to the grid's edge.
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Drawn without a pen, which would add a unit to the radius. The inner save and restore let a
    // case go on with outline strokes after a dot.
    auto dot = [&](qreal x, qreal y) {
        p.save();
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(x, y), 1.3, 1.3);
        p.restore();
    };
    switch (icon) {
        case ZorvIcon::copy:
            p.drawRoundedRect(QRectF(8, 8, 12, 13), 2, 2);
            p.drawPolyline(QPolygonF({QPointF(5, 16), QPointF(5, 5), QPointF(15, 5)}));
            break;
        case ZorvIcon::check:
            p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19, 7)}));
            break;
        case ZorvIcon::errorOutline:
            p.drawEllipse(QPointF(12, 12), 9, 9);
            p.drawLine(QPointF(12, 7.5), QPointF(12, 13));
            dot(12, 16.5);
            break;
        case ZorvIcon::warning:
            p.drawPolygon(QPolygonF({QPointF(12, 3.5), QPointF(21.5, 20), QPointF(2.5, 20)}));
            p.drawLine(QPointF(12, 9.5), QPointF(12, 14));
            dot(12, 17);
            break;
        case ZorvIcon::checkCircle:
            p.drawEllipse(QPointF(12, 12), 9, 9);
            p.drawPolyline(QPolygonF({QPointF(8, 12.5), QPointF(11, 15.5), QPointF(16.5, 9.5)}));
            break;
        case ZorvIcon::infoOutline:
            p.drawEllipse(QPointF(12, 12), 9, 9);
            p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
            dot(12, 7.8);
            break;
        // Three clockwise arcs form the left side, the top and the right side, and arcTo() joins
        // each to the one before with a straight line. The last ends at (18, 18), so closing the
        // path to (7, 18) gives the flat base. Angles for arcTo() are in whole degrees,
        // counter-clockwise from three o'clock, and a negative sweep runs clockwise.
        case ZorvIcon::cloudOff: {
            QPainterPath cloud;
            cloud.moveTo(7, 18);
            cloud.arcTo(QRectF(2.5, 11, 8, 7), 270, -180);
            cloud.arcTo(QRectF(6, 5, 11, 11), 160, -150);
            cloud.arcTo(QRectF(14, 10, 8, 8), 100, -190);
            cloud.closeSubpath();
            p.drawPath(cloud);
            p.drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
            break;
        }
        case ZorvIcon::refresh: {
            // drawArc() counts in sixteenths of a degree, hence the factor 16. The arc runs from
            // 60 to 350 degrees and leaves a gap of 70 at the upper right, where the filled
            // arrowhead sits at the arc's start.
            p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 290 * 16);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawPolygon(QPolygonF({QPointF(14, 3), QPointF(20, 6.5), QPointF(14.5, 10)}));
            break;
        }
        case ZorvIcon::close:
            p.drawLine(QPointF(6, 6), QPointF(18, 18));
            p.drawLine(QPointF(18, 6), QPointF(6, 18));
            break;
        case ZorvIcon::inbox:
            p.drawRoundedRect(QRectF(4, 4, 16, 16), 2, 2);
            p.drawPolyline(QPolygonF({QPointF(4, 14), QPointF(9, 14), QPointF(10, 16.5),
                                      QPointF(14, 16.5), QPointF(15, 14), QPointF(20, 14)}));
            break;
        case ZorvIcon::home:
            p.drawPolyline(QPolygonF({QPointF(3.5, 11.5), QPointF(12, 4), QPointF(20.5, 11.5)}));
            p.drawPolyline(QPolygonF({QPointF(6, 9.5), QPointF(6, 20), QPointF(18, 20),
                                      QPointF(18, 9.5)}));
            p.drawRect(QRectF(10, 14, 4, 6));
            break;
        case ZorvIcon::devices:
            p.drawRoundedRect(QRectF(2.5, 5, 14, 10), 1.5, 1.5);
            p.drawLine(QPointF(6, 19), QPointF(13, 19));
            p.drawRoundedRect(QRectF(17.5, 9, 4.5, 10), 1, 1);
            break;
        case ZorvIcon::history:
            // Runs clockwise from 200 degrees for 300, which leaves a gap of 60 degrees at the
            // lower left, below the arrowhead.
            p.drawArc(QRectF(4, 4, 16, 16), 200 * 16, -300 * 16);
            p.drawPolyline(QPolygonF({QPointF(12, 8), QPointF(12, 12), QPointF(15, 14)}));
            p.drawPolyline(QPolygonF({QPointF(2.5, 8.5), QPointF(4.5, 12), QPointF(7.5, 9.5)}));
            break;
        case ZorvIcon::people:
            p.drawEllipse(QPointF(9, 8), 3.2, 3.2);
            p.drawArc(QRectF(3, 13, 12, 12), 0, 180 * 16);
            p.drawEllipse(QPointF(16.5, 9), 2.5, 2.5);
            // Sweeps 150 degrees instead of 180, so the second figure's shoulder stops where it
            // meets the first one's.
            p.drawArc(QRectF(14, 14, 8, 8), 0, 150 * 16);
            break;
        case ZorvIcon::sliders:
            for (int i = 0; i < 3; ++i) {
                const qreal y = 6 + 6 * i;
                p.drawLine(QPointF(4, y), QPointF(20, y));
                // The knobs sit at x = 8, 15 and 11 on the lines y = 6, 12 and 18. They keep the
                // outline pen, so a radius of 2 paints as 3.
                const qreal x = i == 1 ? 15 : (i == 0 ? 8 : 11);
                p.save();
                p.setBrush(color);
                p.drawEllipse(QPointF(x, y), 2, 2);
                p.restore();
            }
            break;
        case ZorvIcon::search:
            p.drawEllipse(QPointF(10, 10), 6, 6);
            p.drawLine(QPointF(14.5, 14.5), QPointF(20, 20));
            break;
        case ZorvIcon::chevronForward:
            // Mirrored by callers in right-to-left layouts.
            p.drawPolyline(QPolygonF({QPointF(9, 5), QPointF(16, 12), QPointF(9, 19)}));
            break;
        case ZorvIcon::arrowDropDown:
            // Without the pen, the triangle keeps its exact corners, 10 units wide and 5 high,
            // rather than growing by a rounded outline.
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawPolygon(QPolygonF({QPointF(7, 10), QPointF(17, 10), QPointF(12, 15)}));
            break;
        case ZorvIcon::pin:
            p.drawRoundedRect(QRectF(4, 6, 16, 12), 2, 2);
            for (int i = 0; i < 3; ++i)
                dot(8 + 4 * i, 12);
            break;
        case ZorvIcon::supportAgent:
            p.drawEllipse(QPointF(12, 11), 5, 5.5);
            // From 20 to 160 degrees, so the band ends at the same height on both sides, just
            // above the two ear lines.
            p.drawArc(QRectF(4.5, 3.5, 15, 15), 20 * 16, 140 * 16);
            p.drawLine(QPointF(4.5, 10), QPointF(4.5, 14));
            p.drawLine(QPointF(19.5, 10), QPointF(19.5, 14));
            p.drawPolyline(QPolygonF({QPointF(19.5, 14), QPointF(17, 18), QPointF(13, 18)}));
            break;
        case ZorvIcon::workspaces:
            p.drawEllipse(QPointF(8, 8), 3, 3);
            p.drawEllipse(QPointF(16, 8), 3, 3);
            p.drawEllipse(QPointF(12, 16), 3, 3);
            break;
        case ZorvIcon::receipt:
            p.drawPolyline(QPolygonF({QPointF(6, 3), QPointF(6, 21), QPointF(9, 19),
                                      QPointF(12, 21), QPointF(15, 19), QPointF(18, 21),
                                      QPointF(18, 3), QPointF(6, 3)}));
            p.drawLine(QPointF(9, 8), QPointF(15, 8));
            p.drawLine(QPointF(9, 12), QPointF(15, 12));
            break;
        case ZorvIcon::robot:
            p.drawRoundedRect(QRectF(5, 8, 14, 11), 3, 3);
            p.drawLine(QPointF(12, 8), QPointF(12, 4.5));
            dot(12, 4);
            dot(9, 13);
            dot(15, 13);
            break;
        case ZorvIcon::key:
            p.drawEllipse(QPointF(8, 12), 4, 4);
            p.drawPolyline(QPolygonF({QPointF(12, 12), QPointF(21, 12), QPointF(21, 15)}));
            p.drawLine(QPointF(17.5, 12), QPointF(17.5, 15));
            break;
        case ZorvIcon::vpnLock:
            p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
            // The box is 12 high but only its upper half is drawn, ending at y = 10. The two short
            // lines carry the shackle down to the body's top edge at y = 11.
            p.drawArc(QRectF(8, 4, 8, 12), 0, 180 * 16);
            p.drawLine(QPointF(8, 10), QPointF(8, 11));
            p.drawLine(QPointF(16, 10), QPointF(16, 11));
            dot(12, 16);
            break;
        case ZorvIcon::monitorHeart:
            p.drawRoundedRect(QRectF(3, 5, 18, 14), 2, 2);
            p.drawPolyline(QPolygonF({QPointF(5, 12), QPointF(9, 12), QPointF(11, 8.5),
                                      QPointF(13, 15.5), QPointF(15, 12), QPointF(19, 12)}));
            break;
        case ZorvIcon::power:
            p.drawArc(QRectF(5, 5, 14, 14), 125 * 16, -250 * 16);
            p.drawLine(QPointF(12, 3.5), QPointF(12, 11));
            break;
        case ZorvIcon::download:
            p.drawLine(QPointF(12, 4), QPointF(12, 15));
            p.drawPolyline(QPolygonF({QPointF(7.5, 10.5), QPointF(12, 15), QPointF(16.5, 10.5)}));
            p.drawLine(QPointF(5, 20), QPointF(19, 20));
            break;
        case ZorvIcon::verifiedUser:
            p.drawPolygon(QPolygonF({QPointF(12, 3), QPointF(19.5, 6), QPointF(19.5, 11.5),
                                     QPointF(12, 21), QPointF(4.5, 11.5), QPointF(4.5, 6)}));
            p.drawPolyline(QPolygonF({QPointF(8.5, 12), QPointF(11, 14.5), QPointF(15.5, 9.5)}));
            break;
        case ZorvIcon::lightMode:
            p.drawEllipse(QPointF(12, 12), 4, 4);
            // Eight rays, 45 degrees apart, from radius 7 to 9.5; the first goes from (19, 12) to
            // (21.5, 12). With the disc's stroke reaching 5 and the round caps reaching in to 6,
            // one unit stays clear between them.
            for (int i = 0; i < 8; ++i) {
                const double a = i * M_PI / 4;
                p.drawLine(QPointF(12 + 7 * std::cos(a), 12 + 7 * std::sin(a)),
                           QPointF(12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a)));
            }
            break;
        case ZorvIcon::eye:
        case ZorvIcon::eyeOff: {
            QPainterPath lid;
            lid.moveTo(2.5, 12);
            // A quadratic curve goes only halfway to its control point: with 3 and 21 as control
            // heights, the lid spans y = 7.5 to 16.5 at the middle.
            lid.quadTo(12, 3, 21.5, 12);
            lid.quadTo(12, 21, 2.5, 12);
            p.drawPath(lid);
            p.drawEllipse(QPointF(12, 12), 3, 3);
            if (icon == ZorvIcon::eyeOff)
                p.drawLine(QPointF(4, 4), QPointF(20, 20));
            break;
        }
        case ZorvIcon::openInNew:
            // A window with an arrow leaving it at the top end.
            p.drawPolyline(QPolygonF({QPointF(19, 13), QPointF(19, 19), QPointF(5, 19),
                                      QPointF(5, 5), QPointF(11, 5)}));
            p.drawLine(QPointF(11, 13), QPointF(19, 5));
            p.drawPolyline(QPolygonF({QPointF(14, 5), QPointF(19, 5), QPointF(19, 10)}));
            break;
        case ZorvIcon::darkMode: {
            QPainterPath moon;
            moon.addEllipse(QPointF(12, 12), 8, 8);
            QPainterPath bite;
            bite.addEllipse(QPointF(16, 8.5), 6.5, 6.5);
            // Cutting the second circle out gives a single crescent outline. Drawing both circles
            // instead would show the whole of each ring.
            p.drawPath(moon.subtracted(bite));
            break;
        }
    }
    p.restore();
}

// The colour is fixed in the pixels, so a theme change calls for a new icon. For size 18 at a
// ratio of 2 the pixmap has 36 by 36 pixels, while the painting below still works in 18 by 18
// logical units, because the ratio is set before the painter opens.
QIcon zorvIcon(ZorvIcon icon, const QColor& color, int size) {
    const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap's content is undefined, and the icon covers only part of it.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    paintZorvIcon(p, icon, QRectF(0, 0, size, size), color);
    // Painting has to be finished before the pixmap is handed on to the QIcon.
    p.end();
    return QIcon(pixmap);
}

