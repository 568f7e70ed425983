/*
 * Lets a team's owner set up SAML sign-in and give roles to directory groups; for others the
 * controls are hidden or disabled. Each pane starts load() from its constructor and draws itself
 * from its fields in refresh(), which runs again after they change. Writes go through
 * withRecentSignIn() while _busy or saving locks the controls. The coroutines hold QPointers
 * across a co_await, because a pane, dialog or workspace may be gone when they resume. SamlDialog
 * hands the server's answer back to SamlPane as JSON text.
 */
#include "app/company_sign_in_view.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/api.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/pages/common.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/team_settings_view.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

using Json = nlohmann::ordered_json;

namespace {

bool isTrue(const Json& row, const char* key) {
    return json::boolean(row, key) == true;
}

// Without a user in the workspace nobody counts as owner, so the controls for changes stay hidden
// or disabled.
bool ownerOf(const Workspace& w) {
    return w.user && panes::text(*w.user, "role") == "owner";
}

// Gives ids one text form whether they come as strings or numbers: "42" and 42 both become 42,
// while a missing key or null becomes empty. The replace handler substitutes invalid UTF-8 in the
// dump, which would otherwise throw.
QString textForm(const Json& row, const char* key) {
    const Json* f = json::field(row, key);
    if (!f || f->is_null())
        return {};
    if (f->is_string())
        return QString::fromStdString(f->get<std::string>());
    return QString::fromStdString(f->dump(-1, ' ', false, Json::error_handler_t::replace));
}

QLabel* fieldError(const QString& text) {
    auto* label = plainLabel(text);
    setLabelTone(label, ZorvTone::danger);
    label->hide();
    return label;
}

// The box stays left-to-right in the Arabic interface too, since it holds PEM text. Tab moves the
// focus instead of entering a tab character. With a line spacing of 20, 3 to 6 lines give a height
// between 76 and 136.
QPlainTextEdit* ltrBox(int minLines, int maxLines, const QString& name) {
    auto* box = new QPlainTextEdit;
    box->setLayoutDirection(Qt::LeftToRight);
    box->setAccessibleName(name);
    box->setTabChangesFocus(true);
    const int line = box->fontMetrics().lineSpacing();
    box->setMinimumHeight(line * minLines + 16);
    box->setMaximumHeight(line * maxLines + 16);
    return box;
}

// The SAML form; closes with the server's new settings, or without a result.
class SamlDialog : public QWidget {
public:
    // Fills the form from the settings, except for the two certificates, which have to be pasted
    // for each save. The handlers are connected after the boxes get their first values, so filling
    // the form does not trigger them.
    SamlDialog(Workspace& w, const Json& settings) : _w(&w), _given(settings) {
        const bool ar = w.arabic;
        setObjectName(QStringLiteral("samlDialog"));
        QVBoxLayout* layout = nullptr;
        panes::dialogCard(this, layout, zorv::tr(ar, "SAML sign-in", "تسجيل الدخول عبر SAML"));
        setMaximumWidth(560);
        auto add = [&](const QString& caption, QWidget* field, QLabel*& error) {
            layout->addWidget(plainLabel(caption));
            layout->addWidget(field);
            error = fieldError(zorv::tr(ar, "Fill this in.", "املأ هذا الحقل."));
            layout->addWidget(error);
        };
        const QString entityCaption = zorv::tr(ar, "Provider ID (entity ID)", "معرّف المزوّد (Entity ID)");
        entity = new QLineEdit(textForm(settings, "idpEntityId"));
        entity->setLayoutDirection(Qt::LeftToRight);
        entity->setAccessibleName(entityCaption);
        add(entityCaption, entity, _entityError);
        const QString urlCaption = zorv::tr(ar, "Provider sign-in address", "عنوان تسجيل الدخول لدى المزوّد");
        url = new QLineEdit(textForm(settings, "ssoUrl"));
        url->setLayoutDirection(Qt::LeftToRight);
        url->setInputMethodHints(Qt::ImhUrlCharactersOnly);
        url->setAccessibleName(urlCaption);
        add(urlCaption, url, _urlError);
        const QString certCaption = zorv::tr(ar, "Provider certificate", "شهادة المزوّد");
        certificate = ltrBox(3, 6, certCaption);
        add(certCaption, certificate, _certError);
        auto* hint = panes::smallText(zorv::tr(ar,
            "Paste it in PEM form, starting with BEGIN CERTIFICATE. Saving again means pasting it again.",
            "الصقها بصيغة PEM بدءًا من BEGIN CERTIFICATE. الحفظ مرة أخرى يعني لصقها من جديد."));
        hint->setWordWrap(true);
        layout->addWidget(hint);
        const QString nextCaption = zorv::tr(ar, "Next certificate, when your provider is changing it (optional)",
                                       "الشهادة التالية، عندما يغيّرها المزوّد (اختياري)");
        layout->addWidget(plainLabel(nextCaption));
        next = ltrBox(2, 4, nextCaption);
        layout->addWidget(next);
        enabled = new QCheckBox(zorv::tr(ar, "Let members sign in this way", "السماح للأعضاء بتسجيل الدخول بهذه الطريقة"));
        enabled->setChecked(isTrue(settings, "enabled"));
        layout->addWidget(enabled);
        enforced = new QCheckBox(zorv::tr(ar, "Make it the only way for members", "جعلها الطريقة الوحيدة للأعضاء"));
        enforced->setChecked(isTrue(settings, "enforced"));
        layout->addWidget(enforced);
        layout->addWidget(panes::smallText(zorv::tr(ar, "Their passwords stop working. The owner is not affected.",
                                              "تتوقف كلمات مرورهم عن العمل. لا يتأثر المالك.")));
        error = new InlineNotice({}, true);
        error->hide();
        layout->addWidget(error);
        // The confirm label stays empty here because refresh() sets it, switching between the idle
        // and the saving text.
        const DialogButtons buttons = addDialogButtons(layout, zorv::tr(ar, "Cancel", "إلغاء"), {});
        cancel = buttons.cancel;
        saveButton = buttons.confirm;
        // SAML cannot be the only way in while it is off, so clearing this box clears enforced as
        // well; refresh() then locks that box.
        connect(enabled, &QCheckBox::toggled, this, [this](bool on) {
            if (!on)
                enforced->setChecked(false);
            refresh();
        });
        connect(cancel, &QPushButton::clicked, this, [this] {
            if (route)
                route->close();
        });
        connect(saveButton, &QPushButton::clicked, this, [this] { async::spawn(save(), "saml save"); });
        refresh();
    }

