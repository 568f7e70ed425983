/*
 * Shows the state of a VpnAccess as a dialog and turns clicks into calls on it. The constructor
 * builds the widgets once, then each change signal from the access object or the workspace runs
 * _update(), which reads the state afresh and sets texts, visibility and enabled flags. Control
 * flows one way: a click starts a task or changes the local selection, and the view follows on the
 * next update. The dialog belongs to the revision it was opened with; once that differs, it shows
 * itself as unavailable and wipes any registration token it holds.
 */
#include "app/vpn_view.h"

#include <QAccessible>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/session_status.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/vpn_access.h"
#include "app/widgets.h"

namespace zorv {

namespace {

// Keys must match what vpnIssueName() returns, and "%1" stands for the platform name that
// issueText() fills in. keyed() accepts arrays of exactly seven rows, so a row added here means
// changing its signature too.
constexpr KeyedText kIssueTexts[] = {
    {"enrollment",
     {"This %1 installation could not verify its device registration. Ask your workspace "
      "administrator for help.",
      "تعذّر على تثبيت %1 هذا التحقق من تسجيل جهازه. اطلب المساعدة من مسؤول مساحة العمل."}},
    {"access",
     {"An administrator must approve this %1 device for the selected gateway.",
      "يجب أن يعتمد المسؤول جهاز %1 هذا للبوابة المحددة."}},
    {"authenticator",
     {"Set up an authenticator in Settings and try again.",
      "أعدّ تطبيق المصادقة في «الإعدادات» ثم حاول مرة أخرى."}},
    {"connection",
     {"Couldn’t establish the VPN connection. Check the gateway and try again.",
      "تعذّر إنشاء اتصال VPN. تحقّق من البوابة ثم حاول مرة أخرى."}},
    {"expired",
     {"The VPN session expired. Connect again to resume access.",
      "انتهت جلسة VPN. اتصل مرة أخرى لاستئناف الوصول."}},
    {"revoked",
     {"The VPN session ended because the workspace revoked access.",
      "انتهت جلسة VPN لأن مساحة العمل ألغت الوصول."}},
    {"cleanup",
     {"%1 did not confirm that the tunnel closed. Check %1 network settings before "
      "reconnecting.",
      "لم يؤكد %1 إغلاق النفق. تحقّق من إعدادات الشبكة في %1 قبل إعادة الاتصال."}},
};

// Looked up by the names from vpnDiscoveryIssueName(). These texts are shown as they stand, so a
// "%1" placed here would reach the user.
constexpr KeyedText kDiscoveryTexts[] = {
    {"serverUnavailable",
     {"This server has Workspace VPN turned off or needs a Zorv update. Ask your server operator "
      "to enable the feature, then refresh.",
      "هذا الخادم أوقف شبكة VPN لمساحة العمل أو يحتاج إلى تحديث Zorv. اطلب من مشغّل الخادم "
      "تفعيل الميزة، ثم حدّث."}},
    {"signInRequired",
     {"Sign in to Zorv again to check workspace VPN access.",
      "سجّل الدخول إلى Zorv مرة أخرى للتحقق من الوصول إلى شبكة VPN لمساحة العمل."}},
    {"accessDenied",
     {"Workspace VPN requires HTTPS and an authorized, verified workspace account.",
      "تتطلب شبكة VPN لمساحة العمل اتصال HTTPS وحساب مساحة عمل مصرّحًا به ومتحقَّقًا منه."}},
};

// Idle, ended and failed read the same on the pill; what sets a failure apart is the issue notice
// below it, which then takes its error style.
constexpr KeyedText kPhaseTexts[] = {
    {"idle", {"Disconnected", "غير متصل"}},
    {"preparing", {"Preparing", "جارٍ التحضير"}},
    {"waiting", {"Waiting for the gateway to respond", "بانتظار استجابة البوابة"}},
    {"connected", {"Connected", "متصل"}},
    {"stopping", {"Disconnecting…", "جارٍ قطع الاتصال…"}},
    {"ended", {"Disconnected", "غير متصل"}},
    {"failed", {"Disconnected", "غير متصل"}},
};

// Used in two places: when the dialog has lost its scope, and when VPN access is off without a
// stated discovery issue.
constexpr TextPair kUnavailable{"VPN access is unavailable for this workspace.",
                                "الوصول إلى شبكة VPN غير متاح لمساحة العمل هذه."};
// The array's length is part of the parameter type, so a table of another size does not compile.
// An unknown key gives an empty string, and the widget would then show no text.
QString keyed(const KeyedText (&table)[7], const char* key, bool arabic) {
    for (const auto& row : table)
        if (std::string_view(row.key) == key)
            return row.text.pick(arabic);
    return {};
}

// The same lookup for tables of three rows.
QString keyed3(const KeyedText (&table)[3], const char* key, bool arabic) {
    for (const auto& row : table)
        if (std::string_view(row.key) == key)
            return row.text.pick(arabic);
    return {};
}

// The texts about this computer name the system the program runs on.
QString thisPlatform(bool arabic) {
    return platformName(localPlatformName(), arabic);
}

// replace() fills every "%1", of which "cleanup" has two, and leaves texts without one, such as
// "expired", untouched, where arg() would print a warning.
QString issueText(const char* issue, bool arabic) {
    return keyed(kIssueTexts, issue, arabic).replace(QStringLiteral("%1"), thisPlatform(arabic));
}

}  // namespace

// Local time on a 12-hour clock with no date. Hours 0 and 12 both give 12, and minutes are padded
// to two digits: 00:05 becomes "12:05 AM" and 13:07 becomes "1:07 PM". In Arabic only the suffix
// changes; the digits stay the same.
QString shortTime(std::int64_t epochMs, bool arabic) {
    const QTime time = QDateTime::fromMSecsSinceEpoch(epochMs).toLocalTime().time();
    const int hour = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
    const bool pm = time.hour() >= 12;
    const QString clock =
        QStringLiteral("%1:%2").arg(hour).arg(time.minute(), 2, 10, QLatin1Char('0'));
    if (arabic)
        return clock + QLatin1Char(' ') + (pm ? QStringLiteral("م") : QStringLiteral("ص"));
    return clock + QLatin1Char(' ') + (pm ? QStringLiteral("PM") : QStringLiteral("AM"));
}

namespace {

// For addresses, networks and IDs, which must read left to right even when the dialog is laid out
// in Arabic; otherwise their dots, colons and slashes could be reordered on screen.
CopyableText* ltrText(QWidget* parent = nullptr) {
    auto* text = new CopyableText({}, ZorvDesign::current().text.bodyMedium, Qt::AlignLeading,
                                  Qt::LeftToRight, {}, parent);
    text->setWordWrap(true);
    return text;
}

// Without a role the label keeps its default style. Wrapping matters because the dialog's width is
// limited and the texts are whole sentences.
QLabel* wrapped(const QString& text, const char* role = nullptr) {
    auto* label = plainLabel(text);
    label->setWordWrap(true);
    if (role)
        setLabelRole(label, QString::fromLatin1(role));
    return label;
}

}  // namespace

namespace vpn_texts {

const TextPair kSetupHeading{"Set up the site gateway", "إعداد بوابة الموقع"};
// Shown to those who can manage gateways while VPN access is not enabled.
const TextPair kSetupText{
    "Install the Zorv gateway package on a Debian 13 x64 host at the site. Get its WireGuard "
    "public key and ask the site administrator for the reachable UDP endpoint and approved "
    "private routes.",
    "ثبّت حزمة بوابة Zorv على مضيف Debian 13 x64 في الموقع. احصل على مفتاح WireGuard العام "
    "الخاص بها، واطلب من مسؤول الموقع عنوان UDP الذي يمكن الوصول إليه والمسارات الخاصة "
    "المعتمدة."};
// Shown for a gateway without approvedDeviceIds, where approval is unknown and not denied.
const TextPair kEligibilityUnknown{
    "This Zorv server does not report device eligibility. Update the server to view eligible "
    "devices and check this installation’s approval.",
    "لا يُبلغ خادم Zorv هذا عن أهلية الأجهزة. حدّث الخادم لعرض الأجهزة المؤهلة والتحقق من "
    "اعتماد هذا التثبيت."};

}  // namespace vpn_texts

QString vpnSettingsSubtitle(const VpnAccess& vpn, bool arabic) {
    return vpn.canManage() ? tr(arabic, "Manage gateways and approved devices",
                                "إدارة البوابات والأجهزة المعتمدة")
                           : tr(arabic, "Connect to approved private networks",
                                "الاتصال بالشبكات الخاصة المعتمدة");
}

// Returns null without a context widget. The body goes inside a scroll area, which revealStatus()
// later finds by walking up the parents, so it must stay an ancestor of the dialog.
DialogRoute* openVpnDialog(QWidget* context, Workspace& workspace) {
    if (!context)
        return nullptr;
    auto* dialog = new VpnDialog(workspace);
    auto* scroll = new QScrollArea;
    // Lets the body follow the width of the panel, so its wrapped labels break lines instead of
    // being cut off.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(dialog);
    auto* panel = new ToolPanel(tr(workspace.arabic, "Workspace VPN", "شبكة VPN لمساحة العمل"),
                                scroll, {dialog->refreshAction()}, 640, 640);
    panel->setObjectName(QStringLiteral("vpnDialog"));
    return ToolPanel::open(context, panel);
}

// The revision is taken once, here, and compared from then on. _build() must come before the first
// _update(), which touches nearly every widget without a null check.
VpnDialog::VpnDialog(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(workspace), _vpn(workspace.vpn()), _revision(_vpn.revision()) {
    setObjectName(QStringLiteral("vpnDialogBody"));
    _build();
    connect(&_vpn, &VpnAccess::changed, this, [this] {
        // The token is wiped before the redraw, so _update() already works without a registration
        // from a scope that has ended.
        _scopeChanged();
        _update();
    });
    connect(&_workspace, &Workspace::changed, this, [this] { _update(); });
    _update();
}

VpnDialog::~VpnDialog() {
    // With _shown off, _sameScope() is false for anything that still asks while the dialog is
    // being taken down.
    _shown = false;
    // The token lives only while the dialog does.
    if (_registration)
        std::fill(_registration->token.begin(), _registration->token.end(), '\0');
}

// True while the dialog still speaks for the session it was opened in. It does not say that VPN
// access is enabled; _current() adds that.
bool VpnDialog::_sameScope() const {
    return _shown && _vpn.revision() == _revision && !_vpn.disposed();
}

bool VpnDialog::_current() const {
    return _sameScope() && _vpn.enabled();
}

// Covers loading in the access object and a change started by this dialog; controls that would
// interfere with either are disabled meanwhile.
bool VpnDialog::_changing() const {
    return _vpn.loading() || _busy;
}

// A running attempt's gateway wins over the user's choice, and the first in the list is the
// fallback. With gateways A and B, choosing B shows B, an attempt on A shows A, and a chosen
// gateway that has left the list falls back to A.
std::shared_ptr<const VpnGateway> VpnDialog::_gateway() const {
    const auto& gateways = _vpn.gateways();
    const auto wanted = _vpn.gatewayId() ? _vpn.gatewayId() : _selectedGatewayId;
    if (wanted)
        for (const auto& g : gateways)
            if (g->id == *wanted)
                return g;
    // No fallback during an attempt: if its gateway is missing from the list, null is returned,
    // since another gateway's details would be shown as the one being connected.
    if (!gateways.empty() && !_vpn.gatewayId())
        return gateways.front();
    return nullptr;
}

void VpnDialog::_scopeChanged() {
    if (!_current() && _registration) {
        // Overwritten before the reset, because freeing a string does not clear its memory.
        // _showToken goes back to false so that a later registration does not inherit a revealed
        // token.
        std::fill(_registration->token.begin(), _registration->token.end(), '\0');
        _registration.reset();
        _showToken = false;
    }
}

// Creates the widgets in their order from top to bottom. Fixed texts take their language here;
// texts that depend on the state start empty and are set by the update methods.
void VpnDialog::_build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 8, 24, 16);
    column->setSpacing(12);

