// The Devices page: layout, the merged list and the row views (the actions, the preview and
// the wake switches are in devices_page_actions.cpp).
#include "app/pages/devices_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "app/app_lifecycle.h"
#include "app/clock.h"
#include "app/design.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/native.h"
#include "app/pages/common.h"
#include "app/pages/device_thumbnail_tile.h"
#include "app/pages/devices_page_parts.h"
#include "app/remote_session.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/pages/unattended_pane.h"
#include "app/unattended_agent.h"
#include "app/widgets.h"
#include "common/json.h"
#include "webrtc/video_renderer.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// Where json::boolean() gives nothing, as for a row without the field, the answer is false.
bool isTrue(const Json& row, const char* key) {
    return json::boolean(row, key).value_or(false);
}

QString text(const Json& row, const char* key) {
    return QString::fromStdString(json::string(row, key).value_or(""));
}

// Just the exact stored name "Personal" is translated; other group names are shown unchanged.
QString groupName(const QString& group, bool ar) {
    if (group == QLatin1String("Personal"))
        return zorv::tr(ar, "Personal", "شخصي");
    return group;
}

}  // namespace

// ---- the page ----

DevicesPage::DevicesPage(Workspace& workspace, Inputs inputs, QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _in(std::move(inputs)) {
    // `_access` and the widgets from build() have to exist before the signals are connected,
    // because rebuild() reads the one and writes to the others.
    _access = new DeviceAccess(workspace, _in.agent != nullptr, this);
    build();
    QObject::connect(&workspace, &Workspace::changed, this, [this] { rebuild(); });
    QObject::connect(_access, &DeviceAccess::changed, this, [this] { rebuild(); });
    QObject::connect(&AppLifecycle::instance(), &AppLifecycle::changed, this,
                     [this](Lifecycle state) { lifecycleChanged(state); });
    // With nobody signed in there is nothing to load. The rebuild() at the end shows a first state
    // without waiting for the load, whose changes arrive through the signal connected above.
    if (workspace.user)
        async::spawn(_access->load(), "device access");
    armStatusTimer();
    rebuild();
}

DevicesPage::~DevicesPage() {
    dispose();
}

bool DevicesPage::arabic() const {
    return _workspace && _workspace->arabic;
}

// Ends the page's background work. It may be called ahead of the destructor, which calls it again
// and then finds `_disposed` set. The flag goes up first, so that rebuild() and showNotice() turn
// away whatever the steps below set off.
void DevicesPage::dispose() {
    if (_disposed)
        return;
    _disposed = true;
    QObject::disconnect(&AppLifecycle::instance(), nullptr, this, nullptr);
    async::spawn(closePreview(false), "close preview");
    _wakeTimer.reset();
    _statusTimer.reset();
    if (_access) {
        // Disconnected before its dispose(), so a change signalled during that call no longer
        // reaches this page.
        QObject::disconnect(_access, nullptr, this, nullptr);
        _access->dispose();
    }
}

// Makes the page's fixed widgets once, mostly without texts. rebuild() and updateSettings() fill
// in the wording, so a change of language needs no new widgets. The buttons are made ahead of the
// heading, notice or empty state that takes them.
void DevicesPage::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Turns the dialog coroutine into the plain callback that SignInRequired expects: it is
    // spawned, and nobody waits for it. The guard covers a page that has already been destroyed.
    auto authDialog = [self = QPointer<DevicesPage>(this)](bool signUp) {
        if (self && self->_in.authDialog)
            async::spawn(self->_in.authDialog(signUp), "sign-in dialog");
    };
    _signedOut = new SignInRequired(*_workspace, authDialog);
    outer->addWidget(_signedOut);

    _localButton = new QPushButton;
    _localButton->setProperty("zorvButton", QStringLiteral("outlined"));
    _localButton->setIcon(zorvIcon(ZorvIcon::sliders, ZorvDesign::current().scheme.primary));
    QObject::connect(_localButton, &QPushButton::clicked, this, [this] { showLocalSettings(); });
    _refresh = new QPushButton;
    _refresh->setProperty("zorvButton", QStringLiteral("outlined"));
    _refresh->setIcon(zorvIcon(ZorvIcon::refresh, ZorvDesign::current().scheme.primary));
    QObject::connect(_refresh, &QPushButton::clicked, this,
                     [this] { async::spawn(refresh(), "devices refresh"); });
    auto* buttons = new QWidget;
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->addWidget(_localButton);
    buttonRow->addWidget(_refresh);
    _heading = new PageHeading({}, {}, buttons);

    _filters = new QWidget;
    auto* filterRow = new QHBoxLayout(_filters);
    filterRow->setContentsMargins(0, 0, 0, 0);
    _search = new QLineEdit;
    _search->addAction(zorvIcon(ZorvIcon::search, ZorvDesign::current().scheme.onSurfaceVariant),
                       QLineEdit::LeadingPosition);
    _search->setMaximumWidth(320);
    // textEdited follows typing but not clear(), which is why the two clearing buttons call
    // rebuild() themselves. The preview is closed because the row it sits under may drop out of
    // the list.
    QObject::connect(_search, &QLineEdit::textEdited, this, [this] {
        async::spawn(closePreview(), "close preview");
        rebuild();
    });
    _clearSearch = new QToolButton;
    _clearSearch->setIcon(zorvIcon(ZorvIcon::close, ZorvDesign::current().scheme.onSurfaceVariant));
    QObject::connect(_clearSearch, &QToolButton::clicked, this, [this] {
        _search->clear();
        rebuild();
    });
    filterRow->addWidget(_search, 1);
    filterRow->addWidget(_clearSearch);
    for (const char* key : {"all", "online", "favorites"}) {
        auto* chip = new QPushButton;
        chip->setCheckable(true);
        chip->setProperty("zorvButton", QStringLiteral("outlined"));
        const std::string value = key;
        QObject::connect(chip, &QPushButton::clicked, this, [this, value] { setFilter(value); });
        filterRow->addWidget(chip);
        _chips.emplace_back(value, chip);
    }
    filterRow->addStretch(1);

    _signInAgainButton = new QPushButton;
    _signInAgainButton->setProperty("zorvButton", QStringLiteral("text"));
    QObject::connect(_signInAgainButton, &QPushButton::clicked, this, [this] {
        // This coroutine lambda captures nothing and takes the page as a parameter, because
        // parameters are kept in the coroutine's own frame. Captures would live in the lambda
        // object, which is gone when the click handler returns, while the coroutine may still be
        // waiting for the dialog.
        auto again = [](QPointer<DevicesPage> self) -> QCoro::Task<void> {
            if (!self || !self->_in.authDialog)
                co_return;
            co_await self->_in.authDialog(false);
            // The page may have been destroyed or disposed while the dialog was open. Otherwise
            // the notice is cleared once the dialog is finished, whatever came of it.
            if (self && !self->_disposed) {
                self->_error.reset();
                self->_signInAgain = false;
                self->rebuild();
            }
        };
        async::spawn(again(this), "sign in again");
    });
    _notice = new InlineNotice({}, true, std::nullopt, _signInAgainButton);

    _loadingState = new LoadingState;
    _clearAll = new QPushButton;
    _clearAll->setProperty("zorvButton", QStringLiteral("outlined"));
    QObject::connect(_clearAll, &QPushButton::clicked, this, [this] {
        _search->clear();
        _filter = "all";
        rebuild();
    });
    _nothingMatches = new EmptyState(ZorvIcon::devices, {}, {}, _clearAll);
    _noDevices = new EmptyState(ZorvIcon::devices, {});
    _rows = new RowGroup;
    auto retry = [this] { async::spawn(_access->load(), "device access"); };
    _accessError = new ErrorState({}, {}, retry);
    _hint = plainLabel();
    _hint->setWordWrap(true);
    setLabelRole(_hint, QStringLiteral("muted"));

    _localHeading = new SectionHeading;
    // Holds the anytime-access pane, made afresh for each server, device and user.
    _unattendedPane = new QWidget;
    // The layout installs itself on the widget and belongs to it; updateSettings() reaches it
    // through layout().
    new QVBoxLayout(_unattendedPane);
    _unattendedPane->layout()->setContentsMargins(0, 0, 0, 0);
    auto* wakeInner = new QWidget;
    auto* wake = new QVBoxLayout(wakeInner);
    wake->setContentsMargins(0, 0, 0, 0);
    _wakeCard = new Pane(wakeInner);
    _wakeSwitch = new QCheckBox;
    _wakeText = plainLabel();
    _wakeText->setWordWrap(true);
    setLabelRole(_wakeText, QStringLiteral("muted"));
    _relaySwitch = new QCheckBox;
    _relayText = plainLabel();
    _relayText->setWordWrap(true);
    setLabelRole(_relayText, QStringLiteral("muted"));
    _wakeNotice = new InlineNotice({}, true);
    // clicked answers to the user alone. With toggled, the setChecked() calls in updateSettings()
    // could start a save during a rebuild.
    QObject::connect(_wakeSwitch, &QCheckBox::clicked, this, [this](bool on) {
        async::spawn(setWake(on, false), "wake switch");
    });
    QObject::connect(_relaySwitch, &QCheckBox::clicked, this, [this](bool on) {
        async::spawn(setWake(on, true), "relay switch");
    });
    wake->addWidget(_wakeSwitch);
    wake->addWidget(_wakeText);
    wake->addWidget(_relaySwitch);
    wake->addWidget(_relayText);
    wake->addWidget(_wakeNotice);

    _body = new PageBody({_heading, _filters, _notice, _loadingState, _nothingMatches, _noDevices,
                          _rows, _accessError, _hint, _localHeading, _unattendedPane, _wakeCard},
                         960);
    outer->addWidget(_body, 1);

    // The page owns the panel until a row shows it; a page that never previews must free it.
    _panel = new DevicePreviewPanel([this] { async::spawn(closePreview(), "close preview"); }, this);
    _panel->hide();
}