    // Set by SamlPane::edit() once the dialog is open. It is null before that and after the route
    // is gone, so test it before use.
    QPointer<DialogRoute> route;
    // Run when the save finishes after the dialog was closed without a result.
    std::function<void()> closedMidSave;
    // Blocks a second save and locks the form while a request runs. It is reset only after a
    // failure, as a success closes the dialog.
    bool saving = false;
    QLineEdit *entity, *url;
    QPlainTextEdit *certificate, *next;
    QCheckBox *enabled, *enforced;
    InlineNotice* error;
    QPushButton *cancel, *saveButton;

protected:
    // Cancel is locked during a save but this key is not; save() then finds the route closed and
    // runs closedMidSave.
    void keyPressEvent(QKeyEvent* event) override {
        // Back or escape closes without a result, also during a save.
        if (event->key() == Qt::Key_Escape) {
            event->accept();
            if (route)
                route->close();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    // Derives the enabled states from saving and the enabled box, so it must run after either of
    // them changes.
    void refresh() {
        const bool ar = _w && _w->arabic;
        for (QWidget* f : {static_cast<QWidget*>(entity), static_cast<QWidget*>(url),
                           static_cast<QWidget*>(certificate), static_cast<QWidget*>(next),
                           static_cast<QWidget*>(enabled), static_cast<QWidget*>(cancel),
                           static_cast<QWidget*>(saveButton)})
            f->setEnabled(!saving);
        enforced->setEnabled(!saving && enabled->isChecked());
        saveButton->setText(saving ? zorv::tr(ar, "Saving…", "جارٍ الحفظ…") : zorv::tr(ar, "Save", "حفظ"));
    }

    QCoro::Task<void> save() {
        if (saving || !_w)
            co_return;
        const bool ar = _w->arabic;
        const QString e = entity->text().trimmed(), u = url->text().trimmed(),
                      c = certificate->toPlainText().trimmed();
        // The three checks run before the return, so the user sees every empty field at once.
        _entityError->setVisible(e.isEmpty());
        _urlError->setVisible(u.isEmpty());
        _certError->setVisible(c.isEmpty());
        if (e.isEmpty() || u.isEmpty() || c.isEmpty())
            co_return;
        QPointer<SamlDialog> self = this;
        // Asks only when enforcement goes from off to on, compared with the settings the dialog
        // opened with; saving again with it already on needs no question.
        if (enforced->isChecked() && !isTrue(_given, "enforced")) {
            const bool ok = co_await confirmAction(
                this,
                zorv::tr(ar, "Test it first with one member. If it is wrong, members cannot sign in until you turn this off.",
                   "جرّبها أولًا مع عضو واحد. إن كانت خاطئة فلن يتمكن الأعضاء من تسجيل الدخول حتى توقفها."),
                zorv::tr(ar, "Require it", "فرضها"),
                zorv::tr(ar, "Make SAML the only way in?", "جعل SAML الطريقة الوحيدة للدخول؟"), true);
            // self is tested before route, because route is a member and cannot be read once the
            // dialog is gone.
            if (!ok || !self || !route || route->isClosed())
                co_return;
        }
        saving = true;
        error->hide();
        refresh();
        const Json body = samlBody(e, u, c, next->toPlainText(), enabled->isChecked(),
                                   enforced->isChecked());
        Api* api = &_w->api;
        QPointer<Workspace> w = _w;
        // Kept in locals: once the dialog has closed its members are gone.
        QPointer<DialogRoute> shown = route;
        std::function<void()> late = closedMidSave;
        // Copies the request body and holds nothing of the dialog, so the call does not depend on
        // the dialog staying open. withRecentSignIn() receives a function, not a request already
        // under way.
        std::function<QCoro::Task<Json>()> put = [api, body] {
            return api->request("PUT", "/api/enterprise/saml", body);
        };
        std::optional<QString> failure;
        std::optional<Json> answer;
        try {
            answer = co_await withRecentSignIn<Json>(
                this, *w, put, TextPair{"Saving the SAML settings", "حفظ إعدادات SAML"});
        } catch (...) {
            // The error becomes text here because std::current_exception() yields it only while
            // the handler runs. If the workspace is gone there is no language to pick, so the text
            // is empty.
            failure = w ? errorText(std::current_exception(), w->arabic) : QString();
        }
        // Checked after success and failure alike, before a member is touched again.
        if (!self || !shown || shown->isClosed()) {
            // Closed mid-save: the server may have taken it; the pane loads what it holds.
            if (late)
                late();
            co_return;
        }
        if (answer) {
            // The route carries a QVariant, so the settings travel as JSON text; a valid value is
            // how edit() tells a save from a plain close.
            shown->close(QVariant(QString::fromStdString(answer->dump())));
            co_return;
        }
        error->setMessage(failure.value_or(QString()));
        error->show();
        saving = false;
        refresh();
    }

    QPointer<Workspace> _w;
    Json _given;
    QLabel *_entityError, *_urlError, *_certError;
};

}  // namespace

// The certificates array holds one or two entries with the current one first: a blank next gives
// [current], otherwise it is [current, next]. The first entry is added without a check here;
// save() has already refused an empty one.
Json samlBody(const QString& entity, const QString& url, const QString& certificate,
              const QString& next, bool enabled, bool enforced) {
    Json body = Json::object();
    body["idpEntityId"] = entity.trimmed().toStdString();
    body["ssoUrl"] = url.trimmed().toStdString();
    Json certificates = Json::array();
    certificates.push_back(certificate.trimmed().toStdString());
    if (!next.trimmed().isEmpty())
        certificates.push_back(next.trimmed().toStdString());
    body["certificates"] = std::move(certificates);
    body["enabled"] = enabled;
    body["enforced"] = enforced;
    return body;
}

// ---- SamlPane ----

SamlPane::SamlPane(Workspace& workspace, QWidget* parent) : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("samlPane"));
    const bool ar = workspace.arabic;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* head = new QHBoxLayout;
    head->addWidget(panes::heading(zorv::tr(ar, "SAML sign-in", "تسجيل الدخول عبر SAML")));
    _pill = new StatusPill;
    _pill->hide();
    head->addWidget(_pill);
    head->addStretch(1);
    layout->addLayout(head);
    auto* about = plainLabel(zorv::tr(ar,
        "For companies whose sign-in is not Microsoft. People must already be members of this team, and the owner always keeps their own way in.",
        "للمؤسسات التي لا تستخدم تسجيل دخول Microsoft. يجب أن يكون الأشخاص أعضاء في هذا الفريق مسبقًا، ويحتفظ المالك دائمًا بطريقته الخاصة في الدخول."));
    about->setWordWrap(true);
    layout->addWidget(about);
    _notice = new InlineNotice({}, true);
    _notice->hide();
    layout->addWidget(_notice);
    _addresses = new QWidget;
    _addressBox = new QVBoxLayout(_addresses);
    _addressBox->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_addresses);
    auto* buttons = new QHBoxLayout;
    _edit = new QPushButton;
    _edit->setProperty("zorvButton", QStringLiteral("outlined"));
    _remove = new QPushButton(zorv::tr(ar, "Remove SAML", "إزالة SAML"));
    _remove->setProperty("zorvButton", QStringLiteral("text"));
    buttons->addWidget(_edit);
    buttons->addWidget(_remove);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(_edit, &QPushButton::clicked, this, [this] { async::spawn(edit(), "saml"); });
    connect(_remove, &QPushButton::clicked, this, [this] { async::spawn(remove(), "saml remove"); });
    // Runs before anything is loaded, so that the pill, addresses and buttons start hidden; load()
    // refreshes again once the answer or an error is in.
    refresh();
    async::spawn(load(), "saml load");
}