    _refresh = new QPushButton(zorvIcon(ZorvIcon::refresh, ZorvDesign::current().scheme.primary),
                               zorv::tr(_workspace.arabic, "Refresh", "تحديث"));
    _refresh->setProperty("zorvButton", QStringLiteral("text"));
    // A click handler cannot await, so the task is spawned with a name. The result comes back
    // through the changed signal.
    connect(_refresh, &QPushButton::clicked, this,
            [this] { async::spawn(_vpn.refresh(), "VpnDialog.refresh"); });

    _progress = new QProgressBar;
    // An empty range makes Qt show a moving busy bar instead of a percentage.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    column->addWidget(_progress);

    _loadError = new InlineNotice(zorv::tr(_workspace.arabic, "Couldn’t load workspace gateways. Refresh to try again.",
                                    "تعذّر تحميل بوابات مساحة العمل. حدّث للمحاولة مرة أخرى."),
                                  true);
    column->addWidget(_loadError);
    _unavailable = wrapped(kUnavailable.pick(_workspace.arabic));
    column->addWidget(_unavailable);
    _discoveryNotice = new InlineNotice({}, false);
    column->addWidget(_discoveryNotice);

    _setup = new QWidget;
    {
        auto* l = new QVBoxLayout(_setup);
        l->setContentsMargins(0, 0, 0, 0);
        auto* heading = plainLabel(vpn_texts::kSetupHeading.pick(_workspace.arabic));
        setTextStyle(heading, ZorvDesign::current().text.titleMedium);
        l->addWidget(heading);
        l->addWidget(wrapped(vpn_texts::kSetupText.pick(_workspace.arabic), "muted"));
    }
    column->addWidget(_setup);

