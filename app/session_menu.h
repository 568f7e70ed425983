// The quick menu's vocabulary: the 20 tools that can be pinned, the four screen edges the menu
// belongs to (with the rule deciding whether a touch starts on one), the saved layout with its
// JSON form, and one tool entry as the session screen hands it to the menus.
#pragma once

#include <QIcon>
#include <QMargins>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/l10n/text_pair.h"

namespace zorv {

class Preferences;

enum class SessionShortcut {
    keyboard, touchMode, copy, paste, clipboard, fit, displays, chatFiles, keys, rightClick,
    pan, zoom, quality, draw, browseFiles, call, microphone, audio, fullScreen, connection
};
inline constexpr int kSessionShortcutCount = 20;
// Every member in catalogue order.
const std::array<SessionShortcut, kSessionShortcutCount>& allSessionShortcuts();
// The member's name, as the saved layout stores it.
std::string shortcutName(SessionShortcut s);
std::optional<SessionShortcut> shortcutNamed(const std::string& name);
// The fixed label, for a member shown without an entry.
QString shortcutLabel(SessionShortcut s, const AppLocalizations& texts);

enum class SessionMenuEdge { left, right, top, bottom };
inline constexpr std::array<SessionMenuEdge, 4> kSessionMenuEdges{
    SessionMenuEdge::left, SessionMenuEdge::right, SessionMenuEdge::top, SessionMenuEdge::bottom};
std::string edgeName(SessionMenuEdge e);
QString edgeLabel(SessionMenuEdge e, const AppLocalizations& texts);
// The unit vector from the edge into the window (x right, y down).
QPointF edgeInward(SessionMenuEdge e);
// The first edge, in enumeration order, whose inward vector is `vector`.
std::optional<SessionMenuEdge> edgeForVector(QPointF vector);

struct WindowMetrics {
    QSizeF size;
    QMarginsF padding;        // view padding per side
    QMarginsF gestureInsets;  // system-gesture insets per side
    double keyboardInset = 0; // bottom inset of the on-screen keyboard
};
// The inward vector of the edge whose 18-pixel swipe band holds the point, or none.
std::optional<QPointF> swipeDirection(QPointF point, const WindowMetrics& metrics);
// The grip's extra insets: per side, the system-gesture inset less the safe padding, never below
// 0, so the grip stays clear of the system's own edge gestures.
QMargins gripInsets(const WindowMetrics& metrics);

// A saved layout: the grip's edge and 0 to 6 distinct pinned tools. Immutable; the screen holds
// it by pointer, and "still the default" means holding the one shared default instance.
class SessionMenuPreferences {
public:
    SessionMenuPreferences(SessionMenuEdge edge, std::vector<SessionShortcut> shortcuts);
    SessionMenuEdge edge() const { return _edge; }
    const std::vector<SessionShortcut>& shortcuts() const { return _shortcuts; }
    bool operator==(const SessionMenuPreferences& o) const {
        return _edge == o._edge && _shortcuts == o._shortcuts;
    }

    static constexpr int kMaxShortcuts = 6;
    static const std::vector<SessionShortcut>& defaultShortcuts();
    // The one shared default instance.
    static const std::shared_ptr<const SessionMenuPreferences>& defaults();
    static bool isDefaultInstance(const std::shared_ptr<const SessionMenuPreferences>& p) {
        return p == defaults();
    }

    // Reads "session.quickMenu" (then the legacy "session.dock"); bad data gives the default
    // instance, never an error.
    static std::shared_ptr<const SessionMenuPreferences> load(const Preferences& preferences);
    // The exact JSON text `save` writes.
    std::string toJsonText() const;
    // Writes the layout; false when the store refused.
    bool save(Preferences& preferences) const;

private:
    SessionMenuEdge _edge;
    std::vector<SessionShortcut> _shortcuts;
};

using SessionMenuLayout = std::shared_ptr<const SessionMenuPreferences>;

// One tool entry, built afresh by the screen on every change and never stored.
struct SessionMenuAction {
    QIcon icon;
    QString label;
    std::function<void()> onTap;  // none: the tool is unavailable and shown disabled
    int badge = 0;
    bool selected = false;
    std::optional<SessionShortcut> shortcut;
};

}  // namespace zorv
