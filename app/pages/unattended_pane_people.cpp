// The lower half of the anytime-access pane: the people who may connect to this device (grants
// added and removed), and the one-time code for the before-sign-in service's installer.
#include "app/pages/unattended_pane.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <stdexcept>

#include "app/api.h"
#include "app/async.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/pages/unattended_pane_agent.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/unattended.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// Shows who holds a grant for this device, adds and removes grants, and obtains a one-time code
// for the service installer. buildPeople must run before refreshPeople, which fills the widgets it
// made and rebuilds the rows from deviceGrants. addPerson and removePerson ask first, then send
// their request inside run and call reload instead of editing the rows in place. The coroutines
// hold a QPointer to the pane and test it, then shown(), after an await before they touch the pane
// again.
constexpr int kGrantDays = 30;

QString text(const Json& row, const char* key) {
    // A key for which json::string finds no value gives an empty QString, which personName treats
    // the same as an empty name.
    return QString::fromStdString(json::string(row, key).value_or(""));
}

}  // namespace

// Returns copies, so a row can keep its grant after _access->grants has been replaced. Without
// _access the list is empty, and refreshPeople then shows "Nobody yet."
std::vector<UnattendedPane::Json> UnattendedPane::deviceGrants() const {
    std::vector<Json> out;
    if (!_access)
        return out;
    const std::string device = deviceId();
    // A grant for which json::string finds no "device" never matches, because an empty optional is
    // not equal to a string.
    for (const Json& grant : _access->grants)
        if (json::string(grant, "device") == device)
            out.push_back(grant);
    return out;
}

// Looks the grant's user_id up among the members. A grant whose user is not in that list, or whose
// member has an empty name, still gets a label, so its row can be shown and removed.
QString UnattendedPane::personName(const Json& grant) const {
    const auto user = json::string(grant, "user_id");
    if (_access && user)
        for (const Json& member : _access->members)
            if (json::string(member, "id") == *user) {
                const QString name = text(member, "name");
                if (!name.isEmpty())
                    return name;
            }
    return zorv::tr(ar(), "Team member", "عضو في الفريق");
}

QString UnattendedPane::grantLine(const Json& grant) const {
    const bool a = ar();
    // Only the number 1 means control; true or "1" do not.
    const bool control = grant.contains("control") && grant["control"].is_number_integer() &&
                         grant["control"].get<std::int64_t>() == 1;
    QString line = control ? zorv::tr(a, "Can control", "يمكنه التحكم")
                           : zorv::tr(a, "Can view", "يمكنه المشاهدة");
    line += QStringLiteral(" · ");
    // A missing, zero or negative expiry keeps the dash, so the line ends in "until —" rather than
    // a date near 1970.
    const auto expires = json::integer(grant, "expires");
    QString until = QStringLiteral("—");
    if (expires && *expires > 0) {
        const QString label = dateLabel(Json(*expires), a);
        // Keeps only what stands before the first separator: a label such as "3 Mar 2027 · 14:00"
        // becomes "3 Mar 2027". A label without the separator is kept whole.
        until = label.section(QStringLiteral(" · "), 0, 0);
    }
    return line + zorv::tr(a, "until %1", "حتى %1").arg(until);
}

// Creates the widgets without their visible text. refreshPeople sets it on each call, so the
// wording follows the current language.
void UnattendedPane::buildPeople(QVBoxLayout* column) {
    auto* head = new QHBoxLayout;
    _peopleTitle = panes::heading({});
    _addPerson = new QPushButton;
    _addPerson->setObjectName(QStringLiteral("addPerson"));
    _addPerson->setProperty("zorvButton", QStringLiteral("outlined"));
    // Centred on the button's line at its own height, not stretched to the button's.
    head->addWidget(_peopleTitle, 1, Qt::AlignVCenter);
    head->addWidget(_addPerson);
    column->addLayout(head);
    _nobody = panes::smallText({});
    column->addWidget(_nobody);
    _grantRows = new QVBoxLayout;
    _grantRows->setContentsMargins(0, 0, 0, 0);
    column->addLayout(_grantRows);
    // Spawned directly rather than through start: addPerson tests busy itself and enters run only
    // for the request, after its dialog has closed.
    connect(_addPerson, &QPushButton::clicked, this, [this] { async::spawn(addPerson(), "add a person"); });
}