// Merges the workspace's own devices with hosts that are listed elsewhere but have given this user
// a grant. With devices A and B, hosts B, C and D, and grants for B and C, the result is A, B, C:
// B is already listed and D has no grant. The workspace's order comes first.
std::vector<Json> DevicesPage::allDevices() const {
    std::vector<Json> result;
    if (!_workspace)
        return result;
    std::set<std::string> ids;
    for (const Json& row : _workspace->devices) {
        if (auto id = json::string(row, "id"))
            ids.insert(*id);
        result.push_back(row);
    }
    for (const Json& host : _access->hosts) {
        const std::string device = json::string(host, "device").value_or("");
        if (ids.count(device) || !_access->myGrant(device))
            continue;
        Json row = Json::object();
        row["id"] = device;
        // A field the host lacks is left out rather than set to null, so later reads treat it as
        // absent.
        for (const char* key : {"owner", "name", "online", "last_seen"})
            if (const Json* value = json::field(host, key))
                row[key] = *value;
        row["platform"] = json::string(host, "platform").value_or("windows");
        row["group_name"] = "";
        // The mark makes facts() refuse canManage, so rename, archive, favorite and unlink stay
        // hidden for a device the workspace does not list.
        row["remote_only"] = true;
        result.push_back(std::move(row));
    }
    return result;
}

// A row has to pass both the chip and the search. An empty search keeps each row the chip lets
// through, since every string contains the empty one.
std::vector<Json> DevicesPage::shownDevices() const {
    std::vector<Json> shown;
    const QString needle = _search->text().trimmed().toLower();
    for (const Json& row : allDevices()) {
        // A computer known through startup_online alone passes the online chip too, in line with
        // facts(), which counts it as online.
        const bool passes =
            _filter == "all" ||
            (_filter == "online" && (isTrue(row, "online") || isTrue(row, "startup_online"))) ||
            (_filter == "favorites" && json::integer(row, "favorite") == 1);
        if (!passes)
            continue;
        // Name, group and platform form one lower-case line, so a single search field covers all
        // three. The platform is the one shown in the row, in the current language.
        const QString haystack =
            (text(row, "name") + QLatin1Char(' ') + text(row, "group_name") + QLatin1Char(' ') +
             platformName(shownPlatform(row), arabic()))
                .toLower();
        if (haystack.contains(needle))
            shown.push_back(row);
    }
    return shown;
}

