/*
 * Maps the quick menu's enums to stored names and translated labels and back, finds which window
 * edge a touch belongs to, and reads and writes the saved layout. One table supplies tool names
 * and labels and is indexed by enum value, so its order has to follow the enum. Loading tries the
 * current key, then the older one, and answers a shared immutable layout; saving uses the same
 * name functions, so what is written can be read back. The only state kept is a few function-local
 * statics, built on first use.
 */
#include "app/session_menu.h"

#include "app/preferences.h"
#include "common/json.h"

#include <algorithm>
#include <cmath>

namespace zorv {

using Json = nlohmann::ordered_json;

namespace {

struct ShortcutRow {
    // Repeats the enum value the row's position already implies, so a search by name can return it
    // without turning an index back into an enum.
    SessionShortcut member;
    const char* name;
    TextPair label;
};

// Rows must stand in enum order, because row() uses the enum value as the index: copy has value 2
// and so must be the third row. The middle strings are written into saved layouts; after renaming
// one, load would silently drop that tool from layouts saved earlier.
const ShortcutRow kShortcuts[] = {
    {SessionShortcut::keyboard, "keyboard", {"Keyboard", "لوحة المفاتيح"}},
    {SessionShortcut::touchMode, "touchMode", {"Touch input mode", "وضع الإدخال باللمس"}},
    {SessionShortcut::copy, "copy", {"Copy", "نسخ"}},
    {SessionShortcut::paste, "paste", {"Paste", "لصق"}},
    {SessionShortcut::clipboard, "clipboard", {"Clipboard", "الحافظة"}},
    {SessionShortcut::fit, "fit", {"Fit to window", "ملاءمة النافذة"}},
    {SessionShortcut::displays, "displays", {"Displays", "الشاشات"}},
    {SessionShortcut::chatFiles, "chatFiles", {"Chat & files", "الدردشة والملفات"}},
    {SessionShortcut::keys, "keys", {"Send key combinations", "إرسال مجموعات المفاتيح"}},
    {SessionShortcut::rightClick, "rightClick", {"Right-click", "نقرة يمنى"}},
    {SessionShortcut::pan, "pan", {"Pan view", "تحريك العرض"}},
    {SessionShortcut::zoom, "zoom", {"Zoom", "التكبير"}},
    {SessionShortcut::quality, "quality", {"Video quality", "جودة الفيديو"}},
    {SessionShortcut::draw, "draw", {"Draw on screen", "الرسم على الشاشة"}},
    {SessionShortcut::browseFiles, "browseFiles", {"Browse remote files", "تصفح ملفات الجهاز البعيد"}},
    {SessionShortcut::call, "call", {"Start a voice call", "بدء مكالمة صوتية"}},
    {SessionShortcut::microphone, "microphone", {"Mute my microphone", "كتم الميكروفون"}},
    {SessionShortcut::audio, "audio", {"Mute sound", "كتم الصوت"}},
    {SessionShortcut::fullScreen, "fullScreen", {"Full screen", "ملء الشاشة"}},
    {SessionShortcut::connection, "connection", {"Connection details", "تفاصيل الاتصال"}},
};

// Precondition: s is a declared enumerator, since its value goes straight into the array index.
const ShortcutRow& row(SessionShortcut s) {
    return kShortcuts[int(s)];
}

constexpr double kBand = 18;

}  // namespace

const std::array<SessionShortcut, kSessionShortcutCount>& allSessionShortcuts() {
    // Built once, on the first call, so the returned reference stays valid for the rest of the
    // program.
    static const auto all = [] {
        std::array<SessionShortcut, kSessionShortcutCount> a{};
        for (int i = 0; i < kSessionShortcutCount; ++i) {
            a[i] = kShortcuts[i].member;
        }
        return a;
    }();
    return all;
}

std::string shortcutName(SessionShortcut s) {
    return row(s).name;
}

// The match is exact, including case. An unknown name gives none, which load uses to skip tools it
// does not know.
std::optional<SessionShortcut> shortcutNamed(const std::string& name) {
    for (const ShortcutRow& r : kShortcuts) {
        if (name == r.name) {
            return r.member;
        }
    }
    return std::nullopt;
}

QString shortcutLabel(SessionShortcut s, const AppLocalizations& texts) {
    return row(s).label.pick(texts);
}

std::string edgeName(SessionMenuEdge e) {
    switch (e) {
        case SessionMenuEdge::left:
            return "left";
        case SessionMenuEdge::right:
            return "right";
        case SessionMenuEdge::top:
            return "top";
        case SessionMenuEdge::bottom:
            return "bottom";
    }
    // Reached only by a value outside the enum; it agrees with the default edge.
    return "bottom";
}

QString edgeLabel(SessionMenuEdge e, const AppLocalizations& texts) {
    // Indexed by enum value, so the order must stay left, right, top, bottom.
    static const TextPair labels[] = {
        {"Left", "اليسار"}, {"Right", "اليمين"}, {"Top", "الأعلى"}, {"Bottom", "الأسفل"}};
    return labels[int(e)].pick(texts);
}

// swipeDirection returns these same four vectors, which is what lets edgeForVector turn a swipe
// back into an edge.
QPointF edgeInward(SessionMenuEdge e) {
    switch (e) {
        case SessionMenuEdge::left:
            return {1, 0};
        case SessionMenuEdge::right:
            return {-1, 0};
        case SessionMenuEdge::top:
            return {0, 1};
        case SessionMenuEdge::bottom:
            return {0, -1};
    }
    return {0, -1};
}

std::optional<SessionMenuEdge> edgeForVector(QPointF vector) {
    for (SessionMenuEdge e : kSessionMenuEdges) {
        if (edgeInward(e) == vector) {
            return e;
        }
    }
    return std::nullopt;
}

QMargins gripInsets(const WindowMetrics& m) {
    // Gesture inset 24 with padding 10 gives 14; gesture 0 with padding 20 would give -20 and is
    // raised to 0.
    auto side = [](double gesture, double padding) {
        return std::max(0, int(std::lround(gesture - padding)));
    };
    return QMargins(side(m.gestureInsets.left(), m.padding.left()),
                    side(m.gestureInsets.top(), m.padding.top()),
                    side(m.gestureInsets.right(), m.padding.right()),
                    side(m.gestureInsets.bottom(), m.padding.bottom()));
}

// Distances run inward from the larger of padding and gesture inset, so a point inside the inset
// itself is negative and matches nothing. With width 400, a right inset of 10 and x at 380, the
// distance is 400 - 380 - 10 = 10, within 18, so the answer is (-1, 0). Left and right are tested
// first, so a corner touch counts as a side.
std::optional<QPointF> swipeDirection(QPointF point, const WindowMetrics& m) {
    auto inBand = [](double distance) { return distance >= 0 && distance <= kBand; };
    const double left = std::max(m.padding.left(), m.gestureInsets.left());
    const double right = std::max(m.padding.right(), m.gestureInsets.right());
    const double top = std::max(m.padding.top(), m.gestureInsets.top());
    const double bottom = std::max(m.padding.bottom(), m.gestureInsets.bottom());
    if (inBand(point.x() - left)) {
        return QPointF(1, 0);
    }
    if (inBand(m.size.width() - point.x() - right)) {
        return QPointF(-1, 0);
    }
    if (inBand(point.y() - top)) {
        return QPointF(0, 1);
    }
    // With the on-screen keyboard up, the bottom edge is not considered at all.
    if (m.keyboardInset == 0 && inBand(m.size.height() - point.y() - bottom)) {
        return QPointF(0, -1);
    }
    return std::nullopt;
}

SessionMenuPreferences::SessionMenuPreferences(SessionMenuEdge edge,
                                               std::vector<SessionShortcut> shortcuts)
    : _edge(edge), _shortcuts(std::move(shortcuts)) {
    // Keeps the first six. Only the length is enforced here; callers pass distinct tools, as load
    // does.
    if (int(_shortcuts.size()) > kMaxShortcuts) {
        _shortcuts.resize(kMaxShortcuts);
    }
}

const std::vector<SessionShortcut>& SessionMenuPreferences::defaultShortcuts() {
    static const std::vector<SessionShortcut> six{
        SessionShortcut::keyboard, SessionShortcut::copy, SessionShortcut::paste,
        SessionShortcut::displays, SessionShortcut::fit, SessionShortcut::touchMode};
    return six;
}

// isDefaultInstance compares pointers, so code that means "the default" must hand out this
// instance and not an equal copy.
const std::shared_ptr<const SessionMenuPreferences>& SessionMenuPreferences::defaults() {
    static const auto instance = std::make_shared<const SessionMenuPreferences>(
        SessionMenuEdge::bottom, defaultShortcuts());
    return instance;
}

// A current value that is not text, or not JSON, ends the search with the default. The older key
// is tried only when the current one is absent or its JSON has no "shortcuts" array.
SessionMenuLayout SessionMenuPreferences::load(const Preferences& preferences) {
    if (auto stored = preferences.value("session.quickMenu")) {
        // A stored value of another kind cannot be read: the default, and no legacy look.
        const auto text = json::string(*stored);
        if (!text) {
            return defaults();
        }
        const auto decoded = json::tryParse(*text);
        if (!decoded) {
            return defaults();
        }
        if (const Json* list = json::array(*decoded, "shortcuts")) {
            // An absent or unknown edge name leaves bottom in place, and the tools are still read.
            SessionMenuEdge edge = SessionMenuEdge::bottom;
            if (auto name = json::string(*decoded, "edge")) {
                for (SessionMenuEdge e : kSessionMenuEdges) {
                    if (edgeName(e) == *name) {
                        edge = e;
                    }
                }
            }
            std::vector<SessionShortcut> shortcuts;
            for (const Json& item : *list) {
                auto name = json::string(item);
                auto member = name ? shortcutNamed(*name) : std::nullopt;
                // The first occurrence wins: ["copy", "nope", "copy", "fit"] becomes copy, fit.
                // Trimming comes after this filter, so repeats and unknown names do not use up the
                // six places.
                if (member &&
                    std::find(shortcuts.begin(), shortcuts.end(), *member) == shortcuts.end()) {
                    shortcuts.push_back(*member);
                }
            }
            if (int(shortcuts.size()) > kMaxShortcuts) {
                shortcuts.resize(kMaxShortcuts);
            }
            // An empty list is kept as a layout with no tools. Even a layout equal to the default
            // is a new instance, so isDefaultInstance answers false for it.
            return std::make_shared<const SessionMenuPreferences>(edge, std::move(shortcuts));
        }
    }
    if (auto legacy = preferences.value("session.dock")) {
        const auto text = json::string(*legacy);
        if (!text) {
            return defaults();
        }
        const auto decoded = json::tryParse(*text);
        if (!decoded) {
            return defaults();
        }
        // The older format is an array led by a boolean: [true] means right, [false] means left,
        // both with the default tools. The emptiness test must precede front().
        if (decoded->is_array() && !decoded->empty() && decoded->front().is_boolean()) {
            return std::make_shared<const SessionMenuPreferences>(
                decoded->front().get<bool>() ? SessionMenuEdge::right : SessionMenuEdge::left,
                defaultShortcuts());
        }
    }
    return defaults();
}

std::string SessionMenuPreferences::toJsonText() const {
    Json names = Json::array();
    for (SessionShortcut s : _shortcuts) {
        names.push_back(shortcutName(s));
    }
    Json out = Json::object();
    // The ordered JSON type keeps insertion order, giving text such as
    // {"edge":"bottom","shortcuts":["copy","fit"]}.
    out["edge"] = edgeName(_edge);
    out["shortcuts"] = names;
    return out.dump();
}

bool SessionMenuPreferences::save(Preferences& preferences) const {
    // The JSON text is stored as one string value, because load first asks for a string and then
    // parses it; a stored object would load as the default.
    return preferences.set("session.quickMenu", Json(toJsonText()));
}

}  // namespace zorv