void UnattendedPane::refreshPeople() {
    const bool a = ar();
    _peopleTitle->setText(zorv::tr(a, "People who can connect", "الأشخاص الذين يمكنهم الاتصال"));
    _addPerson->setText(zorv::tr(a, "Add a person", "إضافة شخص"));
    // The same three conditions are tested again at the top of addPerson, so a change here belongs
    // there too.
    _addPerson->setEnabled(!_s.busy && _access && !_access->members.empty());
    const std::vector<Json> grants = deviceGrants();
    _nobody->setText(zorv::tr(a, "Nobody yet.", "لا أحد بعد."));
    _nobody->setVisible(grants.empty());
    // Rows are rebuilt whole: each is a name, a line and a button, and keeps no input.
    for (QWidget* view : _grantViews)
        view->deleteLater();
    // The old rows live on until control returns to the event loop, so a refresh set off from a
    // row's own button does not destroy that button during its click. Clearing the list now keeps
    // the next refresh from handling them again.
    _grantViews.clear();
    for (const Json& grant : grants) {
        const QString name = personName(grant);
        auto* row = new ListRow(name);
        row->setObjectName(QStringLiteral("grantRow"));
        row->setLeading(new Avatar(name));
        row->setSubtitle(grantLine(grant));
        auto* remove = new QToolButton;
        remove->setIcon(zorvIcon(ZorvIcon::close, ZorvDesign::current().scheme.onSurfaceVariant, 20));
        remove->setToolTip(zorv::tr(a, "Remove", "إزالة"));
        remove->setAccessibleName(remove->toolTip());
        remove->setEnabled(!_s.busy);
        row->setTrailing(remove);
        // The grant and name are captured by value because the local list ends with this function,
        // while the click comes later.
        connect(remove, &QToolButton::clicked, this, [this, grant, name] {
            async::spawn(removePerson(grant, name), "remove a person");
        });
        _grantRows->addWidget(row);
        _grantViews.push_back(row);
    }
}

// Both parameters are taken by value: the row that was clicked, and the lambda holding its grant,
// may be deleted by a refresh while the question is open.
QCoro::Task<void> UnattendedPane::removePerson(Json grant, QString name) {
    QPointer<UnattendedPane> self = this;
    const bool a = ar();
    QCoro::Task<bool> asking = confirmAction(
        this,
        zorv::tr(a, "%1 will no longer be able to connect to this device this way.",
                 "لن يتمكن %1 بعد الآن من الاتصال بهذا الجهاز بهذه الطريقة.")
            .arg(name),
        zorv::tr(a, "Remove", "إزالة"),
        zorv::tr(a, "Remove %1?", "إزالة %1؟").arg(name), true);
    const bool confirmed = co_await std::move(asking);
    // The order matters: self must be known to be non-null before shown() is called through it.
    if (!confirmed || !self || !self->shown())
        co_return;
    const std::string user = json::string(grant, "user_id").value_or("");
    // A grant is addressed by device and user, not by an id of its own; addPerson writes to the
    // same path. For device d1 and user u7 it reads /api/unattended/d1/grants/u7.
    const std::string path = "/api/unattended/" + Api::pathSegment(deviceId()) + "/grants/" +
                             Api::pathSegment(user);
    // The path is built beforehand and captured, so the request needs nothing more from the grant.
    // If the DELETE throws, the reload is skipped and the exception passes to run.
    QCoro::Task<void> running = run([self, path]() -> QCoro::Task<void> {
        QCoro::Task<Json> deleting = self->_workspace->api.request("DELETE", path);
        co_await std::move(deleting);
        if (!self || !self->shown())
            co_return;
        QCoro::Task<void> reloading = self->reload();
        co_await std::move(reloading);
    });
    co_await std::move(running);
}

