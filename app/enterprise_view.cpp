/*
 * Builds the settings pane for company sign-in and the directory connection, plus the dialog that
 * shows a new directory key. Server answers enter through accept(), which stores them in _settings
 * and fills the inputs; refresh() then derives visibility, enabled state and captions from
 * _settings, _error, _busy and the owner role. Requests run inside perform(), which admits one
 * operation at a time and turns an exception into _error. The pane can be destroyed while a
 * coroutine is suspended, so its members are touched after a co_await only once a QPointer has
 * been checked.
 */
#include "app/enterprise_view.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>

#include "app/api.h"
#include "app/auth_view.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

using Json = nlohmann::ordered_json;

// Trims before matching, so an ID pasted with a trailing newline passes; save() trims again before
// sending. An ID without its hyphens fails.
bool validTenant(const QString& text) {
    // Static, so the pattern is built once, on the first call. The {3} covers the three middle
    // groups, each with its hyphen.
    static const QRegularExpression guid(QStringLiteral(
        "^[0-9a-fA-F]{8}-(?:[0-9a-fA-F]{4}-){3}[0-9a-fA-F]{12}$"));
    return guid.match(text.trimmed()).hasMatch();
}

namespace {

// A workspace without a user counts as not owned, so refresh() then hides the owner's buttons and
// disables the inputs.
bool ownerOf(const Workspace& w) {
    return w.user && panes::text(*w.user, "role") == "owner";
}

// The one-time key: masked at first, copied shown or not; nothing but "Done" closes it.
class KeyDialog : public QWidget {
public:
    KeyDialog(bool ar, const QString& endpoint, const QString& key) : _ar(ar) {
        setObjectName(QStringLiteral("directoryKey"));
        // dialogCard() has to set this pointer, since everything below is added through it.
        QVBoxLayout* layout = nullptr;
        panes::dialogCard(this, layout, zorv::tr(ar, "Save your directory key", "احفظ مفتاح الدليل"));
        setMaximumWidth(540);
        layout->addWidget(new InlineNotice(
            zorv::tr(ar, "You see this once. Put it only in your company’s directory settings. Zorv keeps no copy you can get back.",
               "لن ترى هذا إلا مرة واحدة. ضعه فقط في إعدادات دليل مؤسستك. لا يحتفظ Zorv بنسخة يمكنك استعادتها."),
            false, ZorvTone::warning));
        auto* head = plainLabel(zorv::tr(ar, "SCIM address", "عنوان SCIM"));
        setTextStyle(head, ZorvDesign::current().text.labelMedium);
        layout->addWidget(head);
        layout->addWidget(new CopyableText(endpoint, ZorvDesign::current().text.bodySmall,
                                           Qt::AlignLeading, Qt::LeftToRight, head->text()));
        layout->addWidget(plainLabel(zorv::tr(ar, "Directory key", "مفتاح الدليل")));
        auto* row = new QHBoxLayout;
        field = new QLineEdit(key);
        field->setReadOnly(true);
        // Stays left to right in the Arabic dialog too, so the key's characters keep their reading
        // order.
        field->setLayoutDirection(Qt::LeftToRight);
        field->setEchoMode(QLineEdit::Password);
        field->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
        field->setAccessibleName(zorv::tr(ar, "Directory key", "مفتاح الدليل"));
        reveal = new QToolButton;
        reveal->setAutoRaise(true);
        // The field's echo mode is the only record of shown or hidden. The handler flips it and
        // refresh() reads it back, so no separate flag can drift.
        connect(reveal, &QToolButton::clicked, this, [this] {
            field->setEchoMode(field->echoMode() == QLineEdit::Password ? QLineEdit::Normal
                                                                        : QLineEdit::Password);
            refresh();
        });
        row->addWidget(field, 1);
        row->addWidget(reveal);
        layout->addLayout(row);
        // The button gets the key itself rather than reading the field, because a QLineEdit in
        // password mode does not copy its text.
        copy = new CopyButton(key, zorv::tr(ar, "Copy key", "نسخ المفتاح"));
        layout->addWidget(copy, 0, Qt::AlignLeading);
        auto* actions = new QHBoxLayout;
        actions->addStretch(1);
        done = new QPushButton(zorv::tr(ar, "Done", "تم"));
        done->setProperty("zorvButton", QStringLiteral("filled"));
        actions->addWidget(done);
        layout->addLayout(actions);
        // Gives the reveal button its first icon, tooltip and accessible name, which are set
        // nowhere else.
        refresh();
    }
    QLineEdit* field;
    QToolButton* reveal;
    CopyButton* copy;
    QPushButton* done;

protected:
    // Accepting Escape stops it here. QWidget's own handler would ignore the key and let it travel
    // to the parent, where it could close the dialog before the key was copied.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            event->accept();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    // The icon and tooltip describe what a click will do, not the present state: while the key is
    // masked they offer to show it.
    void refresh() {
        const bool hidden = field->echoMode() == QLineEdit::Password;
        reveal->setIcon(zorvIcon(hidden ? ZorvIcon::eye : ZorvIcon::eyeOff,
                                 ZorvDesign::current().scheme.onSurfaceVariant));
        reveal->setToolTip(hidden ? zorv::tr(_ar, "Show key", "إظهار المفتاح") : zorv::tr(_ar, "Hide key", "إخفاء المفتاح"));
        reveal->setAccessibleName(reveal->toolTip());
    }
    bool _ar;
};

}  // namespace