    // Holds all that needs enabled access, so _update() can hide the whole part with one call and
    // skip its contents.
    _working = new QWidget;
    auto* work = new QVBoxLayout(_working);
    work->setContentsMargins(0, 0, 0, 0);
    work->setSpacing(12);
    column->addWidget(_working);

    // The connection block. The pill's row is announced when its text changes.
    _pillRow = new QWidget;
    _pillRow->setObjectName(QStringLiteral("vpnStatus"));
    {
        auto* row = new QHBoxLayout(_pillRow);
        row->setContentsMargins(0, 0, 0, 0);
        _pill = new StatusPill;
        row->addWidget(_pill);
        _expires = plainLabel();
        setLabelRole(_expires, QStringLiteral("muted"));
        row->addWidget(_expires);
        row->addStretch(1);
    }
    work->addWidget(_pillRow);
    _issueNotice = new InlineNotice;
    work->addWidget(_issueNotice);
    _notInstalled = new InlineNotice(
        zorv::tr(_workspace.arabic, "Ask your administrator to install the Zorv VPN component for %1 on this computer.",
          "اطلب من المسؤول تثبيت مكوّن Zorv VPN لنظام %1 على هذا الحاسوب.")
            .arg(thisPlatform(_workspace.arabic)),
        false);
    work->addWidget(_notInstalled);
    _noDevice = new InlineNotice(zorv::tr(_workspace.arabic, "This computer must be registered as a Zorv device before "
                                   "connecting.",
                                   "يجب تسجيل هذا الحاسوب كجهاز في Zorv قبل الاتصال."),
                                 false);
    work->addWidget(_noDevice);
    // One button for both ending a connection and giving up an attempt: either way it calls
    // disconnect(), and just its text differs.
    _stop = new QPushButton;
    _stop->setProperty("zorvButton", QStringLiteral("outlined"));
    connect(_stop, &QPushButton::clicked, this,
            [this] { async::spawn(_vpn.disconnect(), "VpnDialog.disconnect"); });
    {
        auto* row = new QHBoxLayout;
        row->addWidget(_stop);
        row->addStretch(1);
        work->addLayout(row);
    }