QCoro::Task<void> UnattendedPane::addPerson() {
    if (!_access || _access->members.empty() || _s.busy)
        co_return;
    QPointer<UnattendedPane> self = this;
    const bool a = ar();
    // Stays empty when there is no workspace or no signed-in user; the first member is then
    // preselected.
    const std::optional<std::string> me =
        _workspace && _workspace->user ? json::string(*_workspace->user, "id") : std::nullopt;

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 16, 24, 16);
    column->addWidget(plainLabel(zorv::tr(a, "Person", "الشخص")));
    auto* person = new QComboBox;
    person->setObjectName(QStringLiteral("person"));
    person->setAccessibleName(zorv::tr(a, "Person", "الشخص"));
    person->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    person->setMinimumContentsLength(24);
    int preselect = 0;
    for (const Json& member : _access->members) {
        const std::string id = json::string(member, "id").value_or("");
        // count() is read before addItem, so it equals the index this member is about to get. If
        // the user is second in the list, one item exists at that point and preselect becomes 1.
        if (me && id == *me)
            preselect = person->count();
        // The id travels as item data, since two members may share a name and the text alone could
        // not tell them apart.
        person->addItem(text(member, "name"), QString::fromStdString(id));
    }
    person->setCurrentIndex(preselect);
    column->addWidget(person);
    auto* control = new QCheckBox(zorv::tr(a, "Can also control", "يمكنه التحكم أيضًا"));
    auto* reboot = new QCheckBox(zorv::tr(a, "Can restart this device", "يمكنه إعادة تشغيل هذا الجهاز"));
    column->addWidget(control);
    column->addWidget(reboot);
    // The 30 is written out in both texts, so a change to kGrantDays must be made here as well.
    auto* lasts = panes::smallText(zorv::tr(a, "This lasts 30 days. You can remove it sooner.",
                                            "يستمر هذا 30 يومًا. يمكنك إزالته قبل ذلك."));
    lasts->setWordWrap(true);
    column->addWidget(lasts);
    auto* cancel = new QPushButton(zorv::tr(a, "Cancel", "إلغاء"));
    cancel->setProperty("zorvButton", QStringLiteral("text"));
    auto* add = new QPushButton(zorv::tr(a, "Add", "إضافة"));
    // The index is -1 when nothing is selected. The connection below keeps the button in step with
    // later changes.
    add->setEnabled(person->currentIndex() >= 0);
    auto* panel = new ToolPanel(zorv::tr(a, "Add a person", "إضافة شخص"), body, {cancel, add}, 440, 480);
    if (a)
        panel->setLayoutDirection(Qt::RightToLeft);
    DialogRoute* route = ToolPanel::open(this, panel);
    QPointer<DialogRoute> guard = route;
    connect(person, &QComboBox::currentIndexChanged, add,
            [add](int index) { add->setEnabled(index >= 0); });
    route->closeOn(cancel, false);
    // The choices are read as "Add" is pressed, before the dialog goes.
    auto chosen = std::make_shared<std::tuple<std::string, bool, bool>>();
    // The click handler and this coroutine share ownership of chosen, so the values can be read
    // after the dialog's widgets are gone.
    connect(add, &QPushButton::clicked, route, [guard, person, control, reboot, chosen] {
        *chosen = {person->currentData().toString().toStdString(), control->isChecked(),
                   reboot->isChecked()};
        if (guard)
            guard->close(true);
    });
    const QVariant answer = co_await route->closed();
    // An invalid answer counts as a cancel, like false. An empty user id is dropped too, because
    // the path needs one.
    if (!answer.isValid() || !answer.toBool() || std::get<0>(*chosen).empty() || !self ||
        !self->shown())
        co_return;
    const auto [userId, canControl, canReboot] = *chosen;
    Json grantBody = Json::object();
    // Sent as a JSON boolean, whereas grantLine recognises control only as the number 1 in the
    // grants it reads.
    grantBody["control"] = canControl;
    grantBody["reboot"] = canReboot;
    grantBody["days"] = kGrantDays;
    const std::string path = "/api/unattended/" + Api::pathSegment(deviceId()) + "/grants/" +
                             Api::pathSegment(userId);
    // Only the request and the reload happen inside run; the dialog has already closed by now.
    QCoro::Task<void> running = run([self, path, grantBody]() -> QCoro::Task<void> {
        QCoro::Task<Json> writing = self->_workspace->api.request("PUT", path, grantBody);
        co_await std::move(writing);
        if (!self || !self->shown())
            co_return;
        QCoro::Task<void> reloading = self->reload();
        co_await std::move(reloading);
    });
    co_await std::move(running);
}