// A null context completes at once without a dialog. Otherwise the coroutine stays suspended until
// the route closes, and credential() relies on that to hold back its reload.
QCoro::Task<void> showDirectoryKey(QWidget* context, bool arabic, QString endpoint, QString key) {
    if (!context)
        co_return;
    auto* dialog = new KeyDialog(arabic, endpoint, key);
    if (arabic)
        dialog->setLayoutDirection(Qt::RightToLeft);
    DialogRoute* route = DialogRoute::open(context, dialog, false);
    // Connects the route to the "Done" button, which is why that member is public.
    route->closeOn(dialog->done);
    dialog->done->setFocus(Qt::OtherFocusReason);
    co_await route->closed();
}

// Builds every widget once. The loading state, the load error and the form share one layout, and
// refresh() shows exactly one of them. Loading starts last because accept() and refresh() use
// nearly all of these widgets.
EnterpriseIdentityPane::EnterpriseIdentityPane(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("enterpriseIdentityPane"));
    const bool ar = workspace.arabic;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _loading = new LoadingState;
    layout->addWidget(_loading);
    // The retry callback is a plain function with no receiver object, so it checks this pointer
    // itself. The clicked connections name the pane as receiver, and Qt drops them when it is
    // destroyed.
    QPointer<EnterpriseIdentityPane> self = this;
    _loadError = new ErrorState({}, {}, [self] {
        if (self)
            async::spawn(self->load(), "identity load");
    });
    layout->addWidget(_loadError);
    _form = new QWidget;
    auto* form = new QVBoxLayout(_form);
    form->setContentsMargins(0, 0, 0, 0);
    _signInAgain = new QPushButton(zorv::tr(ar, "Sign in again", "سجّل الدخول مرة أخرى"));
    _signInAgain->setProperty("zorvButton", QStringLiteral("text"));
    _signInAgain->setIcon(zorvIcon(ZorvIcon::verifiedUser, ZorvDesign::current().scheme.primary));
    // A slot cannot await, so each button starts its coroutine through async::spawn(). Failures of
    // the requests are caught in perform() and shown in the pane.
    connect(_signInAgain, &QPushButton::clicked, this, [this] { async::spawn(signInAgain(), "sign in again"); });
    _recent = new InlineNotice(zorv::tr(ar, "Changing these needs a recent sign-in.",
                                  "يتطلب تغيير هذه الإعدادات تسجيل دخول حديثًا."),
                               false, ZorvTone::info, _signInAgain);
    form->addWidget(_recent);
    // Created empty and hidden; refresh() fills it when an operation fails after the settings have
    // loaded.
    _notice = new InlineNotice({}, true);
    _notice->hide();
    form->addWidget(_notice);
    const QString tenantCaption = zorv::tr(ar, "Microsoft organization ID", "معرّف مؤسسة Microsoft");
    form->addWidget(plainLabel(tenantCaption));
    _tenant = new QLineEdit;
    _tenant->setLayoutDirection(Qt::LeftToRight);
    _tenant->setAccessibleName(tenantCaption);
    form->addWidget(_tenant);
    _tenantError = plainLabel(zorv::tr(ar, "Enter a valid organization ID.", "أدخل معرّف مؤسسة صالحًا."));
    setLabelTone(_tenantError, ZorvTone::danger);
    _tenantError->hide();
    form->addWidget(_tenantError);
    auto* hint = panes::smallText(zorv::tr(ar,
        "The tenant ID from Microsoft Entra. Sign in to Zorv first with a Microsoft account from that organization.",
        "معرّف المستأجر من Microsoft Entra. سجّل الدخول إلى Zorv أولًا بحساب Microsoft من تلك المؤسسة."));
    hint->setWordWrap(true);
    form->addWidget(hint);
    _enforced = new QCheckBox(zorv::tr(ar, "Members must sign in with Microsoft", "يجب على الأعضاء تسجيل الدخول عبر Microsoft"));
    form->addWidget(_enforced);
    form->addWidget(panes::smallText(zorv::tr(ar, "The owner can still recover their account.",
                                        "يظل بإمكان المالك استعادة حسابه.")));
    _save = new QPushButton;
    _save->setProperty("zorvButton", QStringLiteral("filled"));
    connect(_save, &QPushButton::clicked, this, [this] { async::spawn(save(), "identity save"); });
    auto* saveRow = new QHBoxLayout;
    saveRow->addWidget(_save);
    saveRow->addStretch(1);
    form->addLayout(saveRow);
    form->addWidget(new Divider);
    auto* head = new QHBoxLayout;
    head->addWidget(panes::heading(zorv::tr(ar, "Your company directory", "دليل مؤسستك")));
    _pill = new StatusPill;
    head->addWidget(_pill);
    head->addStretch(1);
    form->addLayout(head);
    auto* about = plainLabel(zorv::tr(ar,
        "Adds, changes and stops members through SCIM. Match externalId to the Microsoft user object ID. Groups are not synced.",
        "يضيف الأعضاء ويغيّرهم ويوقفهم عبر SCIM. طابِق externalId مع معرّف كائن مستخدم Microsoft. لا تُزامَن المجموعات."));
    about->setWordWrap(true);
    form->addWidget(about);
    _scim = new QWidget;
    auto* scim = new QVBoxLayout(_scim);
    scim->setContentsMargins(0, 0, 0, 0);
    auto* scimHead = plainLabel(zorv::tr(ar, "SCIM address", "عنوان SCIM"));
    setTextStyle(scimHead, ZorvDesign::current().text.labelMedium);
    scim->addWidget(scimHead);
    // Starts empty because refresh() sets the address, and the surrounding widget stays hidden
    // until the directory is connected.
    _scimText = new CopyableText({}, ZorvDesign::current().text.bodySmall, Qt::AlignLeading,
                                 Qt::LeftToRight, scimHead->text());
    scim->addWidget(_scimText);
    form->addWidget(_scim);
    auto* buttons = new QHBoxLayout;
    _newKey = new QPushButton(zorv::tr(ar, "Create new key", "إنشاء مفتاح جديد"));
    _newKey->setProperty("zorvButton", QStringLiteral("outlined"));
    _newKey->setIcon(zorvIcon(ZorvIcon::key, ZorvDesign::current().scheme.primary));
    _disconnect = new QPushButton(zorv::tr(ar, "Disconnect", "قطع الاتصال"));
    _disconnect->setProperty("zorvButton", QStringLiteral("text"));
    connect(_newKey, &QPushButton::clicked, this, [this] { async::spawn(credential(), "directory key"); });
    connect(_disconnect, &QPushButton::clicked, this, [this] { async::spawn(disconnect(), "directory"); });
    buttons->addWidget(_newKey);
    buttons->addWidget(_disconnect);
    buttons->addStretch(1);
    form->addLayout(buttons);
    layout->addWidget(_form);
    // _settings is still empty here, so this hides the form and shows the loading state before the
    // first request.
    refresh();
    async::spawn(load(), "identity load");
}