std::string DevicesPage::shownPlatform(const Json& row) const {
    // This computer is enrolled as the Windows program would be, which its startup setup and
    // its peers rely on; its own row names the system it really runs on.
    if (_workspace->deviceId && json::string(row, "id") == *_workspace->deviceId)
        return std::string(NativeHost::system);
    return json::string(row, "platform").value_or("");
}

// isVisibleTo() asks about the filters within the page, so the answer holds even while the page
// itself is not on screen.
bool DevicesPage::filtersShown() const {
    return _filters->isVisibleTo(this);
}

// Works out what a row may show and offer in one place, so that the row's update() and its archive
// button judge a device alike.
DeviceRowFacts DevicesPage::facts(const Json& row) const {
    DeviceRowFacts f;
    const Workspace& w = *_workspace;
    f.id = json::string(row, "id").value_or("");
    f.thisDevice = w.deviceId && f.id == *w.deviceId;
    f.archived = text(row, "group_name").trimmed().toLower() == QLatin1String("archived");
    // startup_online true with online false gives waiting. Such a device counts as online for the
    // pill and the Last seen line, but not as reachable, so Connect stays disabled.
    f.waiting = isTrue(row, "startup_online") && !isTrue(row, "online");
    f.host = _access->host(f.id);
    const std::optional<bool> hostOnline =
        f.host ? json::boolean(*f.host, "online") : std::nullopt;
    f.online = f.waiting || isTrue(row, "online") || hostOnline.value_or(false);
    // No grant is looked up for this computer or for an archived device, and that alone hides
    // Connect, Preview and Restart there.
    if (!f.thisDevice && !f.archived)
        f.grant = _access->myGrant(f.id);
    // Where the host entry states its own online value, that value decides: a row marked online
    // whose host says false shows as online and still can't be connected to. Without a host value
    // the row's own state is used.
    f.reachable = !f.archived && !f.waiting && (hostOnline ? *hostOnline : f.online);
    const Json user = w.user ? *w.user : Json();
    const std::string uid = w.user ? json::string(*w.user, "id").value_or("") : "";
    const std::string role = w.user ? json::string(*w.user, "role").value_or("") : "";
    // Either the rule in canManage() or the devices.manage permission is enough, but neither
    // counts for a remote_only row.
    f.canManage = !isTrue(row, "remote_only") &&
                  (canManage(row, user) || w.permissions.count("devices.manage") > 0);
    // The test for an empty id keeps a row with an empty owner from matching a user who has no id.
    f.startupRemovable = isTrue(row, "startup_configured") &&
                         json::string(row, "owner") == uid && !uid.empty() && role != "viewer";
    // `_waking` can still list a device that has come up meanwhile. Being online wins, so the row
    // stops saying Waking….
    const bool listed = std::any_of(_waking.begin(), _waking.end(),
                                    [&](const auto& entry) { return entry.first == f.id; });
    f.waking = listed && !f.online;
    return f;
}

// Brings the page in line with the workspace, the access data and the page's own state. It sets
// values rather than adding to them, so it may be called as often as needed. updateRows() and
// updateSettings() replace just the widgets whose device or key has changed. Signed out, it stops
// once the placeholder is up.
void DevicesPage::rebuild() {
    if (_disposed || !_workspace)
        return;
    const Workspace& w = *_workspace;
    const bool ar = w.arabic;
    const bool signedIn = w.user.has_value();
    _signedOut->setVisible(!signedIn);
    _body->setVisible(signedIn);
    if (!signedIn)
        return;

    const bool local = _in.agent != nullptr || w.deviceId.has_value();
    _heading->setTitle(zorv::tr(ar, "Your devices", "أجهزتك"));
    _heading->setSubtitle(zorv::tr(ar, "Connect to your computers from wherever you are.",
                                   "اتصل بأجهزة الحاسوب الخاصة بك من أي مكان."));
    _localButton->setText(zorv::tr(ar, "This device settings", "إعدادات هذا الجهاز"));
    _localButton->setVisible(local);
    _refresh->setText(zorv::tr(ar, "Refresh", "تحديث"));
    _refresh->setEnabled(!w.busy && !_access->loading);

    const std::vector<Json> merged = allDevices();
    const std::vector<Json> shown = shownDevices();
    // The count is of the merged list, not of the rows shown. Otherwise a search that narrowed the
    // list below four would hide its own field.
    _filters->setVisible(merged.size() >= 4);
    _search->setPlaceholderText(zorv::tr(ar, "Search", "بحث"));
    _search->setAccessibleName(zorv::tr(ar, "Search", "بحث"));
    _clearSearch->setToolTip(zorv::tr(ar, "Clear search", "مسح البحث"));
    _clearSearch->setAccessibleName(_clearSearch->toolTip());
    _clearSearch->setVisible(!_search->text().isEmpty());
    // Below a page width of 420 the search field may grow without limit; from 420 up it stops at
    // 320. A width of 0 is treated as wide.
    _search->setMaximumWidth(width() > 0 && width() < 420 ? QWIDGETSIZE_MAX : 320);
    for (auto& [key, chip] : _chips) {
        chip->setText(key == "all"      ? zorv::tr(ar, "All", "الكل")
                      : key == "online" ? zorv::tr(ar, "Online", "متصل")
                                        : zorv::tr(ar, "Favorites", "المفضلة"));
        chip->setChecked(key == _filter);
    }

    _notice->setVisible(_error.has_value());
    if (_error) {
        _notice->setMessage(*_error);
        // A request to sign in again is shown as a warning with its button; other messages keep
        // the error look and have no button.
        _notice->setError(!_signInAgain);
        _notice->setTone(_signInAgain ? std::optional(ZorvTone::warning) : std::nullopt);
        _signInAgainButton->setText(zorv::tr(ar, "Sign in again", "سجّل الدخول مرة أخرى"));
        _signInAgainButton->setVisible(_signInAgain);
    }

    const bool none = shown.empty();
    // Meant for the first load with nothing to list. Once `loaded` is set, a later reload leaves
    // the rows or the empty text in place.
    _loadingState->setVisible(none && !_access->loaded && _access->loading);
    const bool matchesNothing = none && !merged.empty() && !_loadingState->isVisibleTo(this);
    // Asks isVisibleTo() because isVisible() is false for each child of a hidden page, which would
    // let this text appear together with the loading state.
    _nothingMatches->setVisible(none && !merged.empty() && !_loadingState->isVisibleTo(_body));
    _nothingMatches->setTitle(zorv::tr(ar, "Nothing matches", "لا توجد نتائج مطابقة"));
    _nothingMatches->setMessage(zorv::tr(ar, "Try another name or filter.",
                                         "جرّب اسمًا أو مرشّحًا آخر."));
    _clearAll->setText(zorv::tr(ar, "Clear", "مسح"));
    Q_UNUSED(matchesNothing);
    // Separates an account without devices from a search without results: here the merged list
    // itself is empty. A first load still under way holds the message back.
    _noDevices->setVisible(none && merged.empty() && !(!_access->loaded && _access->loading));
    _noDevices->setTitle(zorv::tr(ar, "No devices yet", "لا توجد أجهزة بعد"));
    _noDevices->setMessage(zorv::tr(ar, "Sign in to Zorv on a computer and it appears here.",
                                    "سجّل الدخول إلى Zorv على حاسوب وسيظهر هنا."));
    if (_loadingState->isVisibleTo(_body))
        _nothingMatches->hide();
    _rows->setVisible(!none);
    updateRows(merged, shown);

    // Data from an earlier load outranks a failed reload, so the error takes its place on the page
    // only while nothing was ever loaded and no agent runs here.
    const bool accessFailed = _access->error && !_access->loaded && !_in.agent;
    _accessError->setVisible(accessFailed);
    if (accessFailed) {
        _accessError->setErrorTitle(zorv::tr(ar, "Couldn’t check which devices you can connect to",
                                             "تعذّر التحقق من الأجهزة التي يمكنك الاتصال بها"));
        _accessError->setMessage(QString::fromStdString(*_access->error));
    }
    // A grant for this computer itself does not count, as its own row offers no Connect. The hint
    // appears when access is loaded, devices are listed and none of the others can be connected
    // to.
    bool anyGrant = false;
    for (const Json& row : merged) {
        const std::string id = json::string(row, "id").value_or("");
        if (!(w.deviceId && id == *w.deviceId) && _access->myGrant(id))
            anyGrant = true;
    }
    _hint->setVisible(!accessFailed && _access->loaded && !merged.empty() && !anyGrant);
    _hint->setText(zorv::tr(ar,
                            "To connect to a device, open Zorv on it and allow connections there.",
                            "للاتصال بجهاز، افتح Zorv عليه واسمح بالاتصالات هناك."));
    updateSettings();
}