    _changeErrorNotice = new InlineNotice({}, true);
    work->addWidget(_changeErrorNotice);
    _changeNoticeView = new InlineNotice({}, false, ZorvTone::success);
    work->addWidget(_changeNoticeView);

    _registrationGroup = new RowGroup;
    work->addWidget(_registrationGroup);

    _noGateway = wrapped({}, "muted");
    work->addWidget(_noGateway);

    // The gateway block.
    _gatewayBlock = new QWidget;
    auto* block = new QVBoxLayout(_gatewayBlock);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(12);
    auto* listLabel = plainLabel(zorv::tr(_workspace.arabic, "VPN gateway", "بوابة VPN"));
    setTextStyle(listLabel, ZorvDesign::current().text.labelLarge);
    block->addWidget(listLabel);
    _gatewayList = new QComboBox;
    _gatewayList->setAccessibleName(listLabel->text());
    // The width comes from a minimum of 20 characters and not from the longest name, so a long
    // gateway name does not widen the dialog.
    _gatewayList->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _gatewayList->setMinimumContentsLength(20);
    listLabel->setBuddy(_gatewayList);
    // activated comes only from the user, so filling the list in _updateGateway() does not end up
    // here.
    connect(_gatewayList, &QComboBox::activated, this, [this](int index) {
        // The IDs are kept in a list parallel to the entries, so the index is checked against that
        // list before use.
        if (index < 0 || std::size_t(index) >= _gatewayListIds.size())
            return;
        _selectedGatewayId = _gatewayListIds[std::size_t(index)];
        // A chosen device belongs to the gateway it was chosen for, and so do the messages about
        // the last change; neither carries over to another gateway.
        _selectedDeviceId.reset();
        _changeError.reset();
        _changeNotice.reset();
        _update();
    });
    block->addWidget(_gatewayList);

