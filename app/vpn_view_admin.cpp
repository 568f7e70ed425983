// The administrator side of the VPN dialog: gateway registration with its one-time token,
// device approval and revocation, gateway removal, the authenticator step-up and the texts of
// failed changes.
#include "app/vpn_view.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

#include <map>

#include "app/api_exception.h"
#include "app/auth_view.h"
#include "app/l10n/text_pair.h"
#include "app/state.h"
#include "app/team_settings_view.h"
#include "app/tool_panel.h"
#include "app/vpn_access.h"
#include "app/vpn_network.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// vpnError() looks here first, by exact code, so a listed code wins over the status text. A 409
// with "vpn_key_used" tells the user to generate a new key, while a 409 without a listed code ends
// in kNotAccepted.
constexpr KeyedText kErrorCodes[] = {
    {"vpn_authenticator_required",
     {"Set up an authenticator in Settings and try again.",
      "أعدّ تطبيق المصادقة في «الإعدادات» ثم حاول مرة أخرى."}},
    {"vpn_network_overlap",
     {"Choose tunnel and destination networks that do not overlap with each other or another "
      "gateway in this workspace.",
      "اختر شبكات نفق ووجهة لا تتداخل مع بعضها أو مع بوابة أخرى في مساحة العمل هذه."}},
    {"vpn_key_used",
     {"Generate a new public key on the gateway. Zorv has already used this key.",
      "أنشئ مفتاحًا عامًا جديدًا على البوابة. سبق أن استخدم Zorv هذا المفتاح."}},
    {"vpn_device_ineligible",
     {"This device is no longer eligible. Refresh the list and choose a currently enrolled "
      "Windows device.",
      "لم يعد هذا الجهاز مؤهلًا. حدّث القائمة واختر جهاز Windows مسجّلًا حاليًا."}},
    {"vpn_gateway_capacity",
     {"This gateway has assigned all of its tunnel addresses.",
      "خصّصت هذه البوابة كل عناوين النفق لديها."}},
};
constexpr TextPair kNotAccepted{
    "The gateway details or device could not be accepted. Check the information and try again.",
    "تعذّر قبول تفاصيل البوابة أو الجهاز. تحقّق من المعلومات ثم حاول مرة أخرى."};
// Used for 403 and 404. It is also what the user reads when recentSignIn() finds the dialog or the
// workspace gone, since that failure carries status 403.
constexpr TextPair kDenied{"The workspace denied this VPN change. Refresh and verify your access.",
                           "رفضت مساحة العمل تغيير VPN هذا. حدّث وتحقّق من صلاحياتك."};
// The last resort for other statuses and for failures that are not an ApiException. The outcome of
// the write may be unknown then, so the text asks for a refresh before a retry.
constexpr TextPair kNotSaved{
    "Couldn’t save the VPN change. Refresh to check its status before retrying.",
    "تعذّر حفظ تغيير VPN. حدّث للتحقق من حالته قبل إعادة المحاولة."};
// The same wording as the "vpn_network_overlap" row above: the form finds most overlaps itself,
// the server may find others, and the user should read one message for both. Change the two
// together.
constexpr TextPair kOverlap{
    "Choose tunnel and destination networks that do not overlap with each other or another "
    "gateway in this workspace.",
    "اختر شبكات نفق ووجهة لا تتداخل مع بعضها أو مع بوابة أخرى في مساحة العمل هذه."};
// Shown for an empty list, too many lines and a line that does not parse. The 32 in both languages
// repeats kMaxRoutes, so a new limit has to be changed in three places.
constexpr TextPair kRoutesRule{
    "Enter up to 32 private IPv4 networks in CIDR notation, one per line.",
    "أدخل حتى 32 شبكة IPv4 خاصة بصيغة CIDR، واحدة في كل سطر."};

// This code has no row in kErrorCodes. When the repeated request fails with it again, vpnError()
// falls back to the text for its status.
constexpr char kStepUpCode[] = "vpn_step_up_required";
constexpr int kMaxRoutes = 32;

// Administrative writes run through the recent sign-in retry.
QCoro::Task<Json> recentSignIn(QPointer<QWidget> context, QPointer<Workspace> workspace,
                               std::function<QCoro::Task<Json>()> request) {
    // Both pointers are tested on each call, because _authorized() may run the request a second
    // time after the user spent a while in the code dialog, and either object can be destroyed by
    // then.
    if (!context || !workspace)
        throw ApiException(VpnAccess::kNoLongerAvailable, 403);
    co_return co_await withRecentSignIn<Json>(
        context, *workspace, std::move(request),
        TextPair{"Saving the VPN change", "حفظ تغيير VPN"});
}

// An exception_ptr can only be inspected by rethrowing it, so the caller must pass one that holds
// an exception. A failure without a code compares unequal to kStepUpCode, and one of another type
// counts as no step-up.
bool isStepUp(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        return e.code == kStepUpCode;
    } catch (...) {
        return false;
    }
}

QLabel* wrappedLabel(const QString& text, bool muted = false) {
    auto* label = plainLabel(text);
    label->setWordWrap(true);
    if (muted)
        setLabelRole(label, QStringLiteral("muted"));
    return label;
}

QLabel* heading(const QString& text) {
    auto* label = plainLabel(text);
    setTextStyle(label, ZorvDesign::current().text.titleMedium);
    return label;
}

// Identifiers, tokens and addresses keep their left-to-right order here even when the rest of the
// dialog is laid out for Arabic.
CopyableText* ltr(const QString& text = {}) {
    auto* t = new CopyableText(text, ZorvDesign::current().text.bodyMedium, Qt::AlignLeading,
                               Qt::LeftToRight);
    t->setWordWrap(true);
    return t;
}

// A range of 0 to 0 makes Qt draw a moving bar without a percentage, as the length of a request is
// unknown. It starts hidden and its owner shows it while a request runs.
QProgressBar* busyBar() {
    auto* bar = new QProgressBar;
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumHeight(4);
    bar->hide();
    return bar;
}

QLabel* fieldError() {
    auto* label = plainLabel();
    label->setWordWrap(true);
    setLabelTone(label, ZorvTone::danger);
    label->hide();
    return label;
}