// Matches views to rows by id, so a device that stays listed keeps its widget and just gets new
// contents. With views A and B and rows B and C, B is updated, C is created and A is removed.
void DevicesPage::updateRows(const std::vector<Json>&, const std::vector<Json>& shown) {
    std::set<std::string> keep;
    QList<QWidget*> order;
    for (const Json& row : shown) {
        const std::string id = json::string(row, "id").value_or("");
        // insert() reports false for an id already met, so the first row of a duplicate wins. One
        // view could not stand in the group twice.
        if (!keep.insert(id).second)
            continue;
        auto it = _rowViews.find(id);
        if (it == _rowViews.end())
            it = _rowViews.emplace(id, new DeviceRowView(*this)).first;
        it->second->update(row);
        order << it->second;
    }
    for (auto it = _rowViews.begin(); it != _rowViews.end();) {
        if (keep.count(it->first)) {
            ++it;
            continue;
        }
        // The panel is a child of the row that shows it and would be destroyed along with that
        // row. The page takes it back first, because this one panel serves all rows.
        if (_panel->parentWidget() == it->second) {
            _panel->hide();
            _panel->setParent(this);
        }
        // Deleted later rather than at once, since a rebuild can be running inside a signal of one
        // of this row's own buttons.
        it->second->deleteLater();
        it = _rowViews.erase(it);
    }
    _rows->setRows(order);
    // The preview panel sits under its row while that row is shown.
    DeviceRowView* holder = nullptr;
    // The previewed device may be filtered out and so have no view; the panel is then hidden.
    if (_previewDevice)
        if (auto it = _rowViews.find(*_previewDevice); it != _rowViews.end())
            holder = it->second;
    // The views that are not the holder get nullptr, which takes the panel out of the row it was
    // in before.
    for (auto& [id, view] : _rowViews)
        view->setPanel(view == holder ? _panel : nullptr);
    if (!holder) {
        _panel->hide();
    } else {
        // A device can be chosen before its session exists. The null session then makes the panel
        // say that it is waiting, unless there is an error to show.
        _panel->update(arabic(), _previewError, _preview ? _preview->session : nullptr);
        // Qt hides a widget that moves to another parent, so the panel has to be shown again after
        // setPanel().
        _panel->show();
    }
}