// The path brings its own leading slash, so the base address is expected to end without one. The
// result is empty once the workspace is gone.
QString EnterpriseIdentityPane::endpoint() const {
    return _workspace ? QString::fromStdString(_workspace->api.baseAddress) + QStringLiteral("/api/scim/v2")
                      : QString();
}

// Returns false both when the operation was refused and when it threw. The operation is taken by
// value so that it lives in this coroutine's frame: the lambdas passed in are coroutines
// themselves, and their captures must outlive every suspension.
QCoro::Task<bool> EnterpriseIdentityPane::perform(std::function<QCoro::Task<void>()> operation) {
    if (_busy || !_workspace)
        co_return false;
    QPointer<EnterpriseIdentityPane> self = this;
    QPointer<Workspace> w = _workspace;
    // Set before the first suspension, so a second call arriving while the operation waits is
    // turned away by the check above. The old error goes at the same moment, so a retry does not
    // show it.
    _busy = true;
    _error.reset();
    refresh();
    bool ok = true;
    try {
        co_await operation();
    } catch (...) {
        ok = false;
        // The text needs the workspace's language. If the pane or the workspace is gone, the
        // message is dropped, but the result is still false.
        if (self && w)
            _error = errorText(std::current_exception(), w->arabic);
    }
    // Runs after success and failure alike; otherwise one failed request would leave the controls
    // disabled for good.
    if (self) {
        _busy = false;
        refresh();
    }
    co_return ok;
}