// A failed load keeps whatever settings were there and shows the error beside them.
QCoro::Task<void> SamlPane::load() {
    if (!_workspace)
        co_return;
    QPointer<SamlPane> self = this;
    QPointer<Workspace> w = _workspace;
    try {
        const Json answer = co_await w->api.request("GET", "/api/enterprise/saml");
        if (!self)
            co_return;
        _settings = answer;
    } catch (...) {
        if (!self || !w)
            co_return;
        _error = errorText(std::current_exception(), w->arabic);
    }
    refresh();
}

QCoro::Task<void> SamlPane::edit() {
    if (!_workspace || !_settings)
        co_return;
    QPointer<SamlPane> self = this;
    auto* dialog = new SamlDialog(*_workspace, *_settings);
    if (_workspace->arabic)
        dialog->setLayoutDirection(Qt::RightToLeft);
    DialogRoute* route = DialogRoute::open(this, dialog, false);
    // The dialog cannot close itself until it knows its route, so this and closedMidSave are set
    // before the co_await below lets events in.
    dialog->route = route;
    dialog->entity->setFocus(Qt::OtherFocusReason);
    // Captures the QPointer, since a save may finish after this pane is gone. It reloads because
    // the closed dialog can no longer return a result.
    dialog->closedMidSave = [self] {
        if (self)
            async::spawn(self->load(), "saml load");
    };
    const QVariant result = co_await route->closed();
    if (!self)
        co_return;
    // An invalid variant means a close without a result, and the settings stay as they were.
    // Otherwise the server's answer replaces them without another GET; text that does not parse is
    // ignored.
    if (result.isValid()) {
        if (auto parsed = json::tryParse(result.toString().toStdString()))
            _settings = *parsed;
        refresh();
    }
}