// Fills the part of the page about this computer. The anytime-access pane depends on an agent, the
// wake card on a device id, and the heading appears with either.
void DevicesPage::updateSettings() {
    const Workspace& w = *_workspace;
    const bool ar = w.arabic;
    const bool local = _in.agent != nullptr || w.deviceId.has_value();
    _localHeading->setVisible(local);
    _localHeading->setTitle(zorv::tr(ar, "This device settings", "إعدادات هذا الجهاز"));
    _unattendedPane->setVisible(_in.agent != nullptr);
    const QString paneKey = _in.agent ? UnattendedPane::key(w) : QString();
    // The pane is replaced when its key or the agent changes. At other rebuilds it is left alone,
    // so its state is not lost each time the workspace reports a change.
    if (paneKey != _unattendedKey || _in.agent != _unattendedAgent) {
        _unattendedKey = paneKey;
        _unattendedAgent = _in.agent;
        QLayoutItem* old;
        // takeAt() hands over the layout item but does not delete the widget in it, so both are
        // deleted here.
        while ((old = _unattendedPane->layout()->takeAt(0))) {
            delete old->widget();
            delete old;
        }
        if (_in.agent)
            _unattendedPane->layout()->addWidget(
                new UnattendedPane(*_workspace, *_access, *_in.agent));
    }
    _wakeCard->setVisible(w.deviceId.has_value());
    _wakeSwitch->setText(zorv::tr(ar, "Allow this computer to be woken",
                                  "السماح بإيقاظ هذا الحاسوب عن بُعد"));
    _wakeText->setText(zorv::tr(
        ar,
        "Zorv uses this computer’s network card address to wake it. Turn on Wake-on-LAN in the "
        "computer’s settings as well.",
        "يستخدم Zorv عنوان بطاقة الشبكة في هذا الحاسوب لتشغيله. فعّل Wake-on-LAN في إعدادات "
        "الحاسوب أيضًا."));
    _relaySwitch->setText(zorv::tr(ar, "Send wake requests for other computers",
                                   "إرسال طلبات الإيقاظ إلى حواسيب أخرى"));
    _relayText->setText(zorv::tr(
        ar, "Keep Zorv running on this computer to wake approved computers on the same network.",
        "أبقِ Zorv قيد التشغيل على هذا الحاسوب لتشغيل أجهزة الحاسوب المعتمدة على الشبكة نفسها."));
    // Sets the switch from the workspace, so a click that was not stored is undone at the next
    // rebuild.
    _wakeSwitch->setChecked(w.wakeEnabled.value_or(false));
    // Until a relay choice is stored, this switch follows the wake setting: wakeRelay unset with
    // wakeEnabled true shows it on.
    _relaySwitch->setChecked(w.wakeRelay ? *w.wakeRelay : w.wakeEnabled.value_or(false));
    _wakeSwitch->setEnabled(!_savingWake);
    _relaySwitch->setEnabled(!_savingWake);
    _wakeNotice->setVisible(_wakeError.has_value());
    if (_wakeError)
        _wakeNotice->setMessage(*_wakeError);
}

void DevicesPage::showLocalSettings() {
    if (!_localHeading->isVisibleTo(_body))
        return;
    QScrollBar* bar = _body->verticalScrollBar();
    // Measured within the scrolled content, so the result does not depend on the current scroll
    // position. The heading lands a twentieth of the viewport below the top: with y at 1200 and a
    // viewport of 600 the target is 1170, or the bar's maximum if that is smaller.
    const int y = _localHeading->mapTo(_body->widget(), QPoint(0, 0)).y();
    const int target = std::clamp(y - _body->viewport()->height() / 20, 0, bar->maximum());
    bar->setValue(target);
}

void DevicesPage::setFilter(const std::string& filter) {
    // The click has already unchecked the checkable chip, and rebuild() sets it again from
    // `_filter`. The preview stays open in this case, as the list does not change.
    if (filter == _filter) {
        rebuild();  // the chip stays selected
        return;
    }
    async::spawn(closePreview(), "close preview");
    _filter = filter;
    rebuild();
}

// Null while nothing is previewed, and also while a preview has no session.
RemoteSession* DevicesPage::previewSession() const {
    return _preview ? _preview->session : nullptr;
}

void DevicesPage::showNotice(const QString& message) {
    if (_disposed)
        return;
    // The callback from the inputs comes first, then a NoticeHost found from this page. With
    // neither, the message is dropped.
    if (_in.notice)
        _in.notice(message);
    else if (NoticeHost* host = NoticeHost::find(this))
        host->show(message);
}

// ---- one row ----

DeviceRowView::DeviceRowView(DevicesPage& page, QWidget* parent) : QWidget(parent), _page(page) {
    // Makes all the buttons a row could need and connects them once. update() then decides which
    // are visible, so a device that changes state needs no new row.
    _outer = new QVBoxLayout(this);
    _outer->setContentsMargins(0, 0, 0, 0);
    _outer->setSpacing(0);
    _row = new ListRow;
    _outer->addWidget(_row);
    auto* leading = new QWidget;
    auto* leadingBox = new QHBoxLayout(leading);
    leadingBox->setContentsMargins(0, 0, 0, 0);
    // Two tiles share the leading place: update() shows the thumbnail tile for other devices and
    // the icon tile for this computer.
    _tile = new DeviceThumbnailTile(std::nullopt, ZorvIcon::devices);
    _ownTile = new IconTile(ZorvIcon::devices);
    leadingBox->addWidget(_tile);
    leadingBox->addWidget(_ownTile);
    _row->setLeading(leading);
    _details = plainLabel();
    _details->setWordWrap(true);
    setLabelRole(_details, QStringLiteral("muted"));
    _row->setDetails(_details);
    _pill = new StatusPill;
    _row->setStatus(_pill);

    _actions = new QWidget;
    auto* actions = new QHBoxLayout(_actions);
    actions->setContentsMargins(0, 0, 0, 0);
    _preview = textButton({});
    _wake = textButton({});
    _ask = textButton({});
    _connect = textButton({});
    _connect->setProperty("zorvButton", QStringLiteral("filled"));
    _restart = iconButton(QStringLiteral("↻"));
    _favorite = iconButton(QStringLiteral("☆"));
    _rename = iconButton(QStringLiteral("✎"));
    _archive = iconButton(QStringLiteral("▣"));
    _more = iconButton(QStringLiteral("⋮"));
    _preview->setIcon(zorvIcon(ZorvIcon::eye, ZorvDesign::current().scheme.primary));
    _wake->setIcon(zorvIcon(ZorvIcon::power, ZorvDesign::current().scheme.primary));
    _connect->setIcon(zorvIcon(ZorvIcon::chevronForward, ZorvDesign::current().scheme.onPrimary));
    _menu = new QMenu(this);
    _more->setMenu(_menu);
    _more->setPopupMode(QToolButton::InstantPopup);
    for (QWidget* w : std::initializer_list<QWidget*>{_preview, _wake, _ask, _connect, _restart,
                                                      _favorite, _rename, _archive, _more})
        actions->addWidget(w);
    _row->setTrailing(_actions);
    _row->setNarrowWidth(DevicesPage::kWideRow);

    // The handlers check this guard, so a click does nothing once the page is gone.
    QPointer<DevicesPage> pageRef = &page;
    // Returns a copy of the row as it is at the click, so a handler connected once still acts on
    // the data of the latest update().
    auto data = [this] { return _data; };
    QObject::connect(_preview, &QPushButton::clicked, this, [pageRef, this] {
        if (pageRef)
            pageRef->openPreview(_id);
    });
    QObject::connect(_wake, &QPushButton::clicked, this, [pageRef, data] {
        if (pageRef)
            async::spawn(pageRef->wake(data()), "wake");
    });
    QObject::connect(_ask, &QPushButton::clicked, this, [pageRef, data] {
        if (pageRef)
            async::spawn(pageRef->askShare(data()), "ask to share");
    });
    QObject::connect(_connect, &QPushButton::clicked, this, [pageRef, this] {
        if (pageRef)
            async::spawn(pageRef->connect(_id), "connect");
    });
    QObject::connect(_restart, &QToolButton::clicked, this, [pageRef, this] {
        if (pageRef)
            async::spawn(pageRef->restart(_id), "restart");
    });
    QObject::connect(_favorite, &QToolButton::clicked, this, [pageRef, data] {
        if (pageRef)
            async::spawn(pageRef->toggleFavorite(data()), "favorite");
    });
    QObject::connect(_rename, &QToolButton::clicked, this, [pageRef, data] {
        if (pageRef)
            async::spawn(pageRef->editDevice(data()), "rename");
    });
    QObject::connect(_archive, &QToolButton::clicked, this, [pageRef, data, this] {
        // The target is the opposite of the state worked out at the click, so one button both
        // archives and restores.
        if (pageRef)
            async::spawn(pageRef->setArchived(data(), !pageRef->facts(_data).archived), "archive");
    });
}