// Unlike addPerson and removePerson, this does not call run itself, so a failed request or a
// missing code leaves as an exception for the caller to handle.
QCoro::Task<void> UnattendedPane::prepareService() {
    QPointer<UnattendedPane> self = this;
    const bool a = ar();
    // The code takes the boxes as they stand, saved or not; the question says what it allows.
    QString message = zorv::tr(a,
        "Create a code for the signed Windows Startup Host installer. The code expires in five "
        "minutes. A local administrator must install the service before the people you approve "
        "can reach the Windows sign-in screen.",
        "أنشئ رمزًا لمثبّت مضيف بدء تشغيل Windows الموقَّع. تنتهي صلاحية الرمز خلال خمس دقائق. يجب أن "
        "يثبّت مسؤول محلي الخدمة قبل أن يتمكن الأشخاص الذين توافق عليهم من الوصول إلى شاشة تسجيل "
        "الدخول في Windows.");
    message += QStringLiteral("\n\n");
    if (_s.control && _s.reboot)
        message += zorv::tr(a, "The code allows control and restart.", "يسمح الرمز بالتحكم وإعادة التشغيل.");
    else if (_s.control)
        message += zorv::tr(a, "The code allows control, not restart.", "يسمح الرمز بالتحكم دون إعادة التشغيل.");
    else if (_s.reboot)
        message += zorv::tr(a, "The code allows viewing and restart, not control.",
                            "يسمح الرمز بالمشاهدة وإعادة التشغيل دون التحكم.");
    else
        message += zorv::tr(a, "The code allows viewing only.", "يسمح الرمز بالمشاهدة فقط.");
    QCoro::Task<bool> asking =
        confirmAction(this, message, zorv::tr(a, "Continue", "متابعة"),
                      zorv::tr(a, "Connect before anyone signs in?", "الاتصال قبل أن يسجّل أي شخص الدخول؟"));
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !self || !self->shown())
        co_return;
    // Both fields are sent even when false; false for both is the viewing-only case named in the
    // question.
    Json body = Json::object();
    body["control"] = _s.control;
    body["reboot"] = _s.reboot;
    QCoro::Task<Json> posting = _workspace->api.request(
        "POST", "/api/unattended/" + Api::pathSegment(deviceId()) + "/service-enrollment",
        std::move(body));
    const Json reply = co_await std::move(posting);
    if (!self || !self->shown())
        co_return;
    const auto token = json::string(reply, "enrollmentToken");
    // Thrown before any dialog is built, so an answer without a code never opens an empty one.
    if (!token)
        throw std::runtime_error("The code was not in the answer.");
    // Taken from the answer, not from deviceId(), so the dialog shows the id that came with this
    // code.
    const QString device = text(reply, "deviceId");

    // The token lives in this dialog only: never stored, never logged.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 16, 24, 16);
    column->addWidget(new InlineNotice(
        zorv::tr(a, "Enter this in the installer on this computer within 5 minutes. You won’t see it again.",
                 "أدخل هذا في المثبّت على هذا الحاسوب خلال 5 دقائق. لن تراه مرة أخرى."),
        false, ZorvTone::warning));
    auto* deviceLine = new LtrText(device);
    deviceLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setLabelRole(deviceLine, QStringLiteral("muted"));
    column->addWidget(deviceLine);
    auto* code = new LtrText(QString::fromStdString(*token));
    code->setObjectName(QStringLiteral("oneTimeCode"));
    code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    code->setWordWrap(true);
    column->addWidget(code);
    auto* copy = new QPushButton(zorv::tr(a, "Copy code", "نسخ الرمز"));
    copy->setProperty("zorvButton", QStringLiteral("outlined"));
    column->addWidget(copy, 0, Qt::AlignLeading);
    const QString tokenText = QString::fromStdString(*token);
    // The lambda keeps its own copy of the text, which goes when the button is destroyed.
    connect(copy, &QPushButton::clicked, copy,
            [tokenText] { QGuiApplication::clipboard()->setText(tokenText); });
    auto* done = new QPushButton(zorv::tr(a, "Done", "تم"));
    auto* panel = new ToolPanel(zorv::tr(a, "Your one-time code", "رمزك لمرة واحدة"), content, {done}, 500, 480);
    // Hidden because the code is kept nowhere else: closing by accident would mean asking for a
    // new one.
    panel->closeButton()->hide();
    if (a)
        panel->setLayoutDirection(Qt::RightToLeft);
    // Escape and a click outside do nothing: only "Done" closes it.
    DialogRoute* route = DialogRoute::open(this, panel, false);
    route->closeOn(done, true);
    // The result is ignored, as "Done" is the one way out. Waiting here puts off the reload until
    // the user has had time to run the installer.
    co_await route->closed();
    if (!self || !self->shown())
        co_return;
    QCoro::Task<void> reloading = reload();
    co_await std::move(reloading);
    if (!self || !self->shown() || !self->_access)
        co_return;
    // Read after the reload, so that a mode changed while the dialog was open can be seen. Without
    // a local host record nothing more happens.
    const std::optional<Json> host = self->_access->localHost();
    // If the user pressed "Done" before the service was installed, the mode is not yet "service"
    // and the user-mode agent stays on, so access is not cut off early. An agent that is already
    // off is not configured again.
    if (host && json::string(*host, "mode") == "service" && pane_agent::enabled(*self->_agent)) {
        // The service serves this device now: the user-mode agent steps back.
        QCoro::Task<void> configuring = pane_agent::configureOff(*self->_agent);
        co_await std::move(configuring);
    }
}

}  // namespace zorv
