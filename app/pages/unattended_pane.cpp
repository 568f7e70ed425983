/*
 * Lets the user edit unattended access for the current device and writes the result to the server,
 * the local agent and the device key. The state _s holds edited values beside the last saved ones:
 * accessChanged() seeds both, input handlers change the edited ones, and changed() redraws the
 * widgets from them. Slow work goes through start() and run(), which admit one action at a time
 * and turn an exception into the error notice. Coroutines that use the pane after a suspension
 * hold a QPointer to it, because it can be destroyed while they wait.
 */
#include "app/pages/unattended_pane.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <exception>
#include <stdexcept>

#include "app/api.h"
#include "app/async.h"
#include "app/flow_layout.h"
#include "app/host_channel.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/native.h"
#include "app/pages/unattended_pane_agent.h"
#include "app/shell_dialogs.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/unattended.h"
#include "app/unattended_agent.h"
#include "app/widgets.h"
#include "app/windows_startup_settings.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;
using Scope = UnattendedPane::ScreenScope;

// These texts are thrown as exceptions. run() catches them and hands them, with the current
// language, to errorText() for the notice.
constexpr char kNoScreen[] = "Allow screen sharing for Zorv in your system settings first.";
constexpr char kNoControl[] = "Allow control for Zorv in your system settings first.";
constexpr char kChooseScreen[] = "Choose which screen to share first.";
constexpr char kNoKey[] = "Windows could not create the device key.";

// Accepts the integer 1 and nothing else: 0, 1.0 or a missing key gives false. The lookup on a
// const object needs the key to exist, so it stands last, behind the test that json::integer()
// found a value.
bool isOne(const Json& row, const char* key) {
    const auto value = json::integer(row, key);
    return value && *value == 1 && row[key].is_number_integer();
}

QLabel* note(const QString& text = {}) {
    QLabel* label = panes::smallText(text);
    label->setWordWrap(true);
    return label;
}

// A host-channel call of the pane: its argument is {"deviceId"}; an error reply fails.
QCoro::Task<codec::Value> hostCall(std::string method, std::string deviceId) {
    codec::Value arguments = codec::Value::object();
    arguments["deviceId"] = deviceId;
    QCoro::Task<codec::Reply> pending = NativeHost::call(method, std::move(arguments));
    const codec::Reply reply = co_await std::move(pending);
    // Both failure replies become exceptions, so a caller can take a normal return as success.
    // They keep separate types, so a missing method can be told from a call that failed.
    if (reply.isError())
        throw HostChannelError(reply.code, reply.message, reply.details);
    if (reply.isNotImplemented())
        throw NativeMethodMissing(method);
    co_return reply.value;
}

}  // namespace

// Identifies whose settings the pane shows: the text differs when the server, the device or the
// user differs. Absent parts stay as empty fields, so base address B with no device and no user
// gives "host.B..".
QString UnattendedPane::key(const Workspace& w) {
    const std::string user = w.user ? json::string(*w.user, "id").value_or("") : "";
    return QString::fromStdString("host." + w.api.baseAddress + "." + w.deviceId.value_or("") +
                                  "." + user);
}