// Also serves as the retry after a load error and as the reload after a new sign-in. While another
// operation is running, perform() skips it.
QCoro::Task<void> EnterpriseIdentityPane::load() {
    QPointer<EnterpriseIdentityPane> self = this;
    Api* api = &_workspace->api;
    std::function<QCoro::Task<void>()> operation = [self, api]() -> QCoro::Task<void> {
        const Json answer = co_await api->request("GET", "/api/enterprise/identity");
        if (self)
            self->accept(answer);
    };
    co_await perform(std::move(operation));
}

// Replaces the whole stored answer and overwrites both inputs, so unsaved edits are lost. It takes
// the answers of the GET, PUT and revoke requests, which must therefore share one shape. It runs
// inside perform(), so _busy is still set and the controls are enabled only by perform()'s last
// refresh().
void EnterpriseIdentityPane::accept(const Json& settings) {
    _settings = settings;
    std::vector<QString> verified;
    // A missing list leaves nothing verified, and entries that are not strings are skipped.
    if (const Json* list = json::array(settings, "verifiedTenants"))
        for (const Json& t : *list)
            if (t.is_string())
                verified.push_back(QString::fromStdString(t.get<std::string>()));
    const QString tenant = QString::fromStdString(json::string(settings, "tenant").value_or(""));
    // A saved tenant wins. Without one, a single verified tenant is filled in as a suggestion,
    // while two or more leave the field empty so that the owner has to choose.
    _tenant->setText(!tenant.isEmpty() ? tenant : verified.size() == 1 ? verified[0] : QString());
    // Comparing with true makes an absent flag count as off.
    _enforced->setChecked(json::boolean(settings, "enforced") == true);
    _tenantError->hide();
    refresh();
}

