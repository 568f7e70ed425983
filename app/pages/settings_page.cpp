/*
 * Builds the settings screen once, then rewrites its texts, checked buttons and rows whenever the
 * workspace or its VPN access reports a change. Edits travel the other way: theme, language and
 * server changes are put in a Workspace::SettingsChange that carries just the edited value and are
 * handed to Workspace::settings. The account rows and the server dialog reach the page and the
 * workspace through QPointers, because a tap or the end of a wait can come after either is gone.
 * build has to run before refresh, which uses the widgets without checking them. The server and
 * about dialogs are coroutines that end when their route closes.
 */
#include "app/platform_admin_view.h"
#include "app/pages/settings_page.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>

#include "app/account_tools_view.h"
#include "app/ai_connect_view.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/main.h"
#include "app/shell_dialogs.h"
#include "app/pages/common.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/vpn_view.h"
#include "app/widgets.h"
#include "app/windows_startup_settings.h"
#include "common/json.h"

#ifndef ZORV_VERSION
// Fallback for a build that passes no version; the version line and the about box both print this
// macro.
#define ZORV_VERSION "0.0.0"
#endif

namespace zorv {

using Json = nlohmann::ordered_json;

// ---- Choice ----

Choice::Choice(QWidget* control, QWidget* parent) : QWidget(parent), _control(control) {
    // The label gets stretch 1 in the row below, so it takes the spare width and pushes the
    // control to the far edge. arrange can run only after both widgets are in the layout, since it
    // sets the stretch of item 0.
    _label = plainLabel();
    setTextStyle(_label, ZorvDesign::current().text.titleMedium);
    _layout = new QBoxLayout(QBoxLayout::LeftToRight, this);
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->addWidget(_label, 1);
    _layout->addWidget(_control);
    arrange();
}

void Choice::setLabel(const QString& label) {
    _label->setText(label);
}

void Choice::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

// Picks the direction from the current width. At 459 the label sits above the control with spacing
// 8 and no stretch; at 460 they share a row with spacing 16 and the label stretches.
void Choice::arrange() {
    const bool stacked = width() < 460;
    // Runs on each resize, so it leaves early when nothing would change. The spacing is compared
    // as well because _stacked starts as false: on the first wide pass the flag already matches,
    // and only the style's default spacing shows that 16 has yet to be set.
    if (stacked == _stacked && _layout->count() == 2 && _layout->spacing() == (stacked ? 8 : 16))
        return;
    _stacked = stacked;
    _layout->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    _layout->setSpacing(stacked ? 8 : 16);
    _layout->setStretch(0, stacked ? 0 : 1);
}

// ---- SettingsPage ----

namespace {

QPushButton* segment(const QString& text) {
    auto* b = new QPushButton(text);
    b->setCheckable(true);
    b->setProperty("zorvButton", QStringLiteral("outlined"));
    return b;
}

// Puts the buttons edge to edge in one exclusive group, so checking one unchecks the others. Ids
// follow the list order from 0, and both the click handlers and refresh depend on them: reordering
// a list changes what each id means.
QWidget* segments(QButtonGroup* group, const QList<QPushButton*>& buttons) {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    int id = 0;
    for (QPushButton* b : buttons) {
        group->addButton(b, id++);
        row->addWidget(b);
    }
    group->setExclusive(true);
    return box;
}

// Builds a tappable row with an icon tile and a chevron. The colour is passed as a function, so it
// is looked up in the current design instead of being fixed here. Title and subtitle may be empty
// when refresh fills them in later, as it does for the server check row.
ListRow* entryRow(ZorvIcon icon, const QString& title, const QString& subtitle,
                  std::function<void()> open) {
    auto* row = new ListRow(title);
    row->setNarrowWidth(560);
    row->setLeading(new IconTile(icon));
    row->setSubtitle(subtitle);
    auto* chevron = new IconView(ZorvIcon::chevronForward, 20,
                                 [] { return ZorvDesign::current().scheme.onSurfaceVariant; });
    row->setTrailing(chevron);
    row->setKeepTrailing(true);
    row->setOnTap(std::move(open));
    row->setAccessibleName(title);
    return row;
}

// The edited address lives only while the dialog is open.
class ServerDialog : public QWidget {
public:
    // Only lays out the card; serverDialog wires the two buttons, which is why field, cancel and
    // save are public. The error notice starts hidden and is shown by changeServer when the change
    // fails.
    ServerDialog(bool ar, const QString& address) {
        setObjectName(QStringLiteral("serverDialog"));
        QVBoxLayout* layout = nullptr;
        panes::dialogCard(this, layout, zorv::tr(ar, "Change server", "تغيير الخادم"));
        setMaximumWidth(510);
        const QString caption = zorv::tr(ar, "Server address", "عنوان الخادم");
        layout->addWidget(plainLabel(caption));
        field = new QLineEdit(address);
        // An address reads left to right even when the dialog around it is laid out for Arabic.
        field->setLayoutDirection(Qt::LeftToRight);
        field->setInputMethodHints(Qt::ImhUrlCharactersOnly);
        field->setAccessibleName(caption);
        layout->addWidget(field);
        layout->addWidget(panes::smallText(zorv::tr(ar, "This signs you out. Use only a server you trust.",
                                                    "سيؤدي هذا إلى تسجيل خروجك. استخدم خادمًا تثق به فقط.")));
        error = new InlineNotice({}, true);
        error->hide();
        layout->addWidget(error);
        const DialogButtons buttons = addDialogButtons(layout, zorv::tr(ar, "Cancel", "إلغاء"), zorv::tr(ar, "Save", "حفظ"));
        cancel = buttons.cancel;
        save = buttons.confirm;
    }
    QLineEdit* field;
    InlineNotice* error;
    QPushButton *cancel, *save;
    // True from a press of Save until that change has finished or failed; both the click handler
    // and changeServer test it.
    bool running = false;
};

// Applies the typed address and closes the dialog, or shows the error inside it so that the user
// can correct the text and save again. The pointers and the string are taken by value because the
// coroutine outlives the click that started it, and each pointer is tested again after the wait.
QCoro::Task<void> changeServer(QPointer<Workspace> w, QPointer<ServerDialog> view,
                               QPointer<DialogRoute> route, std::string typed) {
    if (!w || !view || view->running)
        co_return;
    // A second "Save" while one runs would sign out and change again.
    view->running = true;
    // Only server is filled in, so this request carries no theme or language change.
    Workspace::SettingsChange change;
    change.server = std::move(typed);
    try {
        co_await w->settings(change);
        // Reset before closing, and on failure too; otherwise a dialog that stays open would
        // ignore every later press of Save.
        if (view)
            view->running = false;
        if (route && !route->isClosed())
            route->close();
    } catch (...) {
        // The workspace is needed here for the language of the message and the view for showing
        // it, so without either there is nothing left to do.
        if (!view || !w)
            co_return;
        view->running = false;
        if (!route || route->isClosed())
            co_return;
        view->error->setMessage(errorText(std::current_exception(), w->arabic));
        view->error->show();
    }
}

}  // namespace

SettingsPage::SettingsPage(Workspace& workspace, Inputs inputs, QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _in(std::move(inputs)) {
    setObjectName(QStringLiteral("settingsPage"));
    // The widgets must exist before the signals are connected and refresh runs, as refresh fills
    // them in directly. VPN changes have a signal of their own and need a second connection, since
    // the VPN row shows the connection's state.
    build();
    connect(&workspace, &Workspace::changed, this, &SettingsPage::refresh);
    connect(&workspace.vpn(), &VpnAccess::changed, this, &SettingsPage::refresh);
    refresh();
}

// Creates each widget once and leaves out the texts that depend on language. refresh sets those,
// so a language change needs no new page.
void SettingsPage::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _heading = new PageHeading;
    _account = new QWidget;
    auto* account = new QVBoxLayout(_account);
    account->setContentsMargins(0, 0, 0, 0);
    _accountRows = new RowGroup;
    account->addWidget(_accountRows);
    _platform = new PlatformAdminEntry(*_workspace);

    auto* prefs = new QWidget;
    auto* prefsColumn = new QVBoxLayout(prefs);
    prefsColumn->setContentsMargins(0, 0, 0, 0);
    prefsColumn->setSpacing(16);
    // Three blank segments with ids 0 system, 1 light and 2 dark; refresh writes their names in
    // the same order.
    _themeGroup = new QButtonGroup(this);
    QWidget* theme = segments(_themeGroup, {segment({}), segment({}), segment({})});
    _appearance = new Choice(theme);
    _languageGroup = new QButtonGroup(this);
    // Each language is named in its own script, so these two labels stay the same whichever one is
    // active. Id 0 is Arabic and id 1 English.
    QWidget* language = segments(_languageGroup, {segment(QStringLiteral("العربية")),
                                                  segment(QStringLiteral("English"))});
    _language = new Choice(language);
    prefsColumn->addWidget(_appearance);
    prefsColumn->addWidget(_language);
    QPointer<Workspace> w = _workspace;
    // idClicked comes from a user's click and not from setChecked, so refresh can check the
    // matching button without sending the setting back to the workspace.
    connect(_themeGroup, &QButtonGroup::idClicked, this, [w](int id) {
        if (!w)
            return;
        Workspace::SettingsChange change;
        // Following the system and choosing a shade are separate fields: id 0 sets followSystem
        // alone, id 1 sends dark as false and id 2 sends dark as true.
        if (id == 0) {
            change.followSystem = true;
        } else {
            change.dark = id == 2;
        }
        async::spawn(w->settings(change), "appearance");
    });
    connect(_languageGroup, &QButtonGroup::idClicked, this, [w](int id) {
        if (!w)
            return;
        Workspace::SettingsChange change;
        change.arabic = id == 0;
        async::spawn(w->settings(change), "language");
    });
    auto* prefsCard = new Pane(prefs, 20);

    // This box and the permissions box stay empty here. Their panes take the language when they
    // are constructed, so refresh fills the boxes and replaces the contents when the language
    // changes.
    _startupBox = new QWidget;
    new QVBoxLayout(_startupBox);
    _startupBox->layout()->setContentsMargins(0, 0, 0, 0);
    _permissionsBox = new QWidget;
    new QVBoxLayout(_permissionsBox);
    _permissionsBox->layout()->setContentsMargins(0, 0, 0, 0);

    _serverRow = new ListRow;
    _serverRow->setNarrowWidth(560);
    _serverRow->setKeepTrailing(true);
    _change = new QPushButton;
    _change->setProperty("zorvButton", QStringLiteral("text"));
    connect(_change, &QPushButton::clicked, this, [this] { async::spawn(serverDialog(), "server"); });
    _serverRow->setTrailing(_change);
    // Title and subtitle are left blank until refresh. The workspace is tested at the tap, not
    // when the row is made.
    _checkRow = entryRow(ZorvIcon::monitorHeart, {}, {}, [this] {
        if (_workspace)
            async::spawn(showServerCheck(this, *_workspace), "server check");
    });
    auto* serverGroup = new RowGroup({_serverRow, _checkRow});

    auto* about = new QWidget;
    auto* aboutColumn = new QVBoxLayout(about);
    aboutColumn->setContentsMargins(0, 0, 0, 0);
    aboutColumn->addWidget(new Brand);
    _version = plainLabel();
    setTextStyle(_version, ZorvDesign::current().text.bodySmall);
    setLabelRole(_version, QStringLiteral("muted"));
    aboutColumn->addWidget(_version);
    auto* links = new QHBoxLayout;
    _about = new QPushButton;
    _privacy = new QPushButton;
    _terms = new QPushButton;
    for (QPushButton* b : {_about, _privacy, _terms}) {
        b->setProperty("zorvButton", QStringLiteral("text"));
        links->addWidget(b);
    }
    links->addStretch(1);
    aboutColumn->addLayout(links);
    connect(_about, &QPushButton::clicked, this, [this] { async::spawn(aboutBox(), "about"); });
    // Arabic pages sit at the root of the server and English ones under "en/", so the language at
    // the moment of the click decides the path.
    connect(_privacy, &QPushButton::clicked, this, [this] {
        openPage(_workspace && _workspace->arabic ? QStringLiteral("privacy") : QStringLiteral("en/privacy"));
    });
    connect(_terms, &QPushButton::clicked, this, [this] {
        openPage(_workspace && _workspace->arabic ? QStringLiteral("terms") : QStringLiteral("en/terms"));
    });
    auto* aboutCard = new Pane(about, 20);

    // The order of this list is the order on the page.
    _body = new PageBody({_heading, _account, _platform, prefsCard, _startupBox, _permissionsBox,
                          serverGroup, aboutCard},
                         760);
    outer->addWidget(_body);
}

// Brings the page in line with the workspace. It runs on every change signal, so cheap texts are
// simply set again, while the account rows and the two cards for this computer are rebuilt only
// when something they show has changed.
void SettingsPage::refresh() {
    if (!_workspace)
        return;
    Workspace& w = *_workspace;
    const bool ar = w.arabic;
    _heading->setTitle(zorv::tr(ar, "Settings", "الإعدادات"));

    const bool signedIn = w.user.has_value();
    _account->setVisible(signedIn);
    _platform->refresh();
    if (signedIn) {
        const std::string role = panes::text(*w.user, "role");
        const bool vpn = w.vpn().canOpen();
        const bool vpnConnected = w.vpn().phase() == VpnPhase::connected;
        // Compared with true, so a missing answer about the authenticator counts as no and the
        // two-step row stays out.
        const bool authenticator = json::boolean(w.authOptions, "authenticator") == true;
        // Joins the values that the account rows depend on. A row that starts to show something
        // new needs that value in this key too, or it will keep its old text. While the key stays
        // the same the existing rows remain, so an unrelated signal doesn't replace a button in
        // use.
        const std::string key = w.user->dump() + std::to_string(ar) + std::to_string(w.busy) +
                                std::to_string(vpn) + std::to_string(vpnConnected) +
                                std::to_string(authenticator) + std::to_string(bool(_in.team)) +
                                (vpn ? vpnSettingsSubtitle(w.vpn(), ar).toStdString() : "");
        if (key != _accountKey) {
            _accountKey = key;
            QPointer<SettingsPage> self = this;
            QList<QWidget*> rows;
            const QString name = QString::fromStdString(panes::text(*w.user, "name"));
            auto* me = new ListRow(name);
            me->setNarrowWidth(560);
            me->setLeading(new Avatar(name));
            me->setSubtitleView(new LtrText(QString::fromStdString(panes::text(*w.user, "email")),
                                            &ZorvDesign::current().text.bodySmall));
            me->setStatus(new StatusPill(roleLabel(role, ar), false, ZorvTone::neutral));
            auto* signOut = new QPushButton(zorv::tr(ar, "Sign out", "تسجيل الخروج"));
            signOut->setProperty("zorvButton", QStringLiteral("outlined"));
            // busy is part of the key, so the button is rebuilt as enabled once the workspace is
            // free again.
            signOut->setEnabled(!w.busy);
            connect(signOut, &QPushButton::clicked, this, [self] {
                if (self && self->_in.signOut)
                    self->_in.signOut();
            });
            me->setTrailing(signOut);
            rows << me;
            // The Team row appears only when the page was given a way to open it.
            if (_in.team)
                rows << entryRow(ZorvIcon::people, zorv::tr(ar, "Team", "الفريق"), {}, [self] {
                    if (self && self->_in.team)
                        self->_in.team();
                });
            // Turns a plain function that takes a parent and a workspace into a row callback. Both
            // pointers are tested at the tap, because the row may be pressed after the workspace
            // has gone.
            auto open = [self](void (*fn)(QWidget*, Workspace&)) {
                return [self, fn] {
                    if (self && self->_workspace)
                        fn(self, *self->_workspace);
                };
            };
            rows << entryRow(ZorvIcon::receipt, zorv::tr(ar, "Plan and usage", "الخطة والاستخدام"),
                             zorv::tr(ar, "Check device limits, concurrent sessions and connected time.",
                                      "تحقّق من حدود الأجهزة والجلسات المتزامنة ووقت الاتصال."),
                             open(&openPlanUsage));
            if (vpn) {
                ListRow* row = entryRow(ZorvIcon::vpnLock, zorv::tr(ar, "Workspace VPN", "شبكة VPN لمساحة العمل"),
                                        vpnSettingsSubtitle(w.vpn(), ar), [self] {
                                            if (self && self->_workspace)
                                                async::spawn(showVpnDialog(self, *self->_workspace), "vpn");
                                        });
                if (vpnConnected)
                    row->setStatus(new StatusPill(zorv::tr(ar, "Connected", "متصل"), true, ZorvTone::success));
                rows << row;
            }
            if (authenticator)
                rows << entryRow(ZorvIcon::key, zorv::tr(ar, "Two-step sign-in", "تسجيل الدخول بخطوتين"),
                                 zorv::tr(ar, "A code from an app, on top of your password.",
                                          "رمز من تطبيق، إضافة إلى كلمة المرور."),
                                 [self] {
                                     if (self)
                                         async::spawn(self->configureAuthenticator(), "two-step");
                                 });
            rows << entryRow(ZorvIcon::download, zorv::tr(ar, "Your data", "بياناتك"),
                             zorv::tr(ar, "Download a copy, or delete your account.", "نزّل نسخة، أو احذف حسابك."),
                             open(&openYourData));
            // Viewers get neither the AI Connect row nor the access token row; any other role gets
            // both.
            if (role != "viewer") {
                rows << entryRow(ZorvIcon::robot, zorv::tr(ar, "AI Connect and MCP", "AI Connect وMCP"),
                                 zorv::tr(ar, "Connect an AI client or write support instructions",
                                          "اربط عميل ذكاء اصطناعي أو اكتب تعليمات الدعم"),
                                 open(&openAiConnect));
                rows << entryRow(ZorvIcon::key, zorv::tr(ar, "Access tokens", "رموز الوصول"),
                                 zorv::tr(ar, "For scripts that read your devices and history.",
                                          "للبرامج النصية التي تقرأ أجهزتك وسجلّك."),
                                 open(&openApiTokens));
            }
            _accountRows->setRows(rows);
        }
    }

    _appearance->setLabel(zorv::tr(ar, "Appearance", "المظهر"));
    const QString themes[] = {zorv::tr(ar, "System", "النظام"), zorv::tr(ar, "Light", "فاتح"),
                              zorv::tr(ar, "Dark", "داكن")};
    for (int i = 0; i < 3; ++i)
        _themeGroup->button(i)->setText(themes[i]);
    // Following the system outranks the stored shade. With followSystemTheme and dark both true,
    // button 0 is checked; with only dark true it is button 2, and with neither it is button 1.
    _themeGroup->button(w.followSystemTheme ? 0 : w.dark ? 2 : 1)->setChecked(true);
    _language->setLabel(zorv::tr(ar, "Language", "اللغة"));
    _languageGroup->button(ar ? 0 : 1)->setChecked(true);
    // The empty check is what builds the cards the first time in English: _builtArabic starts as
    // false, so comparing languages alone would find no change. Later passes rebuild only on a
    // language switch and otherwise leave the cards, and whatever state they hold, in place.
    if (_startupBox->layout()->count() == 0 || _builtArabic != ar) {
        _builtArabic = ar;
        panes::clearLayout(_startupBox->layout());
        panes::clearLayout(_permissionsBox->layout());
        _startupBox->layout()->addWidget(new Pane(new WindowsStartupSettings(ar, _workspace), 20));
        _permissionsBox->layout()->addWidget(new HostPermissionsPane(ar, true));
    }

    _serverRow->setTitle(zorv::tr(ar, "Server", "الخادم"));
    _serverRow->setSubtitleView(new LtrText(QString::fromStdString(w.api.baseAddress),
                                            &ZorvDesign::current().text.bodySmall));
    _change->setText(zorv::tr(ar, "Change", "تغيير"));
    _checkRow->setTitle(zorv::tr(ar, "Check server connection", "التحقق من الاتصال بالخادم"));
    _checkRow->setSubtitle(zorv::tr(ar,
        "Check that this device can reach its Zorv server and load the server settings.",
        "تحقّق من أن هذا الجهاز يصل إلى خادم Zorv الخاص به ويحمّل إعدادات الخادم."));
    _version->setText(QStringLiteral(ZORV_VERSION));
    _about->setText(zorv::tr(ar, "About and licenses", "حول التطبيق والتراخيص"));
    _privacy->setText(zorv::tr(ar, "Privacy", "الخصوصية"));
    _terms->setText(zorv::tr(ar, "Terms of use", "شروط الاستخدام"));
}

// Opens the dialog with the current address filled in and waits until its route closes. The change
// itself runs in changeServer as a separate task, so this coroutine only covers the dialog's
// lifetime.
QCoro::Task<void> SettingsPage::serverDialog() {
    if (!_workspace)
        co_return;
    QPointer<Workspace> w = _workspace;
    auto* dialog = new ServerDialog(w->arabic, QString::fromStdString(w->api.baseAddress));
    if (w->arabic)
        dialog->setLayoutDirection(Qt::RightToLeft);
    DialogRoute* route = DialogRoute::open(this, dialog, true);
    QPointer<DialogRoute> guard = route;
    QPointer<ServerDialog> view = dialog;
    route->closeOn(dialog->cancel);
    // The dialog is the context object, so the connection ends with it. The address is read at the
    // click, which picks up the latest edit.
    connect(dialog->save, &QPushButton::clicked, dialog, [w, view, guard] {
        if (view && !view->running)
            async::spawn(changeServer(w, view, guard, view->field->text().toStdString()), "server change");
    });
    dialog->field->setFocus(Qt::OtherFocusReason);
    co_await route->closed();
}

QCoro::Task<void> SettingsPage::configureAuthenticator() {
    if (!_workspace)
        co_return;
    QPointer<SettingsPage> self = this;
    QPointer<Workspace> w = _workspace;
    // A true result means the user has to sign in again, so the account is signed out. Page and
    // workspace are both tested first, as either may have gone while the setup was open.
    const bool again = co_await showAuthenticatorSetup(this, *w);
    if (again && self && w)
        co_await w->signOut(true);
}

// Joins the server's base address, a slash and the path, then hands the result to the opener given
// in Inputs. A missing opener and one that returns false end in the same notice.
void SettingsPage::openPage(const QString& path) {
    if (!_workspace)
        return;
    const QString url = QString::fromStdString(_workspace->api.baseAddress) + QLatin1Char('/') + path;
    const bool opened = _in.openUrl && _in.openUrl(url);
    if (!opened)
        showNotice(this, zorv::tr(_workspace->arabic, "The page couldn’t open. Try again.",
                                  "تعذّر فتح الصفحة. حاول مرة أخرى."));
}

QCoro::Task<void> SettingsPage::aboutBox() {
    if (!_workspace)
        co_return;
    // Read once, so the box keeps the language it was opened in.
    const bool ar = _workspace->arabic;
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 16, 24, 16);
    column->addWidget(new Brand(true));
    column->addWidget(plainLabel(QStringLiteral(ZORV_VERSION)));
    column->addWidget(panes::heading(zorv::tr(ar, "Licenses", "التراخيص")));
    // Each licence gets its package names as a title and a read-only box below. An entry without a
    // text function still shows its names, with an empty box. Licence texts stay left to right
    // inside an Arabic panel.
    for (const LicenceRegistry::Entry& entry : LicenceRegistry::entries()) {
        auto* name = plainLabel(entry.packages.join(QStringLiteral(", ")));
        setTextStyle(name, ZorvDesign::current().text.labelLarge);
        column->addWidget(name);
        auto* text = new QPlainTextEdit(entry.text ? entry.text() : QString());
        text->setReadOnly(true);
        text->setLayoutDirection(Qt::LeftToRight);
        text->setMinimumHeight(140);
        column->addWidget(text);
    }
    column->addStretch(1);
    auto* close = new QPushButton(zorv::tr(ar, "Close", "إغلاق"));
    auto* panel = new ToolPanel(zorv::tr(ar, "Zorv Remote", "زورف ريموت"), panes::scrolling(body),
                                {close}, 560, 640);
    panel->setObjectName(QStringLiteral("aboutPanel"));
    if (ar)
        panel->setLayoutDirection(Qt::RightToLeft);
    DialogRoute* route = ToolPanel::open(this, panel);
    route->closeOn(close);
    co_await route->closed();
}

}  // namespace zorv