UnattendedPane::UnattendedPane(Workspace& workspace, DeviceAccess& access, UnattendedAgent& agent,
                               QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _access(&access), _agent(&agent) {
    setObjectName(QStringLiteral("unattendedPane"));
    // The widgets must exist before the connections and the first accessChanged(), because
    // changed() writes to them without null checks.
    build();
    connect(&access, &DeviceAccess::changed, this, &UnattendedPane::accessChanged);
    // The language and the signed-in user come from the workspace.
    connect(&workspace, &Workspace::changed, this, &UnattendedPane::changed);
    // An agent without a notifier is allowed; its values are then read again only when something
    // else triggers accessChanged() or changed().
    _agentNotifier = pane_agent::notifier(agent);
    if (_agentNotifier)
        pane_agent::onChange(agent, this, [this] { accessChanged(); });
    // The access data may have been loaded before this pane existed, with no further signal to
    // come, so the first seeding and drawing are done here.
    accessChanged();
}

UnattendedPane::~UnattendedPane() {
    // From here on shown() is false, so a late call to changed() or accessChanged() returns before
    // it touches widgets that are being torn down.
    _alive = false;
}

// Says whether the pane can still be used, not whether it is visible on screen. Coroutines test
// their QPointer first and then this, since a live pane may already have lost its workspace or
// access object.
bool UnattendedPane::shown() const {
    return _alive && _workspace && _access;
}

bool UnattendedPane::ar() const {
    return _workspace && _workspace->arabic;
}

std::string UnattendedPane::deviceId() const {
    return _workspace && _workspace->deviceId ? *_workspace->deviceId : std::string();
}

// Compares the edited values with the saved ones. Lock and clipboard are skipped in service mode,
// where their boxes are hidden. The display counts only while one screen is shared: with the scope
// saved as one, going from display "1" to "2" is an edit, while under the all scope a leftover
// display is not.
bool UnattendedPane::edited() const {
    if (_s.enabled != _s.savedEnabled || _s.control != _s.savedControl ||
        _s.reboot != _s.savedReboot)
        return true;
    if (!_s.serviceMode && (_s.lockOnEnd != _s.savedLockOnEnd || _s.clipboard != _s.savedClipboard))
        return true;
    if (_s.scope != _s.savedScope)
        return true;
    return _s.scope == Scope::one && _s.display != _s.savedDisplay;
}

// Decides whether the save button shows. With the server on, the agent off and nothing touched,
// edited() is false but this is true, and save() then takes its repair path.
bool UnattendedPane::unsaved() const {
    // The server says on while this computer's agent is off: a save repairs it, so it counts.
    return edited() || (!_s.serviceMode && _s.savedEnabled && !pane_agent::enabled(*_agent));
}

// Copies the server record and the agent's settings into both the edited and the saved values,
// then redraws. It does so again on later signals as long as the user has no edits, so outside
// changes show up. The fetched list in _s.displays is left alone.
void UnattendedPane::accessChanged() {
    if (!shown())
        return;
    // Only the user's own edits hold the seeding off; the repair state must not, or fresh rows
    // would never be read again.
    if (_access->loaded && !(_s.seeded && edited())) {
        // Without a host record, the row is an empty object and the switches below come out false.
        const std::optional<Json> host = _access->localHost();
        const Json row = host.value_or(Json::object());
        _s.enabled = _s.savedEnabled = host && isOne(row, "enabled");
        _s.control = _s.savedControl = host && isOne(row, "control");
        _s.reboot = _s.savedReboot = host && isOne(row, "reboot");
        _s.display = _s.savedDisplay = pane_agent::display(*_agent);
        _s.lockOnEnd = _s.savedLockOnEnd = pane_agent::lockOnEnd(*_agent);
        _s.clipboard = _s.savedClipboard = pane_agent::clipboard(*_agent);
        // The scope is not stored as such but derived from the agent's approved list. No list on
        // an ordinary host means all screens; no list on a privileged host, or a list of 0 or 1
        // entries, means one screen; 2 or more entries give the previously approved scope. The
        // lists that save() writes must map back to the same scope here.
        const std::optional<Approved> approved = pane_agent::approved(*_agent);
        if (!approved && !pane_agent::privilegedHost(*_agent))
            _s.scope = Scope::all;
        else if (!approved || approved->size() <= 1)
            _s.scope = Scope::one;
        else
            _s.scope = Scope::previouslyApproved;
        _s.savedScope = _s.scope;
        _s.serviceMode = host && json::string(row, "mode") == "service";
        _s.seeded = true;
    }
    changed();
}

// A call made while another action runs is dropped, not queued. QCoro tasks start at once, so
// run() has already set busy by the time this returns, and a quick second click finds it set.
void UnattendedPane::start(std::function<QCoro::Task<void>()> action) {
    if (_s.busy)
        return;
    async::spawn(run(std::move(action)), "anytime access pane");
}

// The action is taken by value so that the closure lives in this coroutine's frame until its task
// has finished.
QCoro::Task<void> UnattendedPane::run(std::function<QCoro::Task<void>()> action) {
    QPointer<UnattendedPane> self = this;
    _s.busy = true;
    _s.error.reset();
    changed();
    std::exception_ptr failure;
    try {
        QCoro::Task<void> running = action();
        co_await std::move(running);
    } catch (...) {
        // The exception is kept and handled below, so success and failure share the same liveness
        // check and the same release of busy.
        failure = std::current_exception();
    }
    // If the pane has gone, no member may be touched, and there is no notice left to show a
    // failure in.
    if (!self || !self->shown())
        co_return;
    if (failure)
        self->_s.error = errorText(failure, self->ar());
    self->_s.busy = false;
    self->changed();
}

// Dropping the seeded flag comes before the load. After a save the edited values still differ from
// the saved ones, and with the flag set accessChanged() would take them for open edits and refuse
// the fresh record.
QCoro::Task<void> UnattendedPane::reload() {
    _s.seeded = false;
    if (!_access)
        co_return;
    QCoro::Task<void> loading = _access->load();
    co_await std::move(loading);
}

namespace {

// Contains no co_await, so the screens are enumerated in full during the call itself, on the
// calling thread.
QCoro::Task<std::vector<std::pair<std::string, QString>>> hostDisplays() {
    std::vector<std::pair<std::string, QString>> out;
    for (const auto& [id, name] : UnattendedAgent::enumerateHostDisplays())
        out.emplace_back(id, QString::fromStdString(name));
    co_return out;
}

}  // namespace

// Fetches the list of screens but picks none: _s.display changes when the user selects an entry.
// There is no redraw here because run() calls changed() once the action ends.
QCoro::Task<void> UnattendedPane::chooseDisplay() {
    QPointer<UnattendedPane> self = this;
    QCoro::Task<codec::Value> asking = NativeHost::permissions();
    const codec::Value permissions = co_await std::move(asking);
    // Comparing the optional with true also refuses a reply in which the permission is missing,
    // not just one where it is false.
    if (json::boolean(permissions, "screen") != true)
        throw std::runtime_error(kNoScreen);
    QCoro::Task<std::vector<std::pair<std::string, QString>>> listing = hostDisplays();
    auto displays = co_await std::move(listing);
    if (self && self->shown())
        self->_s.displays = std::move(displays);
}

// Writes in a fixed order: checks and confirmation first, then the server record, then the agent,
// then the removal of the key. An exception at one step skips the later ones, so a failed server
// write leaves the agent unconfigured. The pane's liveness is tested again before its members are
// used after a wait.
QCoro::Task<void> UnattendedPane::save() {
    QPointer<UnattendedPane> self = this;
    // accessChanged() can reseed _s during a wait, so later steps read this copy. It also holds
    // the saved values that the comparisons need.
    const State s = _s;  // the values as the user pressed "Save changes"
    UnattendedAgent* agent = _agent;
    const std::string device = deviceId();

    // 1. The screens handed to the agent.
    std::optional<std::string> display;
    // Both stay empty for the all scope, which is what accessChanged() reads back as all screens
    // on an ordinary host.
    std::optional<Approved> approved;
    // When access is being turned off outside service mode, the agent's current screens are passed
    // back unchanged, so the choice is still there when access is turned on again. In service mode
    // nothing is handed over.
    if (!s.enabled || s.serviceMode) {
        if (!s.serviceMode) {
            display = pane_agent::display(*agent);
            approved = pane_agent::approved(*agent);
        }
    } else {
        QCoro::Task<codec::Value> asking = NativeHost::permissions();
        const codec::Value permissions = co_await std::move(asking);
        if (json::boolean(permissions, "screen") != true)
            throw std::runtime_error(kNoScreen);
        // Input permission is demanded only when control is being granted; a view-only setup needs
        // just the screen permission.
        if (s.control && json::boolean(permissions, "input") != true)
            throw std::runtime_error(kNoControl);
        if (!self || !self->shown())
            co_return;
        if (s.scope == Scope::one) {
            if (!s.display)
                throw std::runtime_error(kChooseScreen);
            display = s.display;
            // An unchanged screen keeps the approval it already has. Asking for the identity again
            // could tie the approval to whatever display now answers to that id.
            if (s.savedScope == Scope::one && s.display == s.savedDisplay) {
                approved = pane_agent::approved(*agent);
            } else {
                QCoro::Task<std::optional<std::string>> identity =
                    NativeHost::displayIdentity(*s.display);
                const std::optional<std::string> id = co_await std::move(identity);
                if (!id || id->empty())
                    throw std::runtime_error(kChooseScreen);
                // One entry pairs the display id with its identity: id "2" and identity "abc" give
                // the single pair ("2", "abc"). A list of size 1 is read back as the one-screen
                // scope.
                approved = Approved{{*s.display, *id}};
            }
        } else if (s.scope == Scope::previouslyApproved) {
            // This scope is offered only if it was the saved one, so the existing display and list
            // are carried over as they are.
            display = s.savedDisplay;
            approved = pane_agent::approved(*agent);
        }
    }
    // 2.
    if (!self || !self->shown())
        co_return;
    // 3. A switch of access itself is confirmed first.
    if (s.enabled != s.savedEnabled) {
        const bool a = ar();
        bool confirmed = false;
        if (s.enabled) {
            QString message = zorv::tr(a,
                "The people you choose can connect to this screen while Zorv is open, without "
                "anyone approving. You can stop it at any time.",
                "يمكن للأشخاص الذين تختارهم الاتصال بهذه الشاشة أثناء فتح Zorv دون موافقة أحد. "
                "يمكنك إيقاف ذلك في أي وقت.");
            // The hint about switching screens is added only where the host supports switching and
            // the all scope applies.
            if (!s.serviceMode && s.scope == Scope::all && NativeHost::switchableDisplays)
                message += QStringLiteral("\n\n") +
                           zorv::tr(a,
                                    "Starts on the primary screen. Helpers can switch between "
                                    "connected screens during a session.",
                                    "يبدأ على الشاشة الرئيسية. يمكن للمساعدين التبديل بين الشاشات "
                                    "الموصولة أثناء الجلسة.");
            QCoro::Task<bool> asking =
                confirmAction(this, message, zorv::tr(a, "Turn on", "تشغيل"),
                              zorv::tr(a, "Turn on anytime access?", "تشغيل الوصول في أي وقت؟"));
            confirmed = co_await std::move(asking);
        } else {
            QCoro::Task<bool> asking = confirmAction(
                this,
                zorv::tr(a,
                         "Any connection open now will end, and nobody can connect this way until "
                         "you turn it on again.",
                         "سينتهي أي اتصال مفتوح الآن، ولن يتمكن أحد من الاتصال بهذه الطريقة حتى "
                         "تشغّله مرة أخرى."),
                zorv::tr(a, "Turn off", "إيقاف"),
                zorv::tr(a, "Turn off anytime access?", "إيقاف الوصول في أي وقت؟"), true);
            confirmed = co_await std::move(asking);
        }
        // Declining is not an error: the edits stay in the pane, and the save button remains for
        // another try.
        if (!confirmed || !self || !self->shown())
            co_return;
    }
    // 4. The host record, only when it changes (or the agent is off while the server is on).
    const bool recordChanged =
        s.enabled != s.savedEnabled || s.control != s.savedControl || s.reboot != s.savedReboot;
    // Covers a server record that is already on while the local agent is off. The record is then
    // written again with a fresh reading of the public key, even though its three switches are
    // unchanged. A change of lock or clipboard alone sets neither flag and skips the request.
    const bool repair = s.enabled && !s.serviceMode && !pane_agent::enabled(*agent);
    if (recordChanged || repair) {
        std::optional<Json> publicKey;
        if (s.enabled && !s.serviceMode) {
            QCoro::Task<codec::Value> keying = hostCall("host.publicKey", device);
            const codec::Value key = co_await std::move(keying);
            // Access without a key would look on and never serve: refuse before writing.
            if (!key.is_object())
                throw std::runtime_error(kNoKey);
            // The host's reply is copied entry by entry into the Json type that the request body
            // uses.
            publicKey = Json::object();
            for (auto it = key.begin(); it != key.end(); ++it)
                (*publicKey)[it.key()] = *it;
        }
        if (!self || !self->shown())
            co_return;
        Json body = Json::object();
        body["enabled"] = s.enabled;
        body["control"] = s.control;
        body["reboot"] = s.reboot;
        // The field is left out when access is off or run by the service, since no key was asked
        // for in those cases.
        if (publicKey)
            body["publicKey"] = *publicKey;
        QCoro::Task<Json> writing = _workspace->api.request(
            "PUT", "/api/unattended/" + Api::pathSegment(device), std::move(body));
        co_await std::move(writing);
        if (!self || !self->shown())
            co_return;
    }
    // 5. The agent's own settings.
    pane_agent::Settings settings;
    // In service mode the desktop agent is kept off even though the server record says on.
    settings.enabled = s.enabled && !s.serviceMode;
    settings.display = display;
    settings.approved = approved;
    // Left unset in service mode, where the user had no box to choose it with.
    if (!s.serviceMode)
        settings.lockOnEnd = s.lockOnEnd;
    // Clipboard sharing depends on control: a ticked clipboard value with control off gives true
    // && false and is stored as false, as the box shows it.
    settings.clipboard = s.enabled && s.control && !s.serviceMode && s.clipboard;
    QCoro::Task<void> configuring = pane_agent::configure(*agent, settings);
    co_await std::move(configuring);
    if (!self || !self->shown())
        co_return;
    // 6. Off outside service mode: the device key goes too.
    if (!s.enabled && !s.serviceMode) {
        QCoro::Task<codec::Value> deleting = hostCall("host.deleteKey", device);
        co_await std::move(deleting);
        if (!self || !self->shown())
            co_return;
    }
    // 7.
    QCoro::Task<void> reloading = reload();
    co_await std::move(reloading);
}

// Uses no member after the wait, so it needs no QPointer. A failure reported by the host reaches
// run() as an exception.
QCoro::Task<void> UnattendedPane::cancelRestart() {
    QCoro::Task<codec::Value> cancelling = hostCall("host.cancelRestart", deviceId());
    co_await std::move(cancelling);
}

// The new scope is drawn before the screens are requested, so the chooser row is visible while the
// list loads. If that request fails, the scope stays at one and the chooser button allows another
// try.
void UnattendedPane::setScope(Scope scope) {
    if (scope == _s.scope)
        return;
    _s.scope = scope;
    changed();
    if (scope == Scope::one)
        start([this] { return chooseDisplay(); });
}

// ---- the view ----

void UnattendedPane::build() {
    const bool a = ar();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Three alternatives share the outer layout: loading, load error and the content. Texts are
    // left to changed(), because the language can switch while the pane is open.
    _loading = new LoadingState(true);
    // A retry does not go through start(): its failure belongs to the access object and is shown
    // from _access->error, not from _s.error.
    _loadError = new ErrorState({}, {}, [this] {
        if (_access)
            async::spawn(_access->load(), "device access");
    }, true);
    outer->addWidget(_loading);
    outer->addWidget(_loadError);

    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    _title = panes::heading({});
    _about = note();
    column->addWidget(_title);
    column->addWidget(_about);
    _switch = new QCheckBox;
    _switch->setObjectName(QStringLiteral("allowConnections"));
    column->addWidget(_switch);
    _serviceNote = note();
    column->addWidget(_serviceNote);
    // The check boxes use clicked, which Qt does not emit for setChecked(). changed() can
    // therefore set them freely without triggering these handlers and redrawing in a loop.
    connect(_switch, &QCheckBox::clicked, this, [this](bool on) {
        _s.enabled = on;
        changed();
    });

    _options = new QWidget;
    auto* options = new QVBoxLayout(_options);
    options->setContentsMargins(0, 0, 0, 0);
    options->setSpacing(8);
    _scopeLabel = plainLabel();
    _scopeBox = new QComboBox;
    _scopeBox->setObjectName(QStringLiteral("screensToShare"));
    options->addWidget(_scopeLabel);
    options->addWidget(_scopeBox);
    connect(_scopeBox, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The index is -1 when the box has no selection, and itemData() would then give 0, which
        // could be taken for a real scope.
        if (index < 0)
            return;
        setScope(static_cast<Scope>(_scopeBox->itemData(index).toInt()));
    });
    _allHint = note();
    options->addWidget(_allHint);
    _chooseRow = new QWidget;
    auto* chooseRow = new QHBoxLayout(_chooseRow);
    chooseRow->setContentsMargins(0, 0, 0, 0);
    _chooseStatus = plainLabel();
    _chooseButton = new QPushButton;
    _chooseButton->setProperty("zorvButton", QStringLiteral("outlined"));
    chooseRow->addWidget(_chooseStatus, 1);
    chooseRow->addWidget(_chooseButton);
    options->addWidget(_chooseRow);
    connect(_chooseButton, &QPushButton::clicked, this,
            [this] { start([this] { return chooseDisplay(); }); });
    _screenLabel = plainLabel();
    _screenBox = new QComboBox;
    _screenBox->setObjectName(QStringLiteral("screenToShare"));
    // The width follows the 24-character minimum instead of the longest entry, so a long monitor
    // name does not widen the pane.
    _screenBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _screenBox->setMinimumContentsLength(24);
    options->addWidget(_screenLabel);
    options->addWidget(_screenBox);
    connect(_screenBox, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0)
            return;
        // The item's data is the display id; its visible name is for reading only.
        _s.display = _screenBox->itemData(index).toString().toStdString();
        changed();
    });
    _controlBox = new QCheckBox;
    _clipboardBox = new QCheckBox;
    _lockBox = new QCheckBox;
    _lockNote = note();
    _rebootBox = new QCheckBox;
    _rebootNote = note();
    for (QWidget* w : std::initializer_list<QWidget*>{_controlBox, _clipboardBox, _lockBox,
                                                      _lockNote, _rebootBox, _rebootNote})
        options->addWidget(w);
    connect(_controlBox, &QCheckBox::clicked, this, [this](bool on) {
        _s.control = on;
        changed();
    });
    connect(_clipboardBox, &QCheckBox::clicked, this, [this](bool on) {
        _s.clipboard = on;
        changed();
    });
    connect(_lockBox, &QCheckBox::clicked, this, [this](bool on) {
        _s.lockOnEnd = on;
        changed();
    });
    connect(_rebootBox, &QCheckBox::clicked, this, [this](bool on) {
        _s.reboot = on;
        changed();
    });
    column->addWidget(_options);

    // Two notices, as the sources differ: the first shows the last failed action of this pane, the
    // second an error that the agent itself reports. Both can be visible together.
    _errorNotice = new InlineNotice({}, true);
    _agentNotice = new InlineNotice({}, true);
    column->addWidget(_errorNotice);
    column->addWidget(_agentNotice);
    _saveButton = new QPushButton;
    _saveButton->setObjectName(QStringLiteral("saveChanges"));
    // Leading alignment follows the layout direction, so the button moves to the right edge in
    // Arabic.
    column->addWidget(_saveButton, 0, Qt::AlignLeading);
    connect(_saveButton, &QPushButton::clicked, this, [this] { start([this] { return save(); }); });

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    buildPeople(column);
    auto* divider2 = new QFrame;
    divider2->setFrameShape(QFrame::HLine);
    column->addWidget(divider2);

    // The row wraps: its texts are long in Arabic.
    auto* buttonRow = new QWidget;
    auto* buttons = new FlowLayout(buttonRow, 8);
    _startupButton = new QPushButton;
    _serviceButton = new QPushButton;
    _cancelRestart = new QPushButton;
    for (QPushButton* b : {_startupButton, _serviceButton, _cancelRestart}) {
        b->setProperty("zorvButton", QStringLiteral("outlined"));
        buttons->addWidget(b);
    }
    column->addWidget(buttonRow);
    // Opening the startup settings does not set busy, so the rest of the pane stays usable
    // meanwhile.
    connect(_startupButton, &QPushButton::clicked, this, [this] {
        if (_workspace)
            async::spawn(showWindowsStartupSettings(this, *_workspace), "windows startup");
    });
    connect(_serviceButton, &QPushButton::clicked, this,
            [this] { start([this] { return prepareService(); }); });
    connect(_cancelRestart, &QPushButton::clicked, this,
            [this] { start([this] { return cancelRestart(); }); });

    _loaded = new Pane(inner, 20);
    outer->addWidget(_loaded);
    (void)a;
}