// Tests _busy before perform() does, so that no confirmation is asked for a save that would then
// be refused.
QCoro::Task<void> EnterpriseIdentityPane::save() {
    if (!_workspace || _busy)
        co_return;
    const bool valid = validTenant(_tenant->text());
    _tenantError->setVisible(!valid);
    if (!valid)
        co_return;
    QPointer<EnterpriseIdentityPane> self = this;
    const bool ar = _workspace->arabic;
    // Read before the question is asked, so the value confirmed is the value sent.
    const bool enforce = _enforced->isChecked();
    // Asks only when the requirement is being switched on. Going from off to on asks; on to on,
    // with only the tenant changed, and on to off go straight to the request.
    if (enforce && !(_settings && json::boolean(*_settings, "enforced") == true)) {
        const bool ok = co_await confirmAction(
            this, zorv::tr(ar, "Members who don’t sign in through this Microsoft organization will lose access until they do.",
                     "سيفقد الأعضاء الذين لا يسجلون الدخول عبر مؤسسة Microsoft هذه الوصول حتى يفعلوا ذلك."),
            zorv::tr(ar, "Require it", "فرضه"), zorv::tr(ar, "Require company sign-in?", "فرض تسجيل الدخول عبر المؤسسة؟"), true);
        // The pane may have been destroyed while the question was open, so this check has to come
        // before any member is used again.
        if (!ok || !self)
            co_return;
    }
    Json body = Json::object();
    body["tenant"] = _tenant->text().trimmed().toStdString();
    body["enforced"] = enforce;
    Api* api = &_workspace->api;
    std::function<QCoro::Task<void>()> operation = [self, api, body]() -> QCoro::Task<void> {
        const Json answer = co_await api->request("PUT", "/api/enterprise/identity", body);
        if (self)
            self->accept(answer);
    };
    co_await perform(std::move(operation));
}

// Confirms, replaces the key, shows it, then reloads the settings. Everything after the
// confirmation is one perform() operation, so _busy stays set while the key dialog is open and no
// second replacement can start from this pane.
QCoro::Task<void> EnterpriseIdentityPane::credential() {
    if (!_workspace || _busy)
        co_return;
    QPointer<EnterpriseIdentityPane> self = this;
    QPointer<Workspace> w = _workspace;
    const bool ar = w->arabic;
    const bool ok = co_await confirmAction(
        this, zorv::tr(ar, "A new key lets your directory add and stop members for 90 days. It replaces any earlier key. The owner’s access stays protected.",
                 "يتيح المفتاح الجديد لدليلك إضافة الأعضاء وإيقافهم لمدة 90 يومًا. يحل محل أي مفتاح سابق. يبقى وصول المالك محميًا."),
        zorv::tr(ar, "Create key", "إنشاء المفتاح"),
        zorv::tr(ar, "Connect your company directory?", "ربط دليل مؤسستك؟"));
    if (!ok || !self || !w)
        co_return;
    Api* api = &w->api;
    // Where the key is shown when the pane has gone meanwhile: the window's root.
    QPointer<QWidget> root = window();
    // Fetched now because endpoint() needs the pane, while the dialog may have to open after the
    // pane is gone.
    const QString scim = endpoint();
    std::function<QCoro::Task<void>()> operation = [self, w, api, root, scim, ar]() -> QCoro::Task<void> {
        const Json answer = co_await api->request("POST", "/api/enterprise/provisioning/rotate", Json::object());
        const QString key = QString::fromStdString(json::string(answer, "token").value_or(""));
        // The server has replaced the key: show the new one even when the pane went away.
        QWidget* over = self ? static_cast<QWidget*>(self) : root.data();
        // Comes before the reload, so a failing reload cannot keep the new key from being shown.
        co_await showDirectoryKey(over, ar, scim, key);
        if (!self)
            co_return;
        // Only the token is taken from the first answer, so the connection state is fetched again
        // to update the pill and the "Disconnect" button.
        const Json settings = co_await api->request("GET", "/api/enterprise/identity");
        if (self)
            self->accept(settings);
    };
    co_await perform(std::move(operation));
}