    auto* endpointRow = new ListRow(zorv::tr(_workspace.arabic, "Gateway address and UDP port", "عنوان البوابة ومنفذ UDP"));
    _endpoint = ltrText();
    endpointRow->setDetails(_endpoint);
    auto* routesRow = new ListRow(zorv::tr(_workspace.arabic, "Private networks reached through this gateway",
                                    "الشبكات الخاصة التي يتم الوصول إليها عبر هذه البوابة"));
    _routes = plainLabel();
    // Qt mirrors AlignLeft in a right-to-left widget; with the direction fixed, left stays left in
    // Arabic as well.
    _routes->setLayoutDirection(Qt::LeftToRight);
    _routes->setAlignment(Qt::AlignLeft);
    _routes->setTextInteractionFlags(Qt::TextSelectableByMouse);
    routesRow->setDetails(_routes);
    _tunnelRow = new ListRow(zorv::tr(_workspace.arabic, "Private IPv4 tunnel network (/24)", "شبكة النفق الخاصة IPv4 (‎/24)"));
    _tunnel = ltrText();
    _tunnelRow->setDetails(_tunnel);
    _idRow = new ListRow(zorv::tr(_workspace.arabic, "Gateway ID", "معرّف البوابة"));
    _gatewayIdText = ltrText();
    _idRow->setDetails(_gatewayIdText);
    // Has nothing to copy yet; _updateGateway() supplies the ID of the gateway shown.
    _gatewayIdCopy = new CopyButton({}, zorv::tr(_workspace.arabic, "Copy gateway ID", "نسخ معرّف البوابة"));
    _idRow->setTrailing(_gatewayIdCopy);
    _details = new RowGroup({endpointRow, routesRow, _tunnelRow, _idRow});
    block->addWidget(_details);

    _eligibilityNotice = new InlineNotice(vpn_texts::kEligibilityUnknown.pick(_workspace.arabic), false);
    block->addWidget(_eligibilityNotice);
    _notApproved = new InlineNotice(issueText("access", _workspace.arabic), false);
    block->addWidget(_notApproved);
    _connect = new QPushButton(zorv::tr(_workspace.arabic, "Connect VPN", "الاتصال بشبكة VPN"));
    connect(_connect, &QPushButton::clicked, this, [this] {
        // Looked up at the click and not when the button was made, since the list and the
        // selection change over the dialog's life.
        auto gateway = _gateway();
        if (!gateway || !_sameScope())
            return;
        // The attempt can outlast the dialog. The callback holds a guarded pointer and answers
        // false once the dialog is gone, instead of calling into a deleted widget.
        QPointer<VpnDialog> self = this;
        async::spawn(_vpn.connect(gateway,
                                  [self]() -> QCoro::Task<bool> {
                                      if (!self)
                                          co_return false;
                                      co_return co_await self->confirmAuthenticator();
                                  }),
                     "VpnDialog.connect");
    });
    {
        auto* row = new QHBoxLayout;
        row->addWidget(_connect);
        row->addStretch(1);
        block->addLayout(row);
    }
    work->addWidget(_gatewayBlock);

    _buildAdministration(work);
    column->addStretch(1);
}

