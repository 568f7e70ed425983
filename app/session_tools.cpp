#include "app/session_tools.h"

#include "app/l10n/text_pair.h"
#include "app/session_model.h"
#include "app/session_status.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace zorv {

namespace {

// Line drawings on a 24-unit grid.
void paintGlyph(QPainter& p, ToolGlyph g, const QColor& c) {
    QPen pen(c, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const auto cross = [&] { p.drawLine(QPointF(4, 4), QPointF(20, 20)); };
    switch (g) {
        case ToolGlyph::fit:
            p.drawRect(QRectF(3, 5, 18, 14));
            p.drawRect(QRectF(7, 9, 10, 6));
            break;
        case ToolGlyph::fill:
            p.drawRect(QRectF(3, 5, 18, 14));
            p.drawPolyline(QPolygonF{{6, 11}, {6, 8}, {9, 8}});
            p.drawPolyline(QPolygonF{{18, 13}, {18, 16}, {15, 16}});
            break;
        case ToolGlyph::pan:
            p.drawLine(QPointF(12, 3), QPointF(12, 21));
            p.drawLine(QPointF(3, 12), QPointF(21, 12));
            p.drawPolyline(QPolygonF{{9, 6}, {12, 3}, {15, 6}});
            p.drawPolyline(QPolygonF{{9, 18}, {12, 21}, {15, 18}});
            p.drawPolyline(QPolygonF{{6, 9}, {3, 12}, {6, 15}});
            p.drawPolyline(QPolygonF{{18, 9}, {21, 12}, {18, 15}});
            break;
        case ToolGlyph::keyboard:
            p.drawRoundedRect(QRectF(2, 6, 20, 12), 2, 2);
            for (int x = 5; x <= 17; x += 4) {
                p.drawPoint(QPointF(x, 10));
            }
            p.drawLine(QPointF(7, 14), QPointF(17, 14));
            break;
        case ToolGlyph::copy:
            p.drawRoundedRect(QRectF(8, 8, 12, 13), 2, 2);
            p.drawPolyline(QPolygonF{{5, 16}, {4, 16}, {4, 3}, {15, 3}, {15, 5}});
            break;
        case ToolGlyph::paste:
        case ToolGlyph::clipboard:
            p.drawRoundedRect(QRectF(5, 5, 14, 16), 2, 2);
            p.drawRect(QRectF(9, 3, 6, 4));
            if (g == ToolGlyph::clipboard) {
                p.drawLine(QPointF(9, 14), QPointF(15, 14));
                p.drawPolyline(QPolygonF{{13, 12}, {15, 14}, {13, 16}});
            }
            break;
        case ToolGlyph::monitor:
            p.drawRoundedRect(QRectF(3, 4, 18, 12), 1.5, 1.5);
            p.drawLine(QPointF(9, 20), QPointF(15, 20));
            p.drawLine(QPointF(12, 16), QPointF(12, 20));
            break;
        case ToolGlyph::heartbeat:
            p.drawRoundedRect(QRectF(3, 4, 18, 12), 1.5, 1.5);
            p.drawLine(QPointF(9, 20), QPointF(15, 20));
            p.drawPolyline(QPolygonF{{5, 10}, {9, 10}, {11, 7}, {13, 13}, {15, 10}, {19, 10}});
            break;
        case ToolGlyph::chat:
            p.drawRoundedRect(QRectF(2, 4, 14, 10), 3, 3);
            p.drawPolyline(QPolygonF{
                {18, 8}, {22, 8}, {22, 18}, {19, 18}, {19, 21}, {15, 18}, {10, 18}, {10, 16}});
            break;
        case ToolGlyph::sliders:
            for (int y : {6, 12, 18}) {
                p.drawLine(QPointF(3, y), QPointF(21, y));
            }
            p.setBrush(c);
            p.drawEllipse(QPointF(8, 6), 2, 2);
            p.drawEllipse(QPointF(16, 12), 2, 2);
            p.drawEllipse(QPointF(10, 18), 2, 2);
            break;
        case ToolGlyph::zoom:
            p.drawEllipse(QPointF(10, 10), 6.5, 6.5);
            p.drawLine(QPointF(15, 15), QPointF(21, 21));
            p.drawLine(QPointF(7, 10), QPointF(13, 10));
            p.drawLine(QPointF(10, 7), QPointF(10, 13));
            break;
        case ToolGlyph::touch:
            p.drawRoundedRect(QRectF(9, 3, 4, 12), 2, 2);
            p.drawPolyline(QPolygonF{{9, 12}, {6, 14}, {9, 21}, {18, 21}, {19, 13}, {13, 11}});
            break;
        case ToolGlyph::mouse:
            p.drawRoundedRect(QRectF(6, 3, 12, 18), 6, 6);
            p.drawLine(QPointF(12, 3), QPointF(12, 9));
            break;
        case ToolGlyph::pen:
            p.drawPolygon(QPolygonF{{4, 20}, {5, 15}, {16, 4}, {20, 8}, {9, 19}});
            p.drawLine(QPointF(14, 6), QPointF(18, 10));
            break;
        case ToolGlyph::clearLayers:
            p.drawPolygon(QPolygonF{{12, 4}, {21, 9}, {12, 14}, {3, 9}});
            p.drawPolyline(QPolygonF{{3, 14}, {12, 19}, {21, 14}});
            cross();
            break;
        case ToolGlyph::folder:
            p.drawPolygon(QPolygonF{{3, 6}, {9, 6}, {11, 8}, {21, 8}, {21, 19}, {3, 19}});
            p.drawLine(QPointF(3, 11), QPointF(21, 11));
            break;
        case ToolGlyph::command:
            p.drawRect(QRectF(9, 9, 6, 6));
            for (QPointF o : {QPointF(6, 6), QPointF(18, 6), QPointF(6, 18), QPointF(18, 18)}) {
                p.drawEllipse(o, 3, 3);
            }
            break;
        case ToolGlyph::phone:
        case ToolGlyph::phoneOff:
        case ToolGlyph::phoneRinging:
        case ToolGlyph::hangUp: {
            QPainterPath handset;
            handset.moveTo(6, 3);
            handset.lineTo(9, 3);
            handset.lineTo(11, 8);
            handset.lineTo(9, 10);
            handset.cubicTo(10, 13, 11, 14, 14, 15);
            handset.lineTo(16, 13);
            handset.lineTo(21, 15);
            handset.lineTo(21, 18);
            handset.cubicTo(13, 21, 3, 11, 6, 3);
            if (g == ToolGlyph::hangUp) {
                p.save();
                p.translate(12, 12);
                p.rotate(135);
                p.translate(-12, -12);
                p.setBrush(c);
                p.drawPath(handset);
                p.restore();
                break;
            }
            p.drawPath(handset);
            if (g == ToolGlyph::phoneOff) {
                cross();
            } else if (g == ToolGlyph::phoneRinging) {
                p.drawArc(QRectF(13, 3, 8, 8), 0, 90 * 16);
                p.drawArc(QRectF(11, 1, 12, 12), 0, 90 * 16);
            }
            break;
        }
        case ToolGlyph::microphone:
        case ToolGlyph::microphoneOff:
            p.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
            p.drawArc(QRectF(6, 6, 12, 11), 180 * 16, 180 * 16);
            p.drawLine(QPointF(12, 17), QPointF(12, 21));
            if (g == ToolGlyph::microphoneOff) {
                cross();
            }
            break;
        case ToolGlyph::speaker:
        case ToolGlyph::speakerOff:
            p.drawPolygon(QPolygonF{{3, 9}, {7, 9}, {12, 5}, {12, 19}, {7, 15}, {3, 15}});
            if (g == ToolGlyph::speakerOff) {
                p.drawLine(QPointF(15, 9), QPointF(21, 15));
                p.drawLine(QPointF(21, 9), QPointF(15, 15));
            } else {
                p.drawArc(QRectF(12, 8, 6, 8), -60 * 16, 120 * 16);
                p.drawArc(QRectF(12, 5, 10, 14), -60 * 16, 120 * 16);
            }
            break;
        case ToolGlyph::expand:
            p.drawPolyline(QPolygonF{{3, 9}, {3, 3}, {9, 3}});
            p.drawPolyline(QPolygonF{{15, 3}, {21, 3}, {21, 9}});
            p.drawPolyline(QPolygonF{{21, 15}, {21, 21}, {15, 21}});
            p.drawPolyline(QPolygonF{{9, 21}, {3, 21}, {3, 15}});
            break;
        case ToolGlyph::collapse:
            p.drawPolyline(QPolygonF{{3, 9}, {9, 9}, {9, 3}});
            p.drawPolyline(QPolygonF{{15, 3}, {15, 9}, {21, 9}});
            p.drawPolyline(QPolygonF{{21, 15}, {15, 15}, {15, 21}});
            p.drawPolyline(QPolygonF{{9, 21}, {9, 15}, {3, 15}});
            break;
        case ToolGlyph::flag:
            p.drawLine(QPointF(5, 3), QPointF(5, 21));
            p.drawPolygon(QPolygonF{{5, 4}, {19, 4}, {16, 9}, {19, 14}, {5, 14}});
            break;
        case ToolGlyph::more:
            p.setBrush(c);
            for (int x : {5, 12, 19}) {
                p.drawEllipse(QPointF(x, 12), 1.8, 1.8);
            }
            break;
        case ToolGlyph::pin:
        case ToolGlyph::pinFilled:
            if (g == ToolGlyph::pinFilled) {
                p.setBrush(c);
            }
            p.drawPolygon(QPolygonF{{8, 3}, {16, 3}, {15, 10}, {18, 14}, {6, 14}, {9, 10}});
            p.drawLine(QPointF(12, 14), QPointF(12, 21));
            break;
    }
}

QString t(bool arabic, const char* en, const char* ar) {
    return tr(arabic, en, ar);
}

SessionMenuAction entry(ToolGlyph glyph, QString label, std::function<void()> tap,
                        std::optional<SessionShortcut> member, int badge = 0,
                        bool selected = false) {
    SessionMenuAction a;
    a.icon = toolIcon(glyph, QColor(0x1F, 0x2A, 0x37));
    a.label = std::move(label);
    a.onTap = std::move(tap);
    a.badge = badge;
    a.selected = selected;
    a.shortcut = member;
    return a;
}

// The tap when `enabled`, none otherwise (the entry shows disabled).
std::function<void()> when(bool enabled, const std::function<void()>& tap) {
    return enabled ? tap : std::function<void()>();
}

}  // namespace

QIcon toolIcon(ToolGlyph glyph, QColor color, int size) {
    QIcon icon;
    for (const qreal dpr : {1.0, 2.0}) {
        QPixmap pm(QSize(size, size) * dpr);
        pm.setDevicePixelRatio(dpr);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / 24.0, size / 24.0);
        paintGlyph(p, glyph, color);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

bool supportsSecondary(const SessionModel& session) {
    const auto p = session.peerPlatform();
    return p == "windows" || p == "macos" || p == "linux";
}

SessionMenuAction displayTool(const SessionModel& s, const ViewerToolScreen& screen,
                              const ViewerToolTaps& taps) {
    const bool a = screen.arabic;
    QString label;
    if (s.displaySwitchPending()) {
        label = t(a, "Switching display…", "جارٍ تبديل الشاشة…");
    } else if (!s.selectedDisplay()) {
        label = t(a, "Displays", "الشاشات");
    } else {
        label = t(a, "Display ", "الشاشة ") + QString::number(*s.selectedDisplay() + 1) +
                t(a, " of ", " من ") + QString::number(s.remoteDisplayNames().size());
    }
    const bool enabled =
        s.ready() && !s.displaySwitchPending() && !(s.unattended() && !s.control());
    return entry(ToolGlyph::monitor, label, when(enabled, taps.chooseDisplay),
                 SessionShortcut::displays);
}

std::vector<SessionMenuAction> viewerTools(const SessionModel& s, const ViewerToolScreen& screen,
                                           const ViewerToolTaps& taps, bool includeShortcuts) {
    const bool a = screen.arabic;
    const bool input = s.canSendInput();
    std::vector<SessionMenuAction> out;
    out.push_back(entry(ToolGlyph::keyboard, t(a, "Keyboard", "لوحة المفاتيح"),
                        when(input, taps.openKeyboard), SessionShortcut::keyboard));
    out.push_back(entry(ToolGlyph::copy, t(a, "Copy", "نسخ"), when(s.canStart("copy"), taps.copy),
                        SessionShortcut::copy));
    out.push_back(entry(ToolGlyph::paste, t(a, "Paste", "لصق"),
                        when(s.canStart("paste"), taps.paste), SessionShortcut::paste));
    const auto names = s.remoteDisplayNames();
    if (names.size() < 2 && s.remoteDisplayCount() > 1) {
        const QString label =
            s.displayRequestPending()
                ? t(a, "Waiting for an answer…", "في انتظار الرد…")
                : t(a, "Ask to see other screens (", "طلب رؤية الشاشات الأخرى (") +
                      QString::number(s.remoteDisplayCount()) + u')';
        out.push_back(entry(ToolGlyph::monitor, label,
                            when(s.ready() && !s.displayRequestPending(), taps.requestDisplays),
                            SessionShortcut::displays));
    }
    if (names.size() >= 2) {
        out.push_back(displayTool(s, screen, taps));
    }
    out.push_back(entry(ToolGlyph::chat, t(a, "Chat & files", "الدردشة والملفات"), taps.toggleChat,
                        SessionShortcut::chatFiles, s.receivedChatCount() + s.pendingFileOffers(),
                        screen.sidePanelOpen));
    out.push_back(entry(ToolGlyph::clipboard, t(a, "Clipboard", "الحافظة"),
                        when(s.ready(), taps.openClipboard), SessionShortcut::clipboard,
                        s.hasReceived() ? 1 : 0));
    out.push_back(entry(ToolGlyph::sliders,
                        currentQualityLabel(s.qualityPreset(), s.effectiveQuality(), a),
                        when(s.ready(), taps.chooseQuality), SessionShortcut::quality));
    out.push_back(entry(ToolGlyph::zoom, zoomLabel(screen.zoom, a), taps.chooseZoom,
                        SessionShortcut::zoom, 0, screen.zoom != 1));
    if (screen.touchForm) {
        out.push_back(entry(ToolGlyph::touch, t(a, "Touch input mode", "وضع الإدخال باللمس"),
                            when(input, taps.chooseTouchMode), SessionShortcut::touchMode, 0,
                            screen.trackpad));
        if (supportsSecondary(s)) {
            out.push_back(entry(ToolGlyph::mouse, t(a, "Right-click", "نقرة يمنى"),
                                when(input && !screen.drawing && !screen.stagePan, taps.rightClick),
                                SessionShortcut::rightClick));
        }
    }
    out.push_back(entry(ToolGlyph::pen,
                        screen.drawing ? t(a, "Stop drawing", "إيقاف الرسم")
                                       : t(a, "Draw on screen", "الرسم على الشاشة"),
                        when(s.ready(), taps.toggleDraw), SessionShortcut::draw, 0,
                        screen.drawing));
    if (!s.annotations().empty()) {
        out.push_back(entry(ToolGlyph::clearLayers, t(a, "Clear marks", "مسح العلامات"),
                            taps.clearMarks, std::nullopt));
    }
    if (s.canBrowseFolders()) {
        out.push_back(entry(ToolGlyph::folder,
                            t(a, "Browse remote files", "تصفح ملفات الجهاز البعيد"),
                            taps.browseFolder, SessionShortcut::browseFiles));
    }
    if (includeShortcuts) {
        out.push_back(entry(ToolGlyph::command,
                            t(a, "Send key combinations", "إرسال مجموعات المفاتيح"),
                            when(input, taps.openSendKeys), SessionShortcut::keys));
    }
    const std::string phase = s.callPhase();
    if (phase == "active") {
        out.push_back(entry(s.micMuted() ? ToolGlyph::microphoneOff : ToolGlyph::microphone,
                            s.micMuted() ? t(a, "Unmute my microphone", "إلغاء كتم الميكروفون")
                                         : t(a, "Mute my microphone", "كتم الميكروفون"),
                            taps.toggleMicrophone, SessionShortcut::microphone, 0, s.micMuted()));
        out.push_back(entry(ToolGlyph::phoneOff, t(a, "End the call", "إنهاء المكالمة"),
                            taps.hangUp, SessionShortcut::call));
    } else if (phase == "calling") {
        out.push_back(entry(ToolGlyph::phoneRinging, t(a, "Cancel the call", "إلغاء المكالمة"),
                            taps.hangUp, SessionShortcut::call, 0, true));
    } else if (s.canCall()) {
        out.push_back(entry(ToolGlyph::phone, t(a, "Start a voice call", "بدء مكالمة صوتية"),
                            taps.startCall, SessionShortcut::call));
    }
    out.push_back(entry(s.remoteAudioMuted() ? ToolGlyph::speakerOff : ToolGlyph::speaker,
                        s.remoteAudioMuted() ? t(a, "Unmute sound", "إلغاء كتم الصوت")
                                             : t(a, "Mute sound", "كتم الصوت"),
                        taps.toggleAudio, SessionShortcut::audio));
    out.push_back(entry(screen.appFullscreen ? ToolGlyph::collapse : ToolGlyph::expand,
                        screen.appFullscreen ? t(a, "Exit full screen", "الخروج من ملء الشاشة")
                                             : t(a, "Full screen", "ملء الشاشة"),
                        taps.toggleFullScreen, SessionShortcut::fullScreen));
    out.push_back(entry(ToolGlyph::heartbeat, t(a, "Connection details", "تفاصيل الاتصال"),
                        taps.showDiagnostics, SessionShortcut::connection));
    out.push_back(entry(ToolGlyph::flag, t(a, "Report a problem", "الإبلاغ عن مشكلة"),
                        taps.openReport, std::nullopt));
    return out;
}

SessionMenuAction fitTool(const ViewerToolScreen& screen, const ViewerToolTaps& taps) {
    return entry(screen.filled ? ToolGlyph::fit : ToolGlyph::fill,
                 screen.filled ? t(screen.arabic, "Fit to window", "ملاءمة النافذة")
                               : t(screen.arabic, "Fill screen", "ملء النافذة"),
                 taps.setFill, SessionShortcut::fit);
}

SessionMenuAction panTool(const ViewerToolScreen& screen, const ViewerToolTaps& taps) {
    return entry(ToolGlyph::pan, t(screen.arabic, "Pan view", "تحريك العرض"), taps.togglePan,
                 SessionShortcut::pan, 0, screen.stagePan);
}

std::vector<SessionMenuAction> quickActions(const SessionModel& s, const ViewerToolScreen& screen,
                                            const ViewerToolTaps& taps) {
    std::vector<SessionMenuAction> out;
    out.push_back(fitTool(screen, taps));
    if (screen.filled) {
        out.push_back(panTool(screen, taps));
    }
    auto tools = viewerTools(s, screen, taps);
    out.insert(out.end(), std::make_move_iterator(tools.begin()),
               std::make_move_iterator(tools.end()));
    return out;
}

}  // namespace zorv