QCoro::Task<void> SamlPane::remove() {
    if (!_workspace || _busy)
        co_return;
    QPointer<SamlPane> self = this;
    QPointer<Workspace> w = _workspace;
    const bool ar = w->arabic;
    const bool ok = co_await confirmAction(
        this, zorv::tr(ar, "Members who sign in this way will need their password, or to reset it.",
                 "سيحتاج الأعضاء الذين يسجلون الدخول بهذه الطريقة إلى كلمة مرورهم أو إلى إعادة تعيينها."),
        zorv::tr(ar, "Remove SAML", "إزالة SAML"), zorv::tr(ar, "Remove SAML sign-in?", "إزالة تسجيل الدخول عبر SAML؟"),
        true);
    if (!ok || !self || !w)
        co_return;
    _busy = true;
    _error.reset();
    refresh();
    Api* api = &w->api;
    std::function<QCoro::Task<Json>()> del = [api] { return api->request("DELETE", "/api/enterprise/saml"); };
    try {
        const Json answer = co_await withRecentSignIn<Json>(
            this, *w, del, TextPair{"Removing SAML sign-in", "إزالة تسجيل الدخول عبر SAML"});
        // The answer to DELETE is taken as the new settings, so no reload follows.
        if (self)
            _settings = answer;
    } catch (...) {
        if (self && w)
            _error = errorText(std::current_exception(), w->arabic);
    }
    if (!self)
        co_return;
    _busy = false;
    refresh();
}