// May run at any time and as often as needed, since it sets every value from the current state. It
// needs no record of what changed.
void VpnDialog::_update() {
    const bool arabic = _workspace.arabic;
    const bool same = _sameScope();
    _refresh->setVisible(same && _vpn.canOpen());
    _refresh->setEnabled(!_changing());
    _progress->setVisible(same && (_vpn.loading() || _busy));
    // An earlier failure is hidden while a new load runs, so the error and the busy bar do not
    // appear together.
    _loadError->setVisible(same && _vpn.failed() && !_vpn.loading());
    _unavailable->setVisible(!same);
    // Access is off and that is the final answer: neither a load under way nor a failed one, which
    // have their own displays. For example, a failed first load shows the load error but not this
    // notice.
    const bool idleOff = same && !_vpn.enabled() && !_vpn.loading() && !_vpn.failed();
    if (idleOff) {
        const auto issue = _vpn.discoveryIssue();
        _discoveryNotice->setMessage(issue ? keyed3(kDiscoveryTexts,
                                                    vpnDiscoveryIssueName(*issue), arabic)
                                           : kUnavailable.pick(arabic));
    }
    _discoveryNotice->setVisible(idleOff);
    _setup->setVisible(same && !_vpn.enabled() && _vpn.canManage());
    const bool current = _current();
    _working->setVisible(current);
    // The working part is hidden at this point, so its old contents can stay until access is
    // current again.
    if (!current)
        return;

    _updateConnection();
    _changeErrorNotice->setVisible(_changeError.has_value());
    if (_changeError)
        _changeErrorNotice->setMessage(*_changeError);
    _changeNoticeView->setVisible(_changeNotice.has_value());
    if (_changeNotice)
        _changeNoticeView->setMessage(*_changeNotice);
    _updateRegistration();

    const auto gateway = _gateway();
    // While loading, a missing gateway may just not have arrived yet, so the hint waits for the
    // result.
    _noGateway->setVisible(!gateway && !_vpn.loading());
    _noGateway->setText(_vpn.canManage()
                            ? zorv::tr(_workspace.arabic, "Register a gateway to choose the private networks your devices "
                                "can reach.",
                                "سجّل بوابة لاختيار الشبكات الخاصة التي يمكن لأجهزتك الوصول "
                                "إليها.")
                            : zorv::tr(_workspace.arabic, "Ask your workspace administrator to approve a registered Windows "
                                "device for a gateway.",
                                "اطلب من مسؤول مساحة العمل اعتماد جهاز Windows مسجّل لإحدى "
                                "البوابات."));
    _gatewayBlock->setVisible(bool(gateway));
    // _updateGateway() reads through the pointer and needs a gateway; without one the block is
    // hidden with its old values. The administration part is updated either way and has to accept
    // null.
    if (gateway)
        _updateGateway(gateway);
    _updateAdministration(gateway);
}

// A new connection state shows where the eye is: Connect sits low in a long body, and the
// status it changes sits at the top.
void VpnDialog::revealStatus() {
    // The nearest scroll area among the ancestors is used. Without one, as while the constructor
    // runs before the dialog is placed in its panel, there is nothing to scroll.
    QScrollArea* scroll = nullptr;
    for (QWidget* w = parentWidget(); w && !scroll; w = w->parentWidget())
        scroll = qobject_cast<QScrollArea*>(w);
    if (!scroll)
        return;
    // The delayed call below runs from the event loop, when the dialog may already be closed, so
    // both widgets are held by guarded pointers and tested again.
    QPointer<QScrollArea> area = scroll;
    QPointer<QWidget> pill = _pillRow;
    scroll->ensureWidgetVisible(_pillRow, 0, 0);
    // Once more after the body has settled into its new layout.
    QTimer::singleShot(0, scroll, [area, pill] {
        if (area && pill && pill->isVisible())
            area->ensureWidgetVisible(pill, 0, 0);
    });
}