// The row's small actions have no mark in the icon set: a glyph drawn as the icon, so the
// button itself carries no text and reads out its tooltip.
QIcon glyphIcon(const QString& glyph) {
    // Drawn at 40 and shown at the 20 that iconButton() sets, the 26-pixel glyph appears at a size
    // of 13 and stays sharp at double pixel density.
    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    QFont font = p.font();
    font.setPixelSize(26);
    p.setFont(font);
    p.setPen(ZorvDesign::current().scheme.onSurfaceVariant);
    p.drawText(pixmap.rect(), Qt::AlignCenter, glyph);
    return QIcon(pixmap);
}

// The tooltip is left to update(), because it depends on the language and, for the archive button,
// on the device's state.
QToolButton* DeviceRowView::iconButton(const QString& glyph) {
    auto* button = new QToolButton;
    button->setIcon(glyphIcon(glyph));
    button->setIconSize(QSize(20, 20));
    button->setAutoRaise(true);
    return button;
}

QPushButton* DeviceRowView::textButton(const QString& label) {
    auto* button = new QPushButton(label);
    button->setProperty("zorvButton", QStringLiteral("outlined"));
    return button;
}

// Takes in the panel or, given nullptr, lets go of it. The row does not own the panel's state: the
// page fills, shows and hides it.
void DeviceRowView::setPanel(QWidget* panel) {
    if (_panel == panel)
        return;
    // The panel may already have moved to another row, as updateRows() visits the views in map
    // order. A row therefore removes it from its layout only while it is still the parent.
    if (_panel && _panel->parentWidget() == this)
        _outer->removeWidget(_panel);
    _panel = panel;
    if (panel) {
        panel->setParent(this);
        _outer->addWidget(panel, 0, Qt::AlignLeading);
    }
}

void DeviceRowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
}