void SamlPane::refresh() {
    if (!_workspace)
        return;
    const bool ar = _workspace->arabic;
    const bool loaded = _settings.has_value();
    const bool configured = loaded && isTrue(*_settings, "configured");
    _pill->setVisible(loaded);
    if (loaded) {
        const bool enabled = isTrue(*_settings, "enabled");
        // The first match wins: settings that are both enforced and enabled read Required, not On.
        // The tone depends on enabled alone.
        _pill->setLabel(!configured ? zorv::tr(ar, "Not set up", "غير معدّ")
                        : isTrue(*_settings, "enforced") ? zorv::tr(ar, "Required", "إلزامي")
                        : enabled ? zorv::tr(ar, "On", "مفعّل")
                                  : zorv::tr(ar, "Off", "غير مفعّل"));
        _pill->setTone(enabled ? ZorvTone::success : ZorvTone::neutral);
    }
    _notice->setMessage(_error.value_or(QString()));
    _notice->setVisible(_error.has_value());
    // The whole settings text serves as the key, so the address rows are rebuilt only when the
    // settings change, and a refresh for _busy or _error leaves them in place. Without SAML the
    // key is empty; after a removal it differs from the stored one and the rows are cleared.
    std::string key = configured ? _settings->dump(-1, ' ', false, Json::error_handler_t::replace) : "";
    if (key != _addressKey) {
        _addressKey = key;
        panes::clearLayout(_addressBox);
        if (configured) {
            const std::pair<QString, const char*> rows[] = {
                {zorv::tr(ar, "Sign-in link for your team", "رابط تسجيل الدخول لفريقك"), "startUrl"},
                {zorv::tr(ar, "Metadata address, for your provider", "عنوان البيانات الوصفية، للمزوّد"), "metadataUrl"},
                {zorv::tr(ar, "Reply address (ACS), for your provider", "عنوان الرد (ACS)، للمزوّد"), "acsUrl"}};
            for (const auto& [caption, field] : rows) {
                auto* head = plainLabel(caption);
                setTextStyle(head, ZorvDesign::current().text.labelMedium);
                _addressBox->addWidget(head);
                _addressBox->addWidget(new CopyableText(textForm(*_settings, field),
                                                        ZorvDesign::current().text.bodySmall,
                                                        Qt::AlignLeading, Qt::LeftToRight, caption));
            }
        }
    }
    _addresses->setVisible(configured);
    // Both buttons wait for loaded settings: edit() returns early without them, and Remove is
    // offered only once SAML is configured.
    const bool owner = ownerOf(*_workspace) && loaded;
    _edit->setVisible(owner);
    _edit->setText(configured ? zorv::tr(ar, "Change SAML settings", "تغيير إعدادات SAML")
                              : zorv::tr(ar, "Set up SAML", "إعداد SAML"));
    _remove->setVisible(owner && configured);
    _edit->setEnabled(!_busy);
    _remove->setEnabled(!_busy);
}

// ---- DirectoryGroupsPane ----

std::string mappingOf(const Json& group) {
    // The result doubles as the item value in the choosers: custom role 7 gives "custom:7", role
    // viewer gives "role:viewer", neither gives an empty string. A custom role wins when both are
    // set. setMapping() takes the same form apart.
    const QString custom = textForm(group, "custom_role_id");
    const QString role = textForm(group, "role");
    if (!custom.isEmpty())
        return "custom:" + custom.toStdString();
    if (!role.isEmpty())
        return "role:" + role.toStdString();
    return {};
}