void VpnDialog::_updateConnection() {
    const bool arabic = _workspace.arabic;
    const auto issue = _vpn.issue();
    const VpnPhase phase = _vpn.phase();
    // After a failed cleanup the phase's own text could read "Disconnected", which is not known to
    // be true, so the issue takes precedence over the phase.
    const QString text = issue == VpnIssue::cleanup
                             ? zorv::tr(_workspace.arabic, "Tunnel status unknown", "حالة النفق غير معروفة")
                             : keyed(kPhaseTexts, vpnPhaseName(phase), arabic);
    const bool connected = phase == VpnPhase::connected;
    const auto expires = _vpn.expiresAt();
    // Shown just while connected and when an expiry is known; in other cases the text is empty and
    // the label hidden.
    const QString expiresText =
        connected && expires ? zorv::tr(_workspace.arabic, "Expires at ", "ينتهي في ") + shortTime(*expires, arabic)
                             : QString();
    // Compared with what is on screen, because updates also arrive for other reasons. Without this
    // test each of them would scroll the user back to the top and have the same status announced
    // again.
    if (_pill->label()->text() != text || _expires->text() != expiresText) {
        _pill->setLabel(text);
        _pill->setPositive(connected);
        _expires->setText(expiresText);
        // The row carries status and expiry as one name, so a screen reader speaks them together,
        // for example "Connected Expires at 1:07 PM".
        _pillRow->setAccessibleName(expiresText.isEmpty() ? text : text + u' ' + expiresText);
        revealStatus();
        // The event is built and sent only when an assistive tool is listening.
        if (QAccessible::isActive()) {
            QAccessibleEvent event(_pillRow, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&event);
        }
    }
    _expires->setVisible(!expiresText.isEmpty());
    _issueNotice->setVisible(issue.has_value());
    if (issue) {
        _issueNotice->setMessage(issueText(vpnIssueName(*issue), arabic));
        // The error style is kept for a failed attempt; in any other phase the same text appears
        // as plain information.
        _issueNotice->setError(phase == VpnPhase::failed);
    }
    _notInstalled->setVisible(!_vpn.installed());
    _noDevice->setVisible(!_vpn.deviceId());
    // A gateway ID in the access object marks an attempt or a connection in progress; Connect and
    // this button are never shown together because both depend on it.
    const bool attempt = _vpn.gatewayId().has_value();
    _stop->setVisible(attempt);
    _stop->setText(connected ? zorv::tr(_workspace.arabic, "Disconnect VPN", "قطع اتصال VPN")
                             : zorv::tr(_workspace.arabic, "Cancel connection", "إلغاء الاتصال"));
    // Disconnecting is already under way in this phase, so a second click is not accepted.
    _stop->setEnabled(phase != VpnPhase::stopping);
}

void VpnDialog::_updateGateway(const std::shared_ptr<const VpnGateway>& gateway) {
    const bool attempt = _vpn.gatewayId().has_value();
    // Rebuilt only when the shown gateway or the list changes, so an open list stays put.
    std::string key = gateway->id;
    // The key joins the shown ID with each ID and name in list order, such as
    // "b\na\tOffice\nb\tLab". A rename, a new order or another selection changes it; a refresh
    // with the same data does not.
    for (const auto& g : _vpn.gateways())
        key += '\n' + g->id + '\t' + g->name;
    if (key != _gatewayListKey) {
        // Clearing and refilling moves the current index several times; with signals blocked no
        // listener sees these steps.
        QSignalBlocker block(_gatewayList);
        _gatewayList->clear();
        _gatewayListIds.clear();
        int shown = 0;
        for (const auto& g : _vpn.gateways()) {
            // Comparing pointers is enough because _gateway() returns an element of this same
            // list. count() is read before the entry is added, so it equals the index the entry
            // will get.
            if (g == gateway)
                shown = _gatewayList->count();
            _gatewayList->addItem(QString::fromStdString(g->name));
            _gatewayListIds.push_back(g->id);
        }
        _gatewayList->setCurrentIndex(shown);
        _gatewayListKey = key;
    }
    // The gateway cannot be switched during an attempt, since _gateway() would show the attempt's
    // gateway anyway.
    _gatewayList->setEnabled(!attempt && !_changing());

    _endpoint->setText(QString::fromStdString(gateway->endpoint));
    QStringList routes;
    for (const auto& r : gateway->routes)
        routes << QString::fromStdString(r);
    _routes->setText(routes.join(u'\n'));
    const bool admin = _vpn.canManage();
    _tunnelRow->setVisible(admin);
    _tunnel->setText(QString::fromStdString(gateway->tunnelCidr));
    // The ID row gives way while a registration for this same gateway is held, and returns when
    // that is gone or another gateway is shown.
    _idRow->setVisible(admin && !(_registration && _registration->gatewayId == gateway->id));
    _gatewayIdText->setText(QString::fromStdString(gateway->id));
    _gatewayIdCopy->setTextToCopy(QString::fromStdString(gateway->id));

    // These two notices exclude each other: the first needs approvedDeviceIds to be absent, the
    // second needs it present. The second also needs a device ID, because a computer without one
    // already gets the notice about registering.
    _eligibilityNotice->setVisible(!attempt && !gateway->approvedDeviceIds);
    _notApproved->setVisible(!attempt && gateway->approvedDeviceIds && _vpn.deviceId() &&
                             !_vpn.approvedFor(*gateway));
    _connect->setVisible(!attempt);
    // All three must hold: the access object can start, nothing is loading or changing, and this
    // device is approved for the gateway shown. The notices above give the reason when approval is
    // what is missing.
    _connect->setEnabled(_vpn.canStart() && !_changing() && _vpn.approvedFor(*gateway));
}

}  // namespace zorv