// A technical field: typed left to right, no completion.
void technical(QLineEdit* edit) {
    // Qt mirrors AlignLeft in right-to-left widgets, so the direction is fixed as well. Without it
    // the text would sit on the right in the Arabic interface.
    edit->setLayoutDirection(Qt::LeftToRight);
    edit->setAlignment(Qt::AlignLeft);
    edit->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText |
                              Qt::ImhPreferLatin);
}

}  // namespace

// Rethrows the failure to learn its type, then tries code, status and general text in that order.
// Status 403 without a listed code gives kDenied; status 500 or a non-API exception drops through
// both catch blocks to kNotSaved. A text is returned in every case, so callers need no fallback of
// their own.
QString vpnError(std::exception_ptr failure, bool arabic) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        if (e.code)
            for (const auto& row : kErrorCodes)
                if (*e.code == row.key)
                    return row.text.pick(arabic);
        if (e.status == 400 || e.status == 409)
            return kNotAccepted.pick(arabic);
        if (e.status == 403 || e.status == 404)
            return kDenied.pick(arabic);
    } catch (...) {
    }
    return kNotSaved.pick(arabic);
}

// ---- the dialog's administrator blocks ----

void VpnDialog::_buildAdministration(QVBoxLayout* column) {
    // The registration block's rows; shown while a registration is held.
    auto* registered = new ListRow(zorv::tr(_workspace.arabic, "Gateway registered", "تم تسجيل البوابة"));
    registered->setSubtitle(zorv::tr(_workspace.arabic, "Set the gateway ID in the Linux configuration and save the "
                              "registration token in the protected token file. Start the Zorv "
                              "gateway service, then test from an approved Windows device.",
                              "اضبط معرّف البوابة في إعدادات Linux واحفظ رمز التسجيل في ملف "
                              "الرمز المحمي. شغّل خدمة بوابة Zorv، ثم اختبر من جهاز Windows "
                              "معتمد."));
    _registrationIdRow = new ListRow(zorv::tr(_workspace.arabic, "Gateway ID", "معرّف البوابة"));
    _registrationId = ltr();
    _registrationIdRow->setDetails(_registrationId);
    // Created with nothing to copy. _updateRegistration() supplies the ID once a registration is
    // held, and the token button below is filled the same way, but only while the token is shown.
    _registrationIdCopy = new CopyButton({}, zorv::tr(_workspace.arabic, "Copy gateway ID", "نسخ معرّف البوابة"));
    _registrationIdRow->setTrailing(_registrationIdCopy);
    auto* tokenRow = new ListRow(zorv::tr(_workspace.arabic, "Gateway registration token", "رمز تسجيل البوابة"));
    tokenRow->setSubtitle(zorv::tr(_workspace.arabic, "This token is available until you finish here or close this window.",
                            "يتوفر هذا الرمز حتى تنتهي هنا أو تغلق هذه النافذة."));
    auto* tokenBox = new QWidget;
    auto* tokenColumn = new QVBoxLayout(tokenBox);
    tokenColumn->setContentsMargins(0, 0, 0, 0);
    _tokenText = ltr();
    _tokenText->setObjectName(QStringLiteral("vpnRegistrationToken"));
    tokenColumn->addWidget(_tokenText);
    auto* tokenButtons = new QHBoxLayout;
    // Has no text yet, because _updateRegistration() switches it between "Show token" and "Hide
    // token" to match _showToken.
    _showTokenButton = new QPushButton;
    _showTokenButton->setProperty("zorvButton", QStringLiteral("outlined"));
    connect(_showTokenButton, &QPushButton::clicked, this, [this] {
        _showToken = !_showToken;
        _update();
    });
    _tokenCopy = new CopyButton({}, zorv::tr(_workspace.arabic, "Copy registration token", "نسخ رمز التسجيل"));
    _doneToken = new QPushButton(zorv::tr(_workspace.arabic, "Done with token", "انتهيت من رمز التسجيل"));
    _doneToken->setProperty("zorvButton", QStringLiteral("text"));
    connect(_doneToken, &QPushButton::clicked, this, [this] {
        if (_registration)
            std::fill(_registration->token.begin(), _registration->token.end(), '\0');
        // Without a registration holdsRegistration() turns false, _updateAdministration() may show
        // "Add gateway" again and _addGateway() passes its guard. _showToken goes back to false
        // too, so a later token starts hidden.
        _registration.reset();
        _showToken = false;
        _update();
    });
    tokenButtons->addWidget(_showTokenButton);
    tokenButtons->addWidget(_tokenCopy);
    tokenButtons->addWidget(_doneToken);
    tokenButtons->addStretch(1);
    tokenColumn->addLayout(tokenButtons);
    tokenRow->setDetails(tokenBox);
    // The group is not created here, so _registrationGroup must already exist when this method
    // runs.
    _registrationGroup->setRows({registered, _registrationIdRow, tokenRow});

    _addGatewayButton = new QPushButton(zorv::tr(_workspace.arabic, "Add gateway", "إضافة بوابة"));
    connect(_addGatewayButton, &QPushButton::clicked, this,
            [this] { async::spawn(_addGateway(), "VpnDialog.addGateway"); });
    {
        auto* row = new QHBoxLayout;
        row->addWidget(_addGatewayButton);
        row->addStretch(1);
        column->addLayout(row);
    }

    // Everything that needs a chosen gateway sits in this one widget, so _updateAdministration()
    // can hide the whole block with a single call.
    _management = new QWidget;
    auto* m = new QVBoxLayout(_management);
    m->setContentsMargins(0, 0, 0, 0);
    m->setSpacing(10);
    m->addWidget(new Divider);
    m->addWidget(heading(zorv::tr(_workspace.arabic, "Approved Windows devices", "أجهزة Windows المعتمدة")));
    _noneApproved = wrappedLabel(zorv::tr(_workspace.arabic, "No devices have access to this gateway yet.",
                                   "لا توجد أجهزة لديها وصول إلى هذه البوابة بعد."),
                                 true);
    m->addWidget(_noneApproved);
    // Stays empty until _updateManagement() fills it with one row per approved device.
    _approvedList = new QVBoxLayout;
    _approvedList->setContentsMargins(0, 0, 0, 0);
    m->addLayout(_approvedList);
    _managementEligibility = new InlineNotice(vpn_texts::kEligibilityUnknown.pick(_workspace.arabic), false);
    m->addWidget(_managementEligibility);
    _noCandidates = wrappedLabel(zorv::tr(_workspace.arabic, "There are no other eligible Windows devices. Sign in to Zorv on "
                                   "an eligible Windows device, then refresh.",
                                   "لا توجد أجهزة Windows مؤهلة أخرى. سجّل الدخول إلى Zorv على "
                                   "جهاز Windows مؤهل، ثم حدّث."),
                                 true);
    m->addWidget(_noCandidates);
    auto* candidatesLabel = plainLabel(zorv::tr(_workspace.arabic, "Registered Windows device", "جهاز Windows مسجّل"));
    candidatesLabel->setObjectName(QStringLiteral("vpnCandidatesLabel"));
    m->addWidget(candidatesLabel);
    _candidates = new QComboBox;
    _candidates->setAccessibleName(candidatesLabel->text());
    candidatesLabel->setBuddy(_candidates);
    // Qt emits activated only for a choice made by the user, so the index changes made while
    // _updateManagement() rebuilds the list do not come back here. The index is a position in
    // _candidateIds, which has to match the items one for one.
    connect(_candidates, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && std::size_t(index) < _candidateIds.size())
            _selectedDeviceId = _candidateIds[std::size_t(index)];
        _update();
    });
    m->addWidget(_candidates);
    _approve = new QPushButton(zorv::tr(_workspace.arabic, "Approve device", "اعتماد الجهاز"));
    connect(_approve, &QPushButton::clicked, this, [this] {
        // Gateway and device are read at the moment of the click, not when the button is built,
        // since both selections change while the dialog is open. The path is then a finished
        // string, so a later selection cannot redirect a running request.
        const auto gateway = _gateway();
        if (!gateway || !_selectedDeviceId)
            return;
        async::spawn(_mutate("PUT",
                             "/api/vpn/gateways/" + Api::pathSegment(gateway->id) + "/devices/" +
                                 Api::pathSegment(*_selectedDeviceId),
                             zorv::tr(_workspace.arabic, "Device access approved.", "تم اعتماد وصول الجهاز.")),
                     "VpnDialog.approve");
    });
    _removeGatewayButton = new QPushButton(zorv::tr(_workspace.arabic, "Remove gateway", "إزالة البوابة"));
    _removeGatewayButton->setProperty("zorvButton", QStringLiteral("destructive"));
    connect(_removeGatewayButton, &QPushButton::clicked, this, [this] {
        // Passing the shared pointer on keeps this gateway's data alive through the confirmation,
        // even if a refresh replaces the model's list meanwhile.
        if (auto gateway = _gateway())
            async::spawn(_removeGateway(gateway), "VpnDialog.removeGateway");
    });
    {
        auto* row = new QHBoxLayout;
        row->addWidget(_approve);
        row->addStretch(1);
        row->addWidget(_removeGatewayButton);
        m->addLayout(row);
    }
    column->addWidget(_management);
    // Candidates label visibility follows the drop-down.
    _candidates->setProperty("vpnLabel", QVariant::fromValue<QObject*>(candidatesLabel));
}