DirectoryGroupsPane::DirectoryGroupsPane(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("directoryGroupsPane"));
    const bool ar = workspace.arabic;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _loadError = new InlineNotice({}, true);
    _loadError->hide();
    layout->addWidget(_loadError);
    _content = new QWidget;
    auto* column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(panes::heading(zorv::tr(ar, "Roles from directory groups", "الأدوار من مجموعات الدليل")));
    auto* about = plainLabel(zorv::tr(ar,
        "Give everyone in a directory group the same role. The highest role wins. The owner is never changed.",
        "امنح كل من في مجموعة الدليل الدور نفسه. يغلب الدور الأعلى. لا يتغيّر المالك أبدًا."));
    about->setWordWrap(true);
    column->addWidget(about);
    _notice = new InlineNotice({}, true);
    _notice->hide();
    column->addWidget(_notice);
    const QString defaultCaption = zorv::tr(ar, "Role for someone the directory adds", "دور من يضيفه الدليل");
    column->addWidget(plainLabel(defaultCaption));
    _default = panes::choice(defaultCaption);
    column->addWidget(_default);
    _groupBox = new QVBoxLayout;
    column->addLayout(_groupBox);
    _noGroups = plainLabel(zorv::tr(ar, "Groups appear here once your directory sends them.",
                              "تظهر المجموعات هنا بعد أن يرسلها دليلك."));
    _noGroups->setWordWrap(true);
    column->addWidget(_noGroups);
    _content->hide();
    layout->addWidget(_content);
    // activated comes from a user's choice only, not from setCurrentIndex(), so filling the box in
    // refresh() cannot start a write.
    connect(_default, &QComboBox::activated, this, [this](int index) {
        const std::string role = _default->itemData(index).toString().toStdString();
        async::spawn(setDefaultRole(role), "default role");
    });
    refresh();
    async::spawn(load(), "group mappings");
}

QCoro::Task<void> DirectoryGroupsPane::load() {
    if (!_workspace)
        co_return;
    QPointer<DirectoryGroupsPane> self = this;
    QPointer<Workspace> w = _workspace;
    try {
        // Both requests are created before either is awaited, and the results are taken by
        // position: groups first, roles second. The fields are assigned only after both have
        // answered, so a failed request leaves the earlier lists in place.
        std::vector<QCoro::Task<Json>> both;
        both.push_back(w->api.request("GET", "/api/enterprise/group-mappings"));
        both.push_back(w->api.request("GET", "/api/enterprise/roles"));
        const std::vector<Json> answers = co_await async::whenAll(std::move(both));
        if (!self)
            co_return;
        _groups = Api::rows(answers[0], "groups");
        _defaultRole = json::string(answers[0], "defaultRole").value_or("technician");
        _roles = Api::rows(answers[1], "roles");
    } catch (...) {
        if (!self || !w)
            co_return;
        _error = errorText(std::current_exception(), w->arabic);
    }
    refresh();
}

// The one path for this pane's writes: it locks, sends, reloads and unlocks. The parameters are
// taken by value because references held by a coroutine could dangle after its first suspension. A
// call made while _busy is dropped, not queued.
QCoro::Task<void> DirectoryGroupsPane::change(std::string method, std::string path,
                                              std::optional<Json> body) {
    if (!_workspace || _busy)
        co_return;
    QPointer<DirectoryGroupsPane> self = this;
    QPointer<Workspace> w = _workspace;
    _busy = true;
    _error.reset();
    refresh();
    Api* api = &w->api;
    std::function<QCoro::Task<Json>()> write = [api, method, path, body] {
        return api->request(method, path, body);
    };
    try {
        co_await withRecentSignIn<Json>(
            this, *w, write, TextPair{"Changing the directory groups", "تغيير مجموعات الدليل"});
        // _busy is still true here, so the refresh() inside load() draws the choosers locked.
        // load() catches its own errors and leaves them in _error, which the last refresh() shows.
        if (self)
            co_await load();
    } catch (...) {
        if (self && w)
            _error = errorText(std::current_exception(), w->arabic);
    }
    if (!self)
        co_return;
    _busy = false;
    refresh();
}

QCoro::Task<void> DirectoryGroupsPane::setMapping(Json group, std::string value) {
    // The directory supplies the id: it stays one path segment.
    const std::string path =
        "/api/enterprise/group-mappings/" + Api::pathSegment(textForm(group, "id").toStdString());
    // The empty value belongs to the item for no role: the mapping is deleted rather than set to
    // nothing.
    if (value.empty()) {
        co_await change("DELETE", path, std::nullopt);
        co_return;
    }
    Json body = Json::object();
    // Cuts off the prefix that mappingOf() and the choosers add: custom:12 sends customRole 12,
    // role:viewer sends role viewer. The offsets 7 and 5 are the lengths of "custom:" and "role:".
    if (value.rfind("custom:", 0) == 0)
        body["customRole"] = value.substr(7);
    else
        body["role"] = value.substr(5);
    co_await change("PUT", path, body);
}