// Redraws from the current state and is cheap to call after any edit. Handlers write a value into
// _s and call this instead of updating other widgets themselves, which keeps dependent rows in
// step.
void UnattendedPane::changed() {
    if (!shown())
        return;
    const bool a = ar();
    setLayoutDirection(a ? Qt::RightToLeft : Qt::LeftToRight);
    const bool loaded = _access->loaded;
    // At most one of the three views is visible. An error hides the content only before the first
    // load: with loaded true, a later error leaves the content in place.
    _loading->setVisible(!loaded && !_access->error);
    _loadError->setVisible(!loaded && _access->error.has_value());
    if (_access->error)
        _loadError->setMessage(QString::fromStdString(*_access->error));
    _loaded->setVisible(loaded);
    if (!loaded)
        return;
    const bool busy = _s.busy;
    _title->setText(zorv::tr(a, "Connect to this device anytime", "الاتصال بهذا الجهاز في أي وقت"));
    _about->setText(zorv::tr(a,
        "For your own computers — people you choose connect while Zorv is open, with nobody to approve.",
        "لأجهزتك الخاصة: يتصل الأشخاص الذين تختارهم أثناء فتح Zorv دون الحاجة إلى موافقة أحد."));
    _switch->setText(zorv::tr(a, "Allow connections", "السماح بالاتصالات"));
    _switch->setChecked(_s.enabled);
    _switch->setEnabled(!busy);
    _serviceNote->setVisible(_s.serviceMode);
    _serviceNote->setText(zorv::tr(a,
        "Set up with the Windows service, so it also works before anyone signs in.",
        "تم الإعداد مع خدمة Windows، لذا يعمل أيضًا قبل أن يسجّل أي شخص الدخول."));

    // In service mode the options are hidden even while access is on, matching what edited() and
    // save() ignore there.
    const bool options = _s.enabled && !_s.serviceMode;
    _options->setVisible(options);
    if (options) {
        _scopeLabel->setText(zorv::tr(a, "Screens to share", "الشاشات المراد مشاركتها"));
        {
            // Signals must be blocked during the refill. The first item added to an empty box
            // becomes current, so index 0 would call setScope() with the all scope and overwrite
            // the user's choice.
            const QSignalBlocker block(_scopeBox);
            _scopeBox->clear();
            _scopeBox->addItem(zorv::tr(a, "All connected screens", "كل الشاشات الموصولة"),
                               int(Scope::all));
            _scopeBox->addItem(zorv::tr(a, "Only one screen", "شاشة واحدة فقط"), int(Scope::one));
            // Tests the saved scope, not the edited one, so a user who picked another scope can
            // still go back until the change is saved.
            if (_s.savedScope == Scope::previouslyApproved)
                _scopeBox->addItem(zorv::tr(a, "Previously allowed screens", "الشاشات المسموح بها سابقًا"),
                                   int(Scope::previouslyApproved));
            _scopeBox->setCurrentIndex(_scopeBox->findData(int(_s.scope)));
        }
        _scopeBox->setEnabled(!busy);
        _scopeBox->setAccessibleName(_scopeLabel->text());
        _allHint->setVisible(_s.scope == Scope::all);
        _allHint->setText(zorv::tr(a,
            "Starts on the primary screen. Helpers can switch between connected screens during a session.",
            "يبدأ على الشاشة الرئيسية. يمكن للمساعدين التبديل بين الشاشات الموصولة أثناء الجلسة."));
        const bool one = _s.scope == Scope::one;
        // The row with the button stands in for the list until screens have been fetched. If a
        // fetch returns none, it stays, so the user can ask again.
        _chooseRow->setVisible(one && _s.displays.empty());
        _chooseStatus->setText(_s.display ? zorv::tr(a, "Screen chosen.", "تم اختيار الشاشة.")
                                          : zorv::tr(a, "Choose which screen to share.",
                                                     "اختر الشاشة التي تريد مشاركتها."));
        _chooseButton->setText(_s.display ? zorv::tr(a, "Change", "تغيير")
                                          : zorv::tr(a, "Choose", "اختيار"));
        _chooseButton->setEnabled(!busy);
        const bool list = one && !_s.displays.empty();
        _screenLabel->setVisible(list);
        _screenBox->setVisible(list);
        _screenLabel->setText(zorv::tr(a, "Screen to share", "الشاشة المراد مشاركتها"));
        _screenBox->setAccessibleName(_screenLabel->text());
        if (list) {
            // As with the scope box, the first item added would become current and its id would
            // replace the chosen display.
            const QSignalBlocker block(_screenBox);
            _screenBox->clear();
            for (const auto& [id, name] : _s.displays)
                _screenBox->addItem(name, QString::fromStdString(id));
            // With no display chosen, or one that is no longer connected, the index is -1 and the
            // box shows no selection. _s.display itself is kept.
            _screenBox->setCurrentIndex(
                _s.display ? _screenBox->findData(QString::fromStdString(*_s.display)) : -1);
        }
        _screenBox->setEnabled(!busy);
        _controlBox->setText(zorv::tr(a, "Allow control, not only viewing", "السماح بالتحكم، لا المشاهدة فقط"));
        _controlBox->setChecked(_s.control);
        _controlBox->setEnabled(!busy);
        _clipboardBox->setText(zorv::tr(a, "Allow clipboard sharing between devices",
                                        "السماح بمشاركة الحافظة بين الأجهزة"));
        // The box looks unticked while control is off, but _s.clipboard keeps its value, so
        // ticking control again before saving brings the earlier choice back.
        _clipboardBox->setChecked(_s.clipboard && _s.control);
        _clipboardBox->setEnabled(!busy && _s.control);
        _lockBox->setText(zorv::tr(a, "Lock this computer when a session ends",
                                   "قفل هذا الحاسوب عند انتهاء الجلسة"));
        _lockBox->setChecked(_s.lockOnEnd);
        _lockBox->setEnabled(!busy);
        _lockNote->setText(zorv::tr(a,
            "A locked computer needs a local sign-in before the desktop app can share it again.",
            "يحتاج الحاسوب المقفل إلى تسجيل دخول محلي قبل أن يتمكن تطبيق سطح المكتب من مشاركته مرة أخرى."));
        _rebootBox->setText(zorv::tr(a, "Allow restart", "السماح بإعادة التشغيل"));
        _rebootBox->setChecked(_s.reboot);
        _rebootBox->setEnabled(!busy);
        _rebootNote->setText(zorv::tr(a,
            "Save your work first. You have 30 seconds to cancel. After restarting, sign in to Windows and check that Zorv is running.",
            "احفظ عملك أولًا. لديك 30 ثانية للإلغاء. بعد إعادة التشغيل، سجّل الدخول إلى Windows وتحقق من أن Zorv يعمل."));
    }
    _errorNotice->setVisible(_s.error.has_value());
    if (_s.error)
        _errorNotice->setMessage(*_s.error);
    // Read from the agent on each redraw, so the notice disappears once the agent no longer
    // reports an error.
    const std::optional<std::string> agentError = pane_agent::lastError(*_agent);
    _agentNotice->setVisible(agentError.has_value());
    if (agentError)
        _agentNotice->setMessage(errorText(std::string_view(*agentError), a));
    _saveButton->setText(zorv::tr(a, "Save changes", "حفظ التغييرات"));
    _saveButton->setVisible(unsaved());
    _saveButton->setEnabled(!busy);

    refreshPeople();

    _startupButton->setText(startupTitle(a));
    // Startup of the desktop app is offered only outside service mode.
    _startupButton->setVisible(!_s.serviceMode);
    _serviceButton->setText(zorv::tr(a, "Connect before anyone signs in",
                                     "الاتصال قبل أن يسجّل أي شخص الدخول"));
    // The offer depends on the installer being ready, not on whether the service is already in
    // use.
    _serviceButton->setVisible(_access->serviceInstallerReady);
    _serviceButton->setEnabled(!busy);
    _cancelRestart->setText(zorv::tr(a, "Cancel a pending restart", "إلغاء إعادة تشغيل معلّقة"));
    // The pane keeps no record of a pending restart, so the button is not tied to one; the host
    // decides what a cancel does.
    _cancelRestart->setEnabled(!busy);
}

}  // namespace zorv