void VpnDialog::_updateAdministration(const std::shared_ptr<const VpnGateway>& gateway) {
    const bool admin = _vpn.canManage();
    // The button is hidden while a registration is held, so its token has to be dismissed with
    // "Done with token" before another gateway can be added.
    _addGatewayButton->setVisible(admin && !_registration);
    // The form compares new networks with those in _vpn.gateways(), so it can be opened only when
    // that list is neither loading nor failed.
    _addGatewayButton->setEnabled(!_vpn.loading() && !_vpn.failed() && !_busy);
    _management->setVisible(admin && gateway);
    // _updateManagement() dereferences the gateway without a test, so it must not be called
    // without one. While it is skipped, the list keys keep their old values, and the lists are
    // rebuilt on return only if their content differs.
    if (admin && gateway)
        _updateManagement(gateway);
}

void VpnDialog::_updateRegistration() {
    _registrationGroup->setVisible(_registration.has_value());
    if (!_registration) {
        // Hiding the group is not enough: the text and the copy button would still hold the token,
        // so both are emptied as well.
        _tokenText->clear();
        _tokenCopy->setTextToCopy({});
        return;
    }
    const QString id = QString::fromStdString(_registration->gatewayId);
    _registrationId->setText(id);
    _registrationIdCopy->setTextToCopy(id);
    // The token is in a widget only while it is shown.
    _tokenText->setVisible(_showToken);
    _tokenText->setText(_showToken ? QString::fromStdString(_registration->token) : QString());
    _tokenCopy->setVisible(_showToken);
    _tokenCopy->setTextToCopy(_showToken ? QString::fromStdString(_registration->token)
                                         : QString());
    _showTokenButton->setText(_showToken ? zorv::tr(_workspace.arabic, "Hide token", "إخفاء رمز التسجيل")
                                         : zorv::tr(_workspace.arabic, "Show token", "إظهار رمز التسجيل"));
}