QCoro::Task<void> DirectoryGroupsPane::setDefaultRole(std::string role) {
    Json body = Json::object();
    // load() reads this value back as defaultRole, but it is written under this name and to
    // another path than the group mappings.
    body["scimDefaultRole"] = role;
    co_await change("PUT", "/api/enterprise/directory-settings", body);
}

void DirectoryGroupsPane::refresh() {
    if (!_workspace)
        return;
    const bool ar = _workspace->arabic;
    const bool loaded = _groups.has_value();
    // The error has two places: before the first successful load the content is hidden and the
    // message stands alone; afterwards it appears inside the content, and the lists stay visible.
    _loadError->setMessage(_error.value_or(QString()));
    _loadError->setVisible(!loaded && _error);
    _content->setVisible(loaded);
    if (!loaded)
        return;
    _notice->setMessage(_error.value_or(QString()));
    _notice->setVisible(_error.has_value());
    const bool enabled = ownerOf(*_workspace) && !_busy;
    // Joins the values the choosers are built from, so they are rebuilt only when one of them
    // changes; a refresh that just locks them keeps the same boxes. In English, with default
    // viewer and group 3 mapped to role viewer, named Ops, with 5 members, it starts
    // 0viewer3=role:viewerOps5;
    std::string key = std::to_string(ar) + _defaultRole;
    for (const Json& g : *_groups)
        key += textForm(g, "id").toStdString() + "=" + mappingOf(g) + textForm(g, "name").toStdString() +
               std::to_string(panes::whole(g, "members", 0)) + ";";
    for (const Json& r : _roles)
        key += textForm(r, "id").toStdString() + "=" + textForm(r, "name").toStdString() + ";";
    if (key != _choosersKey) {
        _choosersKey = key;
        {
            QSignalBlocker block(_default);
            _default->clear();
            _default->addItem(roleLabel("technician", ar), QStringLiteral("technician"));
            _default->addItem(roleLabel("viewer", ar), QStringLiteral("viewer"));
            int at = _default->findData(QString::fromStdString(_defaultRole));
            // A default role outside the two offered gets an item of its own; otherwise
            // setCurrentIndex(-1) would leave the box without a selection.
            if (at < 0) {
                _default->addItem(roleLabel(_defaultRole, ar), QString::fromStdString(_defaultRole));
                at = _default->count() - 1;
            }
            _default->setCurrentIndex(at);
        }
        panes::clearLayout(_groupBox);
        _choosers.clear();
        QPointer<DirectoryGroupsPane> self = this;
        for (const Json& g : *_groups) {
            const QString caption = zorv::tr(ar, "%1 (%2 in this group)", "%1 (%2 في هذه المجموعة)")
                                        .arg(textForm(g, "name"))
                                        .arg(panes::whole(g, "members", 0));
            _groupBox->addWidget(plainLabel(caption));
            QComboBox* box = panes::choice(caption);
            // Holds the empty value, which mappingOf() gives for a group without a role and
            // setMapping() turns into a DELETE.
            box->addItem(zorv::tr(ar, "No role from this group", "لا دور من هذه المجموعة"), QString());
            for (const char* r : {"admin", "technician", "viewer"})
                box->addItem(roleLabel(r, ar), QStringLiteral("role:") + QLatin1String(r));
            for (const Json& role : _roles)
                box->addItem(textForm(role, "name"), QStringLiteral("custom:") + textForm(role, "id"));
            const QString current = QString::fromStdString(mappingOf(g));
            int at = box->findData(current);
            // Happens when, say, custom role 9 is mapped but missing from _roles: the box then
            // shows custom:9 instead of a choice that is not in force.
            if (at < 0) {
                box->addItem(current, current);
                at = box->count() - 1;
            }
            box->setCurrentIndex(at);
            // The handler keeps its own copy of g, since load() replaces _groups while the box may
            // still exist.
            connect(box, &QComboBox::activated, this, [self, box, g](int index) {
                if (self)
                    async::spawn(self->setMapping(g, box->itemData(index).toString().toStdString()),
                                 "group mapping");
            });
            _groupBox->addWidget(box);
            _choosers.push_back(box);
        }
    }
    // Set on every pass over loaded groups, because _busy and the owner check are not part of the
    // key.
    _default->setEnabled(enabled);
    for (QComboBox* box : _choosers)
        box->setEnabled(enabled);
    _noGroups->setVisible(_groups->empty());
}

}  // namespace zorv