// Within this class the name hides QObject::disconnect(), so a call to Qt's function must be
// qualified. The answer to the revoke request goes directly to accept(), without a reload.
QCoro::Task<void> EnterpriseIdentityPane::disconnect() {
    if (!_workspace || _busy)
        co_return;
    QPointer<EnterpriseIdentityPane> self = this;
    const bool ar = _workspace->arabic;
    const bool ok = co_await confirmAction(
        this, zorv::tr(ar, "Your directory will stop adding and removing members. Current members stay as they are.",
                 "سيتوقف دليلك عن إضافة الأعضاء وإزالتهم. يبقى الأعضاء الحاليون كما هم."),
        zorv::tr(ar, "Disconnect", "قطع الاتصال"), zorv::tr(ar, "Disconnect your directory?", "قطع اتصال دليلك؟"), true);
    if (!ok || !self)
        co_return;
    Api* api = &_workspace->api;
    std::function<QCoro::Task<void>()> operation = [self, api]() -> QCoro::Task<void> {
        const Json answer = co_await api->request("POST", "/api/enterprise/provisioning/revoke", Json::object());
        if (self)
            self->accept(answer);
    };
    co_await perform(std::move(operation));
}

// The sign-in dialog runs outside perform(), so _busy stays clear while it is open. The settings
// are reloaded however the dialog ended.
QCoro::Task<void> EnterpriseIdentityPane::signInAgain() {
    if (!_workspace)
        co_return;
    QPointer<EnterpriseIdentityPane> self = this;
    co_await openAuthDialog(this, *_workspace, false);
    if (self)
        co_await load();
}

// Sets every state-dependent property from the current members, so it can be called at any time
// and must be called after _settings, _error or _busy changes.
void EnterpriseIdentityPane::refresh() {
    if (!_workspace)
        return;
    const bool ar = _workspace->arabic;
    const bool loaded = _settings.has_value();
    // With no settings yet, either the loading state or the load error shows. Once settings exist
    // the form stays, and later errors appear in _notice above the inputs instead.
    _loading->setVisible(!loaded && !_error);
    _loadError->setVisible(!loaded && _error);
    if (_error)
        _loadError->setMessage(*_error);
    _form->setVisible(loaded);
    if (!loaded)
        return;
    const bool owner = ownerOf(*_workspace);
    _recent->setVisible(owner);
    _signInAgain->setEnabled(!_busy);
    _notice->setMessage(_error.value_or(QString()));
    _notice->setVisible(_error.has_value());
    // Members who are not the owner can read these inputs but not edit them, whereas the buttons
    // that change something are hidden from them.
    _tenant->setEnabled(owner && !_busy);
    _enforced->setEnabled(owner && !_busy);
    _save->setVisible(owner);
    _save->setEnabled(!_busy);
    _save->setText(_busy ? zorv::tr(ar, "Saving…", "جارٍ الحفظ…")
                         : zorv::tr(ar, "Save company sign-in", "حفظ تسجيل الدخول عبر المؤسسة"));
    const bool connected = json::boolean(*_settings, "provisioningEnabled") == true;
    _pill->setLabel(connected ? zorv::tr(ar, "Connected", "متصل") : zorv::tr(ar, "Not connected", "غير متصل"));
    _pill->setTone(connected ? ZorvTone::success : ZorvTone::neutral);
    _scim->setVisible(connected);
    _scimText->setText(endpoint());
    // Looks at the stored settings, not the field. A tenant that is only typed or suggested does
    // not enable key creation until it has been saved.
    const bool tenantSaved = !json::string(*_settings, "tenant").value_or("").empty();
    _newKey->setVisible(owner);
    _newKey->setEnabled(!_busy && tenantSaved);
    _disconnect->setVisible(owner && connected);
    _disconnect->setEnabled(!_busy);
}

}  // namespace zorv