// Derives the approved rows and the drop-down of further devices from the gateway and the eligible
// devices. It runs on each update, so both lists are rebuilt only when a key string made from
// their content changes; visibility and enabled state are set every time. The gateway must not be
// null.
void VpnDialog::_updateManagement(const std::shared_ptr<const VpnGateway>& gateway) {
    // Names: the workspace's device rows first, then the eligible devices, which win.
    std::map<std::string, std::string> names;
    // A row without an id or a name is passed over. If such a device is approved and not among the
    // eligible ones, its id is shown in place of a name.
    for (const Json& row : _workspace.devices) {
        const auto id = json::string(row, "id");
        const auto name = json::string(row, "name");
        if (id && name)
            names[*id] = *name;
    }
    const auto& eligible = _vpn.eligibleDevices();
    if (eligible)
        for (const auto& d : *eligible)
            names[d.id] = d.name;
    std::vector<std::string> approved;
    if (gateway->approvedDeviceIds)
        approved.assign(gateway->approvedDeviceIds->begin(), gateway->approvedDeviceIds->end());
    // Candidates are the eligible devices that are not approved yet, in the order of the eligible
    // list. With a, b and c eligible and b approved, the drop-down offers a and c. An unset
    // approved list leaves all of them on offer.
    std::vector<std::string> candidates;
    if (eligible)
        for (const auto& d : *eligible)
            if (!gateway->approvedDeviceIds || !gateway->approvedDeviceIds->count(d.id))
                candidates.push_back(d.id);
    // The chosen device may have been approved or become ineligible since it was picked. It then
    // counts as not selected and Approve is disabled, so its click handler cannot send the stale
    // id. _selectedDeviceId itself is left alone here, and counts again if the device returns.
    const bool selected = _selectedDeviceId && std::find(candidates.begin(), candidates.end(),
                                                         *_selectedDeviceId) != candidates.end();
    const bool enabled = !_changing() && !_vpn.failed();

    // Approved rows, rebuilt only when their content changes.
    std::string approvedKey = gateway->id;
    // Gateway g1 with device d1 named Laptop gives "g1", a newline, "d1", a tab and "Laptop". A
    // rename, a new approval or another gateway therefore changes the key. An unchanged key leaves
    // the rows in place, and with them the keyboard focus on a revoke button.
    for (const auto& id : approved)
        approvedKey += '\n' + id + '\t' + (names.count(id) ? names[id] : id);
    if (approvedKey != _approvedKey) {
        // takeAt() hands the layout item to the caller but does not touch the widget it refers to,
        // so both have to be deleted.
        while (QLayoutItem* item = _approvedList->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const auto& id : approved) {
            auto* row = new ListRow(QString::fromStdString(names.count(id) ? names[id] : id));
            auto* revoke = new QPushButton(zorv::tr(_workspace.arabic, "Revoke device access", "إلغاء وصول الجهاز"));
            revoke->setProperty("zorvButton", QStringLiteral("text"));
            // All these buttons carry the same text, so the device name is added for screen
            // readers to tell them apart.
            revoke->setAccessibleName(revoke->text() + u' ' + row->titleLabel()->text());
            // The id is captured by value, because the row outlives the local list it was built
            // from.
            connect(revoke, &QPushButton::clicked, this,
                    [this, id] { async::spawn(_revokeDevice(id), "VpnDialog.revoke"); });
            row->setTrailing(revoke);
            _approvedList->addWidget(row);
        }
        _approvedKey = approvedKey;
    }
    // The enabled state is not part of the key, so it is applied to the existing rows on each
    // update. Otherwise the revoke buttons would stay clickable during a change whenever the list
    // itself stayed the same.
    for (int i = 0; i < _approvedList->count(); ++i)
        if (auto* row = qobject_cast<ListRow*>(_approvedList->itemAt(i)->widget()))
            if (row->trailing())
                row->trailing()->setEnabled(enabled);
    _noneApproved->setVisible(approved.empty());

    // An unset eligible list and an empty one mean different things. Unset means eligibility is
    // unknown and shows this notice; empty, or fully approved, means there is nobody left to
    // approve and shows _noCandidates.
    _managementEligibility->setVisible(!eligible);
    _noCandidates->setVisible(eligible && candidates.empty());
    const bool list = eligible && !candidates.empty();
    _candidates->setVisible(list);
    // The label was stored as a QObject pointer when the block was built, so it must be read back
    // as exactly that type before the cast to a widget.
    if (auto* label = qobject_cast<QWidget*>(_candidates->property("vpnLabel").value<QObject*>()))
        label->setVisible(list);
    _approve->setVisible(list);
    // The selected id is part of this key, so picking a device also refreshes the list. With
    // gateway g1, d2 selected and candidates d1 and d2, the parts are g1, d2, then each id with
    // its name. Each candidate has an entry in names, because the eligible devices were entered
    // above.
    std::string candidateKey = gateway->id + '\n' + (selected ? *_selectedDeviceId : "");
    for (const auto& id : candidates)
        candidateKey += '\n' + id + '\t' + names[id];
    if (candidateKey != _candidateKey) {
        // Clearing and refilling would report index changes for a half-built list; they are held
        // back until this block ends.
        QSignalBlocker block(_candidates);
        _candidates->clear();
        // Replaced together with the items, because the activated handler turns an index into a
        // device id through this vector.
        _candidateIds = candidates;
        for (const auto& id : candidates)
            _candidates->addItem(QString::fromStdString(names[id]));
        // Qt selects the first item added to an empty drop-down by itself. Without this line a
        // device would appear chosen while _selectedDeviceId is empty and Approve is disabled.
        _candidates->setCurrentIndex(-1);
        if (selected)
            _candidates->setCurrentIndex(int(std::find(candidates.begin(), candidates.end(),
                                                       *_selectedDeviceId) -
                                             candidates.begin()));
        _candidateKey = candidateKey;
    }
    _candidates->setEnabled(enabled);
    _approve->setEnabled(enabled && selected);
    _removeGatewayButton->setEnabled(enabled);
}

// ---- changes ----

QCoro::Task<std::optional<Json>> VpnDialog::_authorized(
    std::function<QCoro::Task<Json>()> request) {
    // The dialog can be destroyed during any co_await below, so members are reached through this
    // pointer, and it is tested first after each wait.
    QPointer<VpnDialog> self = this;
    // C++ does not allow co_await inside a catch handler. The failure is carried out of the
    // handler in this variable, and the step-up is awaited afterwards.
    std::exception_ptr failure;
    try {
        co_return co_await request();
    } catch (...) {
        failure = std::current_exception();
    }
    // Other failures go to the caller unchanged. So does a step-up demand that arrives after the
    // scope changed or VPN was switched off, as there is no longer a reason to ask for a code.
    if (!self || !isStepUp(failure) || !self->_sameScope() || !self->_vpn.enabled())
        std::rethrow_exception(failure);
    const bool passed = co_await self->confirmAuthenticator();
    // No value is different from a failure: the step-up was cancelled or the scope changed while
    // it was open. Callers show neither success nor error for it.
    if (!passed || !self || !self->_sameScope() || !self->_vpn.enabled())
        co_return std::nullopt;
    // The repeat stands outside the try block, so its failure, even another step-up demand,
    // reaches the caller and the code is asked for at most once per call. The request is invoked
    // twice on this path, so it must build a fresh task each time.
    co_return co_await request();
}