// Redraws the row from fresh data. `_data` and `_id` are replaced first because the click handlers
// read them later. Visibility comes mainly from facts(), and the enabled state from the busy flags
// of the page and the workspace.
void DeviceRowView::update(const Json& row) {
    _data = row;
    _id = json::string(row, "id").value_or("");
    DevicesPage& page = _page;
    const Workspace& w = *page._workspace;
    const bool ar = w.arabic;
    const DeviceRowFacts f = page.facts(row);
    const QString name = text(row, "name");
    _row->setTitle(name);
    const std::string platform = json::string(row, "platform").value_or("");

    _tile->setVisible(!f.thisDevice);
    _ownTile->setVisible(f.thisDevice);
    // No stored picture is asked for on this computer's row, so it has no Last preview line
    // either.
    const auto thumbnail = f.thisDevice ? std::nullopt : w.deviceThumbnail(_id);
    _tile->setThumbnail(thumbnail, platformIcon(platform));
    _ownTile->setIcon(platformIcon(platform));

    QStringList first;
    if (f.thisDevice)
        first << zorv::tr(ar, "This device", "هذا الجهاز");
    first << platformName(page.shownPlatform(row), ar);
    const QString group = text(row, "group_name");
    // An archived device is one whose group name is "archived", so the translated word replaces
    // the group instead of standing beside it.
    if (!group.isEmpty())
        first << (f.archived ? zorv::tr(ar, "Archived", "مؤرشف") : groupName(group, ar));
    QStringList lines{first.join(QStringLiteral(" · "))};
    if (f.archived)
        lines << zorv::tr(ar, "Restore this device from its options to use it again.",
                          "استعِد هذا الجهاز من خياراته لاستخدامه مرة أخرى.");
    if (f.waiting)
        lines << zorv::tr(ar, "This PC is online. Sign in on the PC to start a Zorv session.",
                          "هذا الحاسوب متصل. سجّل الدخول على الحاسوب لبدء جلسة Zorv.");
    // `row` is const, and operator[] on a const JSON object must not be given a missing key. The
    // field is therefore looked up first, and an absent one reaches dateLabel() as null.
    if (!f.online)
        lines << zorv::tr(ar, "Last seen ", "آخر ظهور ") +
                     dateLabel(json::field(row, "last_seen") ? row["last_seen"] : Json(), ar);
    if (thumbnail)
        lines << zorv::tr(ar, "Last preview ", "آخر معاينة ") +
                     dateLabel(Json(thumbnail->capturedAt), ar);
    _details->setText(lines.join(QLatin1Char('\n')));

    // waiting has to be tested before online, because a waiting device counts as online and would
    // otherwise never show its own label.
    _pill->setLabel(f.waking    ? zorv::tr(ar, "Waking…", "جارٍ الإيقاظ…")
                    : f.waiting ? zorv::tr(ar, "Waiting for Windows", "بانتظار Windows")
                    : f.online  ? zorv::tr(ar, "Online", "متصل")
                                : zorv::tr(ar, "Offline", "غير متصل"));
    _pill->setTone(f.online ? ZorvTone::success : ZorvTone::neutral);

    const bool busy = page._busy;
    const bool wsBusy = w.busy;
    const bool hostPreview = f.host && json::boolean(*f.host, "preview").value_or(false);
    _preview->setText(zorv::tr(ar, "Preview", "معاينة"));
    // Needs all three: a grant, a host that offers previews and a device that can be reached.
    _preview->setVisible(f.grant && hostPreview && f.reachable);
    // One preview at a time: a device already chosen disables this button in each row, its own
    // included.
    _preview->setEnabled(!busy && !page._previewDevice);
    _wake->setText(f.waking ? zorv::tr(ar, "Waking…", "جارٍ الإيقاظ…")
                            : zorv::tr(ar, "Wake", "إيقاظ"));
    _wake->setVisible(!f.online && !f.thisDevice && !f.archived && isTrue(row, "can_wake"));
    // Disabled while a request is under way, so a second click can't send another for the same
    // device.
    _wake->setEnabled(!busy && !f.waking);
    _ask->setText(zorv::tr(ar, "Ask to share", "طلب المشاركة"));
    _ask->setVisible(f.online && !f.thisDevice && !f.archived && platform == "android" &&
                     f.canManage);
    _ask->setEnabled(!busy);
    _connect->setText(zorv::tr(ar, "Connect", "اتصال"));
    // Connect stays in sight wherever there is a grant and is merely disabled while the device
    // can't be reached, unlike Preview, which disappears.
    _connect->setVisible(f.grant.has_value());
    _connect->setEnabled(!busy && f.reachable);
    _restart->setToolTip(zorv::tr(ar, "Restart", "إعادة التشغيل"));
    _restart->setVisible(f.grant && json::integer(*f.grant, "reboot") == 1);
    _restart->setEnabled(!busy && f.reachable);
    const bool favorite = json::integer(row, "favorite") == 1;
    _favorite->setIcon(glyphIcon(favorite ? QStringLiteral("★") : QStringLiteral("☆")));
    _favorite->setCheckable(true);
    // A click flips a checkable button by itself. Setting the state from the row puts the stored
    // one back, whatever became of the request.
    _favorite->setChecked(favorite);
    _favorite->setToolTip(zorv::tr(ar, "Favorite", "مفضّل"));
    _favorite->setVisible(f.canManage);
    _favorite->setEnabled(!wsBusy);
    _rename->setToolTip(zorv::tr(ar, "Rename device", "إعادة تسمية الجهاز"));
    _rename->setVisible(f.canManage);
    _rename->setEnabled(!wsBusy);
    _archive->setToolTip(f.archived ? zorv::tr(ar, "Restore device", "استعادة الجهاز")
                                    : zorv::tr(ar, "Archive device", "أرشفة الجهاز"));
    _archive->setVisible(f.canManage);
    // Archiving waits for both the page and the workspace, while favorite and rename wait for the
    // workspace alone.
    _archive->setEnabled(!wsBusy && !busy);
    const bool unlink = f.canManage && !f.thisDevice;
    _more->setToolTip(zorv::tr(ar, "Device details", "تفاصيل الجهاز"));
    // Shown when at least one of the two entries added below applies, so the button never opens an
    // empty menu.
    _more->setVisible(f.startupRemovable || unlink);
    _more->setEnabled(!wsBusy && !busy);
    // clear() also deletes the actions the menu owns, and their connections go with them, so
    // repeated updates do not pile up entries.
    _menu->clear();
    QPointer<DevicesPage> pageRef = &page;
    auto data = [this] { return _data; };
    if (unlink) {
        QAction* entry = _menu->addAction(zorv::tr(ar, "Unlink device", "إلغاء ربط الجهاز"));
        QObject::connect(entry, &QAction::triggered, this, [pageRef, data] {
            if (pageRef)
                async::spawn(pageRef->removeDevice(data()), "unlink");
        });
    }
    if (f.startupRemovable) {
        QAction* entry =
            _menu->addAction(zorv::tr(ar, "Remove startup access", "إزالة الوصول عند بدء التشغيل"));
        QObject::connect(entry, &QAction::triggered, this, [pageRef, data] {
            if (pageRef)
                async::spawn(pageRef->revokeStartup(data()), "remove startup access");
        });
    }
    // Each action is read out with the device's name.
    for (QWidget* control : std::initializer_list<QWidget*>{
             _preview, _wake, _ask, _connect, _restart, _favorite, _rename, _archive, _more}) {
        // Push buttons carry a text, tool buttons just a glyph, so those are named by their
        // tooltip. On a device called Office the result is "Connect, Office". This has to follow
        // the lines above that set the texts and tooltips.
        const QString label = qobject_cast<QPushButton*>(control)
                                  ? static_cast<QPushButton*>(control)->text()
                                  : control->toolTip();
        control->setAccessibleName(label + QStringLiteral(", ") + name);
    }
    // A font of 14 pixels gives 1; one of 21 gives 1.5, and the row then wraps at one and a half
    // times kWideRow.
    const qreal scale = QFontInfo(font()).pixelSize() / 14.0;
    // Rows wrap at their wide width times the text scale, smaller text included.
    _row->setNarrowWidth(int(DevicesPage::kWideRow * scale));
}

// ---- the preview panel ----

PreviewPicture::PreviewPicture(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);  // a preview takes no input
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// This is 16:9 and just what DevicePreviewPanel leaves: 480 less a margin of 16 on either side is
// 448, and 448 × 9 / 16 is 252.
QSize PreviewPicture::sizeHint() const {
    return {448, 252};
}

