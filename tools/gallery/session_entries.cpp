// The session screen's keyboard hosts, menus, quick menu, grip and customise dialog, over a
// scripted Windows session that takes input and text.
#include "tools/gallery/session_entries.h"

#include "app/design.h"
#include "app/l10n/app_localizations.h"
#include "app/preferences.h"
#include "app/session_keyboard.h"
#include "app/session_keyboard_view.h"
#include "app/session_menu.h"
#include "app/session_model.h"
#include "app/session_quick_menu.h"

#include <QBoxLayout>
#include <QTemporaryDir>
#include <QTimer>

namespace zorv::gallery {

namespace {

// One scripted session and the keyboard's companions, alive as long as the program.
struct Companions {
    // Runs on the first companions() call, after every member below has been constructed, because
    // a constructor body starts only once the member initialisers are done.
    Companions() {
        // The whole state goes in before any widget holds a pointer to the session, so each entry
        // is built against a connected, ready peer that accepts input and text. Leaving a key out
        // changes which controls the entries can offer.
        session.apply({{"peerPlatform", "windows"},
                       {"canSendInput", true},
                       {"canSendText", true},
                       {"ready", true},
                       {"connected", true},
                       {"peerSecureAttention", true}});
    }
    // Handed out by address to the keyboard, the composer, the keys button and the send-keys
    // sheet, so they all look at the same session.
    FakeSessionModel session;
    // Pins chosen in the gallery go to a folder of its own, never the user's settings.
    QTemporaryDir folder;
    // Must stay declared after `folder`: members are initialised in declaration order, and the
    // path is taken from a directory that has to exist by then. Destruction runs the other way, so
    // the preferences go before the directory is removed.
    Preferences preferences{folder.filePath(QStringLiteral("preferences.json"))};
    CounterNotifier invalidation, compositionReset;
    KeyMenuController keyMenu;
};

// Builds the shared instance on the first call and returns that same one afterwards. Makers pass
// raw pointers to its members into widgets, so it has to outlive them; a local copy in a maker
// would dangle as soon as the maker returned.
Companions& companions() {
    static Companions c;
    return c;
}

// Fills the settings shared by the strip (`phone` false) and the sheet (`phone` true). The
// callbacks are empty rather than unset, so a press in the gallery has something to call and no
// effect.
SessionKeyboardSettings keyboardSettings(bool arabic, bool phone) {
    Companions& c = companions();
    SessionKeyboardSettings s;
    s.session = &c.session;
    s.arabic = arabic;
    s.phone = phone;
    s.releaseInput = [] {};
    s.afterTab = [] {};
    s.close = [] {};
    s.invalidation = &c.invalidation;
    s.preferences = &c.preferences;
    return s;
}

// A dark stand-in for the remote picture, `height` high, holding `child` at its bottom.
QWidget* onStage(QWidget* child, int height) {
    // Created without a parent; whoever runs the maker receives the widget and has to place or
    // delete it.
    auto* stage = new QWidget;
    stage->setMinimumHeight(height);
    stage->setStyleSheet(QStringLiteral("background: #07101D;"));
    auto* column = new QVBoxLayout(stage);
    column->setContentsMargins(0, 0, 0, 0);
    // The stretch takes the spare height above the child, which is what keeps the child at the
    // bottom edge when the stage grows.
    column->addStretch(1);
    // Null is allowed: the grip entry wants an empty stage and positions its own widgets on it. A
    // child that is added gets the stage as its Qt parent and is deleted with it.
    if (child)
        column->addWidget(child);
    return stage;
}

// Makes one action per shortcut, in the order of allSessionShortcuts(), with labels in the chosen
// language and icons in the colour of the design current at the time of the call.
std::vector<SessionMenuAction> menuActions(bool arabic) {
    std::vector<SessionMenuAction> actions;
    for (SessionShortcut m : allSessionShortcuts()) {
        SessionMenuAction a;
        a.label = shortcutLabel(m, l10nFor(arabic));
        a.icon = keyIcon(KeyIcon::tools, ZorvDesign::current().scheme.onSurface, 21);
        a.shortcut = m;
        a.onTap = [] {};
        actions.push_back(std::move(a));
    }
    // Gives one action a badge so the menu shows that state too. front() requires at least one
    // shortcut in the list.
    actions.front().badge = 2;
    return actions;
}

}  // namespace

std::map<QString, std::function<QWidget*()>> sessionMakers(const bool& arabic) {
    // The makers capture this pointer, not the value, so a language switch after the map is built
    // reaches the next widget made. The referenced bool must therefore outlive the map and all
    // copies of its makers.
    const bool* ar = &arabic;
    return {
        {QStringLiteral("session-key-strip"),
         [ar] { return onStage(new SessionKeyboard(keyboardSettings(*ar, false)), 220); }},
        {QStringLiteral("session-key-sheet"),
         [ar] { return onStage(new SessionKeyboard(keyboardSettings(*ar, true)), 320); }},
        {QStringLiteral("session-composer"),
         [ar] {
             Companions& c = companions();
             SessionTextComposer::Fields f;
             f.session = &c.session;
             f.arabic = *ar;
             f.compositionReset = &c.compositionReset;
             f.onFocusChanged = [] {};
             f.close = [] {};
             f.afterTab = [] {};
             f.releaseInput = [] {};
             f.invalidation = &c.invalidation;
             f.preferences = &c.preferences;
             return onStage(new SessionTextComposer(f), 320);
         }},
        {QStringLiteral("session-keys-button"),
         [ar] {
             Companions& c = companions();
             QuickKeysButton::Fields f;
             f.session = &c.session;
             f.arabic = *ar;
             f.controller = &c.keyMenu;
             f.onOpen = [] {};
             f.afterTab = [] {};
             f.releaseInput = [] {};
             f.openHostHoldStrip = [] {};
             f.invalidation = &c.invalidation;
             f.preferences = &c.preferences;
             auto* button = new QuickKeysButton(f);
             // The button sits in a full-width bar with a stretch before it, which moves it to the
             // end of the row; placed in the stage's column directly, it would not share a row
             // with any spare space.
             auto* bar = new QWidget;
             auto* row = new QHBoxLayout(bar);
             row->addStretch(1);
             row->addWidget(button);
             return onStage(bar, 420);
         }},
        {QStringLiteral("session-send-keys"),
         [ar] { return new SendKeysSheet(&companions().session, *ar, [] {}); }},
        {QStringLiteral("session-quick-menu"),
         [ar] {
             SessionQuickMenu::Fields f;
             f.preferences = SessionMenuPreferences::defaults();
             f.actions = menuActions(*ar);
             f.arabic = *ar;
             f.onCustomize = [] {};
             f.onEnd = [] {};
             f.setAutoKeyboard = [](bool) {};
             // Both function arguments accept a callback and drop it without running it, so work
             // the menu hands to them does not happen in the gallery.
             auto* menu = new SessionQuickMenu(
                 f, [](std::function<void()>) {}, [](std::function<void()>) {});
             menu->setMinimumSize(520, 360);
             return menu;
         }},
        {QStringLiteral("session-menu-grip"),
         [ar] {
             auto* stage = onStage(nullptr, 160);
             for (SessionMenuEdge edge : {SessionMenuEdge::left, SessionMenuEdge::right,
                                          SessionMenuEdge::top, SessionMenuEdge::bottom}) {
                 auto* grip = new SessionMenuGrip(edge, *ar, [] {}, edge == SessionMenuEdge::top,
                                                  {}, stage);
                 // Deferred to the event loop so that the stage can get its real size first;
                 // rect() is read when the timer fires, not now. The grip is the timer's context
                 // object, so the call is dropped if the grip is deleted before then.
                 QTimer::singleShot(0, grip, [grip, stage] { grip->place(stage->rect()); });
             }
             return stage;
         }},
        {QStringLiteral("session-customize"),
         [ar] { return new CustomizeSessionMenu(*SessionMenuPreferences::defaults(), *ar); }},
    };
}

}  // namespace zorv::gallery