// The common path for approving, revoking and removing: it sends the request, shows the outcome
// and reloads the model. The strings are taken by value, because the coroutine outlives the click
// that started it.
QCoro::Task<void> VpnDialog::_mutate(std::string method, std::string path, QString success) {
    if (!_sameScope() || !_vpn.enabled() || _changing())
        co_return;
    QPointer<VpnDialog> self = this;
    // Set before the first wait and cleared only after the refresh, so the controls stay blocked
    // until the lists show the result. The previous change's messages go at the same time and
    // cannot be taken for this one's.
    _busy = true;
    _changeError.reset();
    _changeNotice.reset();
    _update();
    VpnAccess* vpn = &_vpn;
    const std::int64_t revision = _revision;
    QPointer<Workspace> workspace = &_workspace;
    // Captures copies and guarded pointers instead of this, since the dialog may be gone when it
    // runs. Each call starts a new sign-in check around a new manage() call, which is what lets
    // _authorized() repeat it. The revision is the one the dialog opened with.
    std::function<QCoro::Task<Json>()> request = [self, workspace, vpn, revision, method, path]() {
        return recentSignIn(self.data(), workspace, [vpn, revision, method, path] {
            return vpn->manage(revision, method, path);
        });
    };
    std::exception_ptr failure;
    std::optional<Json> reply;
    try {
        reply = co_await _authorized(request);
    } catch (...) {
        failure = std::current_exception();
    }
    // No member may be touched above this test, since the request can outlast the dialog.
    if (!self)
        co_return;
    // There are three outcomes: a reply gives the success text and a refresh, a failure gives an
    // error, and an abandoned step-up gives neither. If the scope has changed, no message is set
    // at all.
    if (!failure && reply && _sameScope() && _vpn.enabled()) {
        _changeNotice = success;
        // An approved device is no longer a candidate, and after a removal the choice belonged to
        // a gateway that is gone, so the next approval starts without a selection.
        _selectedDeviceId.reset();
        // Shows the success text right away instead of after the refresh, which has to wait for
        // the server.
        _update();
        co_await _vpn.refresh();
        if (!self)
            co_return;
    } else if (failure && _sameScope() && _vpn.enabled()) {
        _changeError = vpnError(failure, _workspace.arabic);
    }
    _busy = false;
    _update();
}

// The id is a copy, because the row whose button supplied it may be rebuilt while the question is
// open.
QCoro::Task<void> VpnDialog::_revokeDevice(std::string deviceId) {
    // Held through the confirmation, so the request goes to the gateway the question was about
    // even if another one is selected in the meantime.
    const auto gateway = _gateway();
    if (!gateway || _changing())
        co_return;
    QPointer<VpnDialog> self = this;
    const QString title = zorv::tr(_workspace.arabic, "Revoke device access", "إلغاء وصول الجهاز");
    const bool sure = co_await confirmAction(
        this, zorv::tr(_workspace.arabic, "End this device’s access to the gateway?",
                "هل تريد إنهاء وصول هذا الجهاز إلى البوابة؟"),
        title, title, true);
    // The question can stay open for long, but scope and running changes are not tested again
    // here: _mutate() does that before it sends anything.
    if (!self || !sure)
        co_return;
    co_await _mutate("DELETE",
                     "/api/vpn/gateways/" + Api::pathSegment(gateway->id) + "/devices/" +
                         Api::pathSegment(deviceId),
                     zorv::tr(_workspace.arabic, "Device access revoked.", "تم إلغاء وصول الجهاز."));
}

QCoro::Task<void> VpnDialog::_removeGateway(std::shared_ptr<const VpnGateway> gateway) {
    if (_changing())
        co_return;
    QPointer<VpnDialog> self = this;
    const QString title = zorv::tr(_workspace.arabic, "Remove gateway", "إزالة البوابة");
    const QString name = QString::fromStdString(gateway->name);
    // The name stands in the middle of the sentence in both languages. A gateway named Office
    // gives "Remove Office and end access for all its approved devices?".
    const QString message =
        _workspace.arabic
            ? QStringLiteral("هل تريد إزالة ") + name +
                  QStringLiteral(" وإنهاء الوصول لكل أجهزتها المعتمدة؟")
            : QStringLiteral("Remove ") + name +
                  QStringLiteral(" and end access for all its approved devices?");
    const bool sure = co_await confirmAction(this, message, title, title, true);
    if (!self || !sure)
        co_return;
    co_await _mutate("DELETE", "/api/vpn/gateways/" + Api::pathSegment(gateway->id),
                     zorv::tr(_workspace.arabic, "Gateway removed.", "تمت إزالة البوابة."));
}