// Repaints are driven by the renderer's frameShown signal. A renderer that appears later is not
// picked up while the session stays the same, which is why DevicePreviewPanel::refresh() passes a
// session only once its renderer has a track.
void PreviewPicture::setSession(RemoteSession* session) {
    if (_session == session)
        return;
    // Without this, frames of the previous session would go on repainting the widget.
    QObject::disconnect(_frames);
    _session = session;
    if (session && session->renderer())
        _frames = QObject::connect(session->renderer(), &webrtc::VideoRenderer::frameShown, this,
                                   [this] { QWidget::update(); });
    QWidget::update();
}

void PreviewPicture::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The largest 16:9 box that fits, centred: a widget of 448 by 300 gives 448 by 252 with 24
    // pixels free above and below.
    const QSizeF frameSize = QSizeF(16, 9).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF frame((width() - frameSize.width()) / 2, (height() - frameSize.height()) / 2,
                       frameSize.width(), frameSize.height());
    QPainterPath clip;
    clip.addRoundedRect(frame, 12, 12);
    p.setClipPath(clip);
    p.fillRect(frame, Qt::black);
    if (!_session || !_session->renderer())
        return;
    const QImage image = _session->renderer()->currentFrame();
    // Before the first frame the black box stays as it is.
    if (image.isNull())
        return;
    // Scales the frame whole into the box, with black bars where the shapes differ: 1024 by 768
    // becomes 336 by 252, leaving 56 on either side.
    const QSizeF fitted = QSizeF(image.size()).scaled(frame.size(), Qt::KeepAspectRatio);
    const QRectF target(frame.center().x() - fitted.width() / 2,
                        frame.center().y() - fitted.height() / 2, fitted.width(), fitted.height());
    // Low filter quality: a glance, drawn fast.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(target, image);
}

DevicePreviewPanel::DevicePreviewPanel(std::function<void()> onClose, QWidget* parent)
    : QWidget(parent) {
    setFixedWidth(480);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 16);
    auto* header = new QHBoxLayout;
    _title = plainLabel();
    _close = new QToolButton;
    _close->setIcon(zorvIcon(ZorvIcon::close, ZorvDesign::current().scheme.onSurfaceVariant));
    _close->setAutoRaise(true);
    QObject::connect(_close, &QToolButton::clicked, this, [onClose] {
        if (onClose)
            onClose();
    });
    header->addWidget(_title, 1);
    header->addWidget(_close);
    layout->addLayout(header);
    _errorNotice = new InlineNotice({}, true);
    _waiting = plainLabel();
    _waiting->setWordWrap(true);
    setLabelRole(_waiting, QStringLiteral("muted"));
    _picture = new PreviewPicture;
    _picture->setMinimumHeight(252);
    // The notice, the text and the picture are stacked in one column, and refresh() leaves one of
    // the three visible.
    layout->addWidget(_errorNotice);
    layout->addWidget(_waiting);
    layout->addWidget(_picture);
}

// Called by the page at each rebuild while a row holds the panel. Between those calls the panel
// follows the session's changed signal on its own.
void DevicePreviewPanel::update(bool arabic, const std::optional<QString>& error,
                                RemoteSession* session) {
    _arabic = arabic;
    _error = error;
    // The same session again keeps its connection. Connecting each time would add a further
    // refresh() for every change.
    if (_session != session) {
        QObject::disconnect(_changes);
        _session = session;
        if (session)
            _changes = QObject::connect(session, &RemoteSession::changed, this, [this] { refresh(); });
    }
    refresh();
}

// Picks one state, and the first that applies wins: an error from the page, no session yet, a
// session that has ended, the session's own error, the picture, and otherwise waiting. An ended
// session therefore says so even if it also has a lastError.
void DevicePreviewPanel::refresh() {
    const bool ar = _arabic;
    _title->setText(zorv::tr(ar, "Live screen preview · View only", "معاينة مباشرة للشاشة · عرض فقط"));
    _close->setToolTip(zorv::tr(ar, "Close preview", "إغلاق المعاينة"));
    _close->setAccessibleName(_close->toolTip());
    const QString waiting = zorv::tr(ar, "Waiting for the desktop to share its screen…",
                                     "بانتظار أن يشارك سطح المكتب شاشته…");
    // The trailing underscore keeps this variable from hiding the errorText() function that is
    // called below.
    std::optional<QString> errorText_;
    QString message;
    bool picture = false;
    if (_error) {
        errorText_ = *_error;
    } else if (!_session) {
        message = waiting;
    } else if (_session->terminal()) {
        message = zorv::tr(ar, "Screen preview ended.", "انتهت معاينة الشاشة.");
    } else if (_session->lastError) {
        errorText_ = errorText(*_session->lastError, ar);
    } else if (_session->renderer() && _session->renderer()->track() && _session->connected) {
        picture = true;
    } else {
        message = waiting;
    }
    _errorNotice->setVisible(errorText_.has_value());
    if (errorText_)
        _errorNotice->setMessage(*errorText_);
    _waiting->setVisible(!message.isEmpty());
    _waiting->setText(message);
    _picture->setVisible(picture);
    // While no picture shows, the session is withdrawn, so the hidden widget stops listening for
    // its frames.
    _picture->setSession(picture ? _session.data() : nullptr);
}

// Reads back what refresh() chose: the error, the fixed word "picture", or the waiting or ended
// text. isVisibleTo() lets it answer while the panel itself is hidden.
QString DevicePreviewPanel::stateText() const {
    if (_errorNotice->isVisibleTo(this))
        return _errorNotice->messageLabel()->text();
    if (_picture->isVisibleTo(this))
        return QStringLiteral("picture");
    return _waiting->text();
}

void DevicePreviewPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ZorvDesign::current().scheme.surfaceContainerLow);
    // Starting 4 pixels down leaves a gap between the row above and the panel's rounded
    // background.
    p.drawRoundedRect(QRectF(rect()).adjusted(0, 4, 0, 0), 16, 16);
}

}  // namespace zorv