QCoro::Task<void> VpnDialog::_addGateway() {
    // A held registration also stops this, because a new one would overwrite a token the user may
    // not have copied yet.
    if (!_sameScope() || !_vpn.enabled() || _vpn.loading() || _busy || _registration)
        co_return;
    QPointer<VpnDialog> self = this;
    std::vector<std::string> existing;
    // Collects the networks already in use, first the tunnels and then the routes of all gateways,
    // as CIDR text. The order does not matter, since the form compares each new network with the
    // whole list.
    for (const auto& g : _vpn.gateways())
        existing.push_back(g->tunnelCidr);
    for (const auto& g : _vpn.gateways())
        existing.insert(existing.end(), g->routes.begin(), g->routes.end());
    VpnAccess* vpn = &_vpn;
    const std::int64_t revision = _revision;
    QPointer<Workspace> workspace = &_workspace;
    // The form calls this to send its body. A failure is thrown back to the form, which shows it;
    // no value leaves the form open without a message. The captures live in the form's
    // _saveCallback, so nothing captured may be used after the last co_await, when the form may be
    // gone.
    VpnGatewayForm::Save save = [self, workspace, vpn,
                                 revision](Json body) -> QCoro::Task<std::optional<Json>> {
        if (!self)
            co_return std::nullopt;
        std::function<QCoro::Task<Json>()> request = [self, workspace, vpn, revision, body]() {
            return recentSignIn(self.data(), workspace, [vpn, revision, body] {
                return vpn->manage(revision, "POST", "/api/vpn/gateways", body);
            });
        };
        co_return co_await self->_authorized(request);
    };
    auto* form = new VpnGatewayForm(_workspace.arabic, existing, save);
    DialogRoute* route = DialogRoute::open(this, form, false);
    // The reply travels through the route as JSON text in a QVariant, and Cancel becomes an
    // invalid QVariant. That is how the code after closed() tells the two apart.
    QObject::connect(form, &VpnGatewayForm::finished, route,
                     [route](std::optional<Json> reply) {
                         route->close(reply ? QVariant(QString::fromStdString(reply->dump()))
                                            : QVariant());
                     });
    const QVariant result = co_await route->closed();
    if (!self || !result.isValid() || !_sameScope() || !_vpn.enabled())
        co_return;
    // With exceptions turned off, malformed text gives a discarded value instead of throwing out
    // of the coroutine.
    const Json reply = Json::parse(result.toString().toStdString(), nullptr, false);
    const auto id = json::string(reply, "id");
    const auto token = json::string(reply, "token");
    if (!id || !token)
        co_return;
    // Selects the new gateway before the refresh, so it is already the chosen one when the
    // reloaded list arrives.
    _selectedGatewayId = *id;
    _registration = Registration{*id, *token};
    _showToken = false;
    _selectedDeviceId.reset();
    _changeError.reset();
    _changeNotice.reset();
    _update();
    // The last step on purpose: nothing after it touches a member, so the dialog need not be
    // tested again.
    co_await _vpn.refresh();
}

// Opens the code dialog and waits for it to close. A wrong code does not end the wait, because the
// dialog shows the error and stays open for another try. The callback captures the model and the
// revision rather than this dialog.
QCoro::Task<bool> VpnDialog::confirmAuthenticator() {
    if (!_sameScope() || !_vpn.enabled())
        co_return false;
    QPointer<VpnDialog> self = this;
    VpnAccess* vpn = &_vpn;
    const std::int64_t revision = _revision;
    auto* dialog = new VpnAuthenticatorDialog(
        _workspace.arabic, [vpn, revision](std::string code) -> QCoro::Task<void> {
            co_await vpn->verify(revision, std::move(code));
        });
    // Over whatever is open on top (the add-gateway form included).
    DialogRoute* route = DialogRoute::open(this, dialog, false);
    QObject::connect(dialog, &VpnAuthenticatorDialog::finished, route,
                     [route](bool passed) { route->close(passed); });
    dialog->codeField()->setFocus(Qt::OtherFocusReason);
    const QVariant result = co_await route->closed();
    // Closing by any way other than a passed check gives an invalid or false result, and both
    // count as not confirmed.
    co_return result.isValid() && result.toBool();
}

// ---- the add-gateway form ----

VpnGatewayForm::VpnGatewayForm(bool arabic, std::vector<std::string> existing, Save save,
                               QWidget* parent)
    : QWidget(parent), _arabic(arabic), _existing(std::move(existing)), _saveCallback(std::move(save)) {
    setObjectName(QStringLiteral("vpnGatewayForm"));
    auto* card = new QWidget;
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(4, 4, 4, 0);
    cardLayout->setSpacing(12);
    auto* title = plainLabel(zorv::tr(_arabic, "Add gateway", "إضافة بوابة"));
    setTextStyle(title, ZorvDesign::current().text.titleLarge);
    cardLayout->addWidget(title);
    // The fields scroll; the title and the actions stay in view.
    auto* body = new QWidget;
    auto* l = new QVBoxLayout(body);
    l->setContentsMargins(0, 0, 8, 0);
    l->setSpacing(8);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(body);
    cardLayout->addWidget(scroll, 1);
    l->addWidget(heading(vpn_texts::kSetupHeading.pick(arabic)));
    l->addWidget(wrappedLabel(vpn_texts::kSetupText.pick(arabic), true));
    _progress = busyBar();
    l->addWidget(_progress);
    _formError = new InlineNotice({}, true);
    _formError->hide();
    l->addWidget(_formError);
    // Adds a label, the edit and a hidden error line beneath it, and hands the error label back
    // through the pointer. The calls below therefore set the order of the fields on screen.
    auto field = [&](const QString& label, QWidget* edit, QLabel** error) {
        auto* name = plainLabel(label);
        setTextStyle(name, ZorvDesign::current().text.labelLarge);
        name->setBuddy(edit);
        edit->setAccessibleName(label);
        l->addWidget(name);
        l->addWidget(edit);
        *error = fieldError();
        l->addWidget(*error);
    };
    _name = new QLineEdit;
    // Caps the length while typing, so _save() only has to test for an empty name.
    _name->setMaxLength(100);
    field(zorv::tr(_arabic, "Gateway name", "اسم البوابة"), _name, &_nameError);
    _endpoint = new QLineEdit;
    technical(_endpoint);
    _endpoint->setPlaceholderText(QStringLiteral("vpn.example.com:51820"));
    field(zorv::tr(_arabic, "Gateway address and UDP port", "عنوان البوابة ومنفذ UDP"), _endpoint, &_endpointError);
    _key = new QLineEdit;
    technical(_key);
    field(zorv::tr(_arabic, "WireGuard public key", "مفتاح WireGuard العام"), _key, &_keyError);
    _tunnel = new QLineEdit;
    technical(_tunnel);
    _tunnel->setPlaceholderText(QStringLiteral("10.20.0.0/24"));
    field(zorv::tr(_arabic, "Private IPv4 tunnel network (/24)", "شبكة النفق الخاصة IPv4 (‎/24)"), _tunnel,
          &_tunnelError);
    _routes = new QPlainTextEdit;
    _routes->setLayoutDirection(Qt::LeftToRight);
    // A plain text edit would otherwise insert a tab character and trap keyboard users in the
    // field.
    _routes->setTabChangesFocus(true);
    _routes->setPlaceholderText(QStringLiteral("192.168.40.0/24"));
    _routes->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    {
        // Three lines, growing to five.
        const int line = _routes->fontMetrics().lineSpacing();
        // With a line spacing of 20 pixels this gives a height between 76 and 116.
        _routes->setMinimumHeight(line * 3 + 16);
        _routes->setMaximumHeight(line * 5 + 16);
    }
    field(zorv::tr(_arabic, "Private IPv4 routes (one CIDR per line)", "مسارات IPv4 الخاصة (CIDR واحد في كل سطر)"),
          _routes, &_routesError);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(zorv::tr(_arabic, "Cancel", "إلغاء"));
    _cancel->setProperty("zorvButton", QStringLiteral("text"));
    _saveButton = new QPushButton(zorv::tr(_arabic, "Save", "حفظ"));
    buttons->addWidget(_cancel);
    buttons->addWidget(_saveButton);
    cardLayout->addLayout(buttons);
    connect(_cancel, &QPushButton::clicked, this, [this] {
        if (!_saving)
            Q_EMIT finished(std::nullopt);
    });
    connect(_saveButton, &QPushButton::clicked, this,
            [this] { async::spawn(_save(), "VpnGatewayForm.save"); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new Pane(card, 24));
    setAccessibleName(title->text());
    setMinimumWidth(320);
    setMaximumWidth(480);
    setMinimumHeight(420);
}

void VpnGatewayForm::keyPressEvent(QKeyEvent* event) {
    // Escape is the way back, except while saving.
    if (event->key() == Qt::Key_Escape) {
        // Accepted even while saving, so that the key is not passed on to a parent widget, which
        // could act on it during a request.
        event->accept();
        if (!_saving)
            Q_EMIT finished(std::nullopt);
        return;
    }
    QWidget::keyPressEvent(event);
}

// Returns the first problem found. Count and notation come before overlaps, so a typing mistake is
// reported as one even if other lines collide.
std::optional<QString> VpnGatewayForm::validateRoutes(const QString& tunnel, const QString& routes,
                                                      const std::vector<std::string>& existing,
                                                      bool arabic) {
    QStringList lines;
    for (const QString& line : routes.split(u'\n')) {
        const QString trimmed = line.trimmed();
        // Blank lines are dropped before counting, so 32 networks with empty lines between them
        // still pass, while 33 networks or none at all fail below.
        if (!trimmed.isEmpty())
            lines << trimmed;
    }
    std::vector<VpnNetworkRange> fresh;
    if (lines.isEmpty() || lines.size() > kMaxRoutes)
        return kRoutesRule.pick(arabic);
    std::vector<VpnNetworkRange> routeRanges;
    for (const QString& line : lines) {
        const auto range = parseVpnPrivateNetwork(line.toStdString());
        if (!range)
            return kRoutesRule.pick(arabic);
        routeRanges.push_back(*range);
    }
    // The tunnel network takes part whenever it parses, /24 or not.
    if (const auto t = parseVpnPrivateNetwork(tunnel.trimmed().toStdString()))
        fresh.push_back(*t);
    fresh.insert(fresh.end(), routeRanges.begin(), routeRanges.end());
    std::vector<VpnNetworkRange> known;
    // A stored network that does not parse is left out of the comparison and does not block the
    // form.
    for (const auto& e : existing)
        if (const auto r = parseVpnPrivateNetwork(e))
            known.push_back(*r);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        for (std::size_t j = i + 1; j < fresh.size(); ++j)
            if (overlaps(fresh[i], fresh[j]))
                return kOverlap.pick(arabic);
        for (const auto& k : known)
            if (overlaps(fresh[i], k))
                return kOverlap.pick(arabic);
    }
    return std::nullopt;
}

// The fields are locked so that they keep showing what was sent. The flag is needed besides,
// because Escape reaches the form without going through a button.
void VpnGatewayForm::_setSaving(bool saving) {
    _saving = saving;
    _progress->setVisible(saving);
    for (QWidget* w : std::initializer_list<QWidget*>{_name, _endpoint, _key, _tunnel, _routes,
                                                      _cancel, _saveButton})
        w->setEnabled(!saving);
}

QCoro::Task<void> VpnGatewayForm::_save() {
    if (_saving)
        co_return;
    const QString name = _name->text().trimmed();
    const QString endpoint = _endpoint->text().trimmed();
    const QString key = _key->text().trimmed();
    const QString tunnel = _tunnel->text().trimmed();
    const QString routes = _routes->toPlainText();
    auto show = [](QLabel* label, std::optional<QString> message) {
        label->setVisible(message.has_value());
        label->setText(message.value_or(QString()));
    };
    // All fields are checked before anything is returned, so the user sees every problem at once.
    // Showing an empty result also hides the message left by an earlier attempt.
    std::optional<QString> nameError, endpointError, keyError, tunnelError;
    if (name.isEmpty())
        nameError = zorv::tr(_arabic, "Enter a value.", "أدخل قيمة.");
    if (!validVpnEndpoint(endpoint.toStdString()))
        endpointError = zorv::tr(_arabic, "Enter a host name or IP address and a UDP port.",
                          "أدخل اسم مضيف أو عنوان IP ومنفذ UDP.");
    if (!validVpnPublicKey(key.toStdString()))
        keyError = zorv::tr(_arabic, "Enter a WireGuard public key.", "أدخل مفتاح WireGuard العام.");
    if (!parseVpnPrivateNetwork(tunnel.toStdString()) || !tunnel.endsWith(QStringLiteral("/24")))
        tunnelError = zorv::tr(_arabic, "Enter a private IPv4 /24 network, such as 10.20.0.0/24.",
                        "أدخل شبكة IPv4 خاصة بحجم ‎/24، مثل 10.20.0.0/24.");
    const auto routesError = validateRoutes(tunnel, routes, _existing, _arabic);
    show(_nameError, nameError);
    show(_endpointError, endpointError);
    show(_keyError, keyError);
    show(_tunnelError, tunnelError);
    show(_routesError, routesError);
    if (nameError || endpointError || keyError || tunnelError || routesError)
        co_return;

    QPointer<VpnGatewayForm> self = this;
    _setSaving(true);
    _formError->hide();
    Json routeList = Json::array();
    // Splits, trims and skips blank lines just as validateRoutes() does, so the networks sent are
    // the ones that were checked. Change both together.
    for (const QString& line : routes.split(u'\n'))
        if (!line.trimmed().isEmpty())
            routeList.push_back(line.trimmed().toStdString());
    Json body = Json::object();
    body["name"] = name.toStdString();
    body["endpoint"] = endpoint.toStdString();  // as typed: the check lower-cases only to test
    body["publicKey"] = key.toStdString();
    body["tunnelCidr"] = tunnel.toStdString();
    body["routes"] = std::move(routeList);
    std::optional<Json> reply;
    std::exception_ptr failure;
    try {
        reply = co_await _saveCallback(std::move(body));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // On success the form stays locked while the route closes, so the same gateway cannot be sent
    // twice.
    if (reply) {
        Q_EMIT finished(reply);
        co_return;
    }
    if (failure) {
        _formError->setMessage(vpnError(failure, _arabic));
        _formError->show();
    }
    // Reached after a failure or an abandoned step-up. The fields keep their content, so the user
    // can correct it and save again.
    _setSaving(false);
}

// ---- the step-up dialog ----

VpnAuthenticatorDialog::VpnAuthenticatorDialog(bool arabic, Verify verify, QWidget* parent)
    : QWidget(parent), _arabic(arabic), _callback(std::move(verify)) {
    setObjectName(QStringLiteral("vpnAuthenticatorDialog"));
    auto* body = new QWidget;
    auto* l = new QVBoxLayout(body);
    l->setContentsMargins(4, 4, 4, 0);
    l->setSpacing(12);
    auto* title = plainLabel(zorv::tr(_arabic, "Confirm it is you", "أكّد هويتك"));
    setTextStyle(title, ZorvDesign::current().text.titleLarge);
    l->addWidget(title);
    l->addWidget(wrappedLabel(zorv::tr(_arabic, "Enter the six-digit code from your authenticator app to continue.",
                                "أدخل الرمز المكوّن من ستة أرقام من تطبيق المصادقة للمتابعة."),
                              true));
    _progress = busyBar();
    l->addWidget(_progress);
    _error = new InlineNotice({}, true);
    _error->hide();
    l->addWidget(_error);
    auto* label = plainLabel(zorv::tr(_arabic, "Verification code", "رمز التحقق"));
    l->addWidget(label);
    _field = new QLineEdit;
    _field->setAccessibleName(label->text());
    label->setBuddy(_field);
    _field->setLayoutDirection(Qt::LeftToRight);
    _field->setEchoMode(QLineEdit::Password);  // drawn as "•" by the style
    _field->setMaxLength(6);
    _field->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText |
                                Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
    l->addWidget(_field);
    // textEdited reports typing only, not changes made by code. The normalized text goes into
    // _code, and both the checks and the request use that instead of the field's own text.
    connect(_field, &QLineEdit::textEdited, this, [this](const QString& text) {
        _code = normalizeCode(text);
        _refresh();
    });
    // Return works even while Confirm is disabled, which is why _verify() tests the digits again
    // itself.
    connect(_field, &QLineEdit::returnPressed, this,
            [this] { async::spawn(_verify(), "VpnAuthenticatorDialog.verify"); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(zorv::tr(_arabic, "Cancel", "إلغاء"));
    _cancel->setProperty("zorvButton", QStringLiteral("text"));
    _confirm = new QPushButton(zorv::tr(_arabic, "Confirm", "تأكيد"));
    buttons->addWidget(_cancel);
    buttons->addWidget(_confirm);
    l->addLayout(buttons);
    connect(_cancel, &QPushButton::clicked, this, [this] {
        if (!_busy)
            Q_EMIT finished(false);
    });
    connect(_confirm, &QPushButton::clicked, this,
            [this] { async::spawn(_verify(), "VpnAuthenticatorDialog.verify"); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new Pane(body, 24));
    setAccessibleName(title->text());
    setMinimumWidth(300);
    setMaximumWidth(400);
    // _code is still empty, so this first call leaves Confirm disabled.
    _refresh();
}

void VpnAuthenticatorDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        // While a code is being checked Escape does nothing, so the dialog cannot report a
        // cancelled step-up that the server is about to accept.
        if (!_busy)
            Q_EMIT finished(false);
        return;
    }
    QWidget::keyPressEvent(event);
}

void VpnAuthenticatorDialog::_refresh() {
    static const QRegularExpression sixDigits(QStringLiteral("^[0-9]{6}$"));
    _progress->setVisible(_busy);
    _field->setEnabled(!_busy);
    _cancel->setEnabled(!_busy);
    // "12345" leaves the button disabled and "123456" enables it. The pattern takes the Latin
    // digits 0 to 9 only.
    _confirm->setEnabled(!_busy && sixDigits.match(_code).hasMatch());
}

QCoro::Task<void> VpnAuthenticatorDialog::_verify() {
    static const QRegularExpression sixDigits(QStringLiteral("^[0-9]{6}$"));
    // Covers both a second Return during a running check and an incomplete code.
    if (_busy || !sixDigits.match(_code).hasMatch())
        co_return;
    QPointer<VpnAuthenticatorDialog> self = this;
    _busy = true;
    _error->hide();
    _refresh();
    std::exception_ptr failure;
    try {
        co_await _callback(_code.toStdString());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // _busy stays set on success, so nothing more can be sent while the dialog closes.
    if (!failure) {
        Q_EMIT finished(true);
        co_return;
    }
    QString message;
    // These statuses are handled before vpnError(), which would answer a 400 for a wrong code with
    // the text about gateway details. Anything else leaves the message empty and gets its text
    // from vpnError() below.
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        if (e.status == 429)
            message = zorv::tr(_arabic, "Too many authenticator attempts. Try again in 15 minutes.",
                        "محاولات كثيرة جدًا لإدخال رمز تطبيق المصادقة. حاول مرة أخرى بعد 15 دقيقة.");
        else if (e.status == 400 || e.status == 401)
            message = zorv::tr(_arabic, "Enter the current code from your authenticator app.",
                        "أدخل الرمز الحالي من تطبيق المصادقة.");
    } catch (...) {
    }
    if (message.isEmpty())
        message = vpnError(failure, _arabic);
    _error->setMessage(message);
    _error->show();
    // _code is unchanged, so Confirm becomes available again at once and the same code can be sent
    // again after a passing failure.
    _busy = false;
    _refresh();
}

}  // namespace zorv
