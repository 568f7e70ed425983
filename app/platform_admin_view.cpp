/*
 * Draws the platform administration console, its two confirmation dialogs and the settings entry
 * that leads to it. The entry asks the server whether the current sign-in is eligible and shows
 * itself only then; tapping it opens the console. There, an authenticator code and a reason buy
 * timed access, and requests pass through one runner that lets a single action run at a time,
 * turns refusals into messages and redraws. What the view shows is derived from the stored
 * session, status, expiry and busy flag, so code that changes these must redraw afterwards. The
 * session and expiry are checked again after waits, because access can lapse or the widget can go
 * while a reply is under way.
 */
#include "app/platform_admin_view.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <utility>

#include "app/api.h"
#include "app/api_exception.h"
#include "app/async.h"
#include "app/design.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/one_time_code.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/vpn_view.h"
#include "app/widgets.h"

namespace zorv {

using Json = nlohmann::ordered_json;

namespace {

using Entries = std::vector<std::pair<std::string, QString>>;

// The key is what the server receives as the reason in the unlock request; the English and Arabic
// texts are only for display. Rewording a text is free, while changing a key changes the request.
const KeyedText kUnlockReasons[] = {
    {"platform_operations", {"Platform operations", "عمليات المنصة"}},
    {"customer_support", {"Customer support", "دعم العملاء"}},
    {"security_review", {"Security review", "مراجعة أمنية"}},
};
// These keys go into the body of the revoke request, by way of RevokeDialog's result.
const KeyedText kRevokeReasons[] = {
    {"suspected_compromise", {"Suspected compromise", "اشتباه في اختراق"}},
    {"account_owner_request", {"Account owner request", "طلب من صاحب الحساب"}},
};
// PlanDialog returns one of these keys as the second half of its answer, and _changePlan sends it
// as the reason.
const KeyedText kPlanReasons[] = {
    {"subscription_request", {"Subscription request", "طلب اشتراك"}},
    {"billing_correction", {"Billing correction", "تصحيح الفوترة"}},
};

QString unavailableText(bool ar) {
    return zorv::tr(ar, "Platform administration is unavailable for this sign-in.",
                    "إدارة المنصة غير متاحة لتسجيل الدخول هذا.");
}
QString expiredText(bool ar) {
    return zorv::tr(ar, "Administrator access expired. Unlock it again to continue.",
                    "انتهى وصول المسؤول. افتح القفل مرة أخرى للمتابعة.");
}
QString titleText(bool ar) {
    return zorv::tr(ar, "Platform administration", "إدارة المنصة");
}

// Milliseconds since the epoch, the unit in which the server's expiresAt is compared. A monotonic
// clock could not be set against that value.
std::int64_t wallNow() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Compares against the ASCII range because QChar::isDigit also accepts digits of other scripts.
// "123456" passes, while "12345", "12345a" and six Arabic-Indic digits fail. Callers run the text
// through normalizeCode first.
bool sixAsciiDigits(const QString& code) {
    return code.size() == 6 &&
           std::all_of(code.begin(), code.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Encodes reserved characters so that typed text or a cursor cannot end its query parameter early:
// "a&b" becomes "a%26b".
std::string queryValue(const std::string& text) {
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

// Taking the table by reference lets the compiler deduce N, so a row added to a table needs no
// count to be updated. The texts are picked once, in the language of the moment.
template <std::size_t N>
Entries entriesOf(const KeyedText (&table)[N], bool arabic) {
    Entries out;
    for (const KeyedText& row : table)
        out.emplace_back(row.key, row.text.pick(arabic));
    return out;
}

// A full-width drop-down under its label, with one item per entry in order; `value` chosen, or
// none (the label stands in as the placeholder).
QWidget* reasonField(const QString& label, const std::optional<std::string>& value,
                     std::function<void(std::string)> onChange, const Entries& entries,
                     QComboBox** made = nullptr) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(panes::smallText(label));
    QComboBox* combo = panes::choice(label);
    // Keeps the longest item from setting the width of the box, so a long text does not widen the
    // dialog.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setPlaceholderText(label);
    for (const auto& [key, text] : entries)
        combo->addItem(text, QString::fromStdString(key));
    // findData gives -1 for a key that is not among the entries, which leaves the box blank just
    // as having no value does. A plan dialog opened on "free" starts blank this way, since that
    // key is not in its list.
    combo->setCurrentIndex(value ? combo->findData(QString::fromStdString(*value)) : -1);
    // Connected after the first selection on purpose: setting the index also emits this signal,
    // and PlanDialog's callback uses a confirm button that does not exist yet while its fields are
    // being built.
    QObject::connect(combo, &QComboBox::currentIndexChanged, combo, [combo, onChange](int index) {
        // Blanking the box from code gives -1 and reports nothing, so whoever blanks it must also
        // reset the reason it stored.
        if (index >= 0)
            onChange(combo->itemData(index).toString().toStdString());
    });
    column->addWidget(combo);
    if (made)
        *made = combo;
    return box;
}

// Identifiers keep their left-to-right order and left alignment in the Arabic layout too, where
// the surrounding widgets are mirrored.
QLabel* ltrLabel(const std::string& text) {
    QLabel* label = panes::smallText(QString::fromStdString(text));
    label->setLayoutDirection(Qt::LeftToRight);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

QHBoxLayout* actionRow(QVBoxLayout* column) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 8, 0, 0);
    // The stretch comes before the buttons, so they gather at the trailing edge: right in English,
    // left in Arabic.
    row->addStretch(1);
    column->addLayout(row);
    return row;
}

}  // namespace

// Server address and token together identify a sign-in. A new token on the same server, or the
// same token on another server, compares as a different one.
SignInSubject SignInSubject::of(const Api& api) {
    return SignInSubject{api.baseAddress, api.token};
}

namespace {

// POST "/lock" for the sign-in the console was made for; a refusal changes nothing.
QCoro::Task<void> lockOnClose(QPointer<Workspace> workspace, SignInSubject subject) {
    // The arguments are copies, so this can finish after the console is gone. Comparing the
    // sign-in first keeps the lock request from being sent with the token of someone who has
    // signed in since.
    if (!workspace || SignInSubject::of(workspace->api) != subject)
        co_return;
    try {
        Json empty = Json::object();
        // Only API refusals are swallowed here. Other exceptions leave the coroutine and reach
        // whoever awaits it.
        co_await workspace->api.platformAdministration("POST", "/lock", std::move(empty));
    } catch (const ApiException&) {
    }
}

}  // namespace

// "none" is worded as an action because it stands as a choice in the plan dialog. A key not listed
// here is returned unchanged, so a plan this code does not know still shows something.
QString platformPlanName(const std::string& key, bool arabic) {
    if (key == "none")
        return zorv::tr(arabic, "Remove managed plan", "إزالة الخطة المُدارة");
    if (key == "free")
        return zorv::tr(arabic, "Free", "مجانية");
    if (key == "solo")
        return QStringLiteral("Solo");
    if (key == "team")
        return QStringLiteral("Team");
    return QString::fromStdString(key);
}

// ---- the entry ----

PlatformAdminEntry::PlatformAdminEntry(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _subject(SignInSubject::of(workspace.api)) {
    setObjectName(QStringLiteral("platformAdmin"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* row = new ListRow;
    _row = row;
    // Starting with the opposite of the real language makes the first update() see a change and
    // write the title, subtitle and direction.
    _arabic = !workspace.arabic;  // update() writes the texts
    row->setLeading(new IconTile(ZorvIcon::verifiedUser));
    row->setTrailing(new IconView(ZorvIcon::chevronForward, 20,
                                  [] { return ZorvDesign::current().scheme.onSurfaceVariant; }));
    row->setKeepTrailing(true);
    row->setOnTap([this] {
        if (_workspace)
            openPlatformAdmin(this, *_workspace);
    });
    _group = new RowGroup({row});
    layout->addWidget(_group);
    // No status has been read yet, so this first call also hides the entry. It appears when
    // _readStatus brings an answer with eligible set.
    update();
    connect(&workspace, &Workspace::changed, this, [this] { refresh(); });
    async::spawn(_readStatus(_generation), "PlatformAdminEntry.status");
}

void PlatformAdminEntry::refresh() {
    if (!_workspace)
        return;
    // The changed signal covers more than sign-ins, so the subject is compared before anything is
    // asked again. On a real change the old answer is dropped at once and the entry hides until
    // the new one arrives.
    const SignInSubject now = SignInSubject::of(_workspace->api);
    if (now != _subject) {
        _subject = now;
        _status.reset();
        // Raising the counter makes replies still under way stale. If a read started as generation
        // 3 answers after the counter has reached 4, its result is discarded.
        async::spawn(_readStatus(++_generation), "PlatformAdminEntry.status");
    }
    update();
}

// Needs a stored answer that says eligible and a sign-in equal to the one it was read for. A
// missing eligible field counts as false.
bool PlatformAdminEntry::offered() const {
    return _workspace && _status && _status->value("eligible", false) == true &&
           SignInSubject::of(_workspace->api) == _subject;
}

QCoro::Task<void> PlatformAdminEntry::_readStatus(int generation) {
    // The widget can be destroyed during the wait. This pointer turns null then, which is how the
    // code after the wait can tell.
    QPointer<PlatformAdminEntry> self = this;
    std::optional<Json> status;
    // Signed out, there is nobody to ask about: an empty object stands as the answer, no request
    // is made, and offered() stays false.
    if (!_subject.token) {
        status = Json::object();
    } else {
        try {
            Api* api = &_workspace->api;
            const Json answer = co_await api->platformAdministration("GET", "/status");
            if (answer.is_object())
                status = answer;
        } catch (...) {
            // A failed status shows nothing.
        }
    }
    // The pointer must be tested first, since _generation is a member and cannot be read once the
    // widget is gone.
    if (!self || generation != _generation)
        co_return;
    _status = status;
    update();
}

// Texts and direction are rewritten only when the language differs from the last one written;
// visibility is set on every call.
void PlatformAdminEntry::update() {
    const bool ar = _workspace && _workspace->arabic;
    if (ar != _arabic) {
        _arabic = ar;
        _row->setTitle(titleText(ar));
        _row->setSubtitle(zorv::tr(ar, "Manage Zorv workspaces, plans, and account access",
                                   "إدارة مساحات عمل Zorv والخطط ووصول الحسابات"));
        setLayoutDirection(ar ? Qt::RightToLeft : Qt::LeftToRight);
    }
    setVisible(offered());
}

// ---- confirmations ----

ProtectedConfirmation::ProtectedConfirmation(QWidget* content, bool arabic, QWidget* parent)
    : QWidget(parent) {
    // The page order matters: the dialog is page 0 and the expiry notice page 1, and both expire()
    // and expired() rely on that index.
    _pages = new QStackedLayout(this);
    _pages->addWidget(content);
    auto* expired = new QWidget;
    QVBoxLayout* column = nullptr;
    panes::dialogCard(expired, column, titleText(arabic));
    column->addWidget(panes::smallText(unavailableText(arabic)));
    QPushButton* close = panes::button(zorv::tr(arabic, "Close", "إغلاق"));
    actionRow(column)->addWidget(close);
    // An invalid QVariant means that nothing was chosen. Both dialogs' Cancel buttons send the
    // same, so callers need just one test.
    connect(close, &QPushButton::clicked, this, [this] { Q_EMIT done(QVariant()); });
    _pages->addWidget(expired);
    if (arabic)
        setLayoutDirection(Qt::RightToLeft);
    setAccessibleName(content->accessibleName());
}

// One way: no method here returns to the first page. The screen reader name changes along with the
// page, so the notice is announced instead of the dialog.
void ProtectedConfirmation::expire() {
    _pages->setCurrentIndex(1);
    setAccessibleName(_pages->currentWidget()->accessibleName());
}

bool ProtectedConfirmation::expired() const {
    return _pages->currentIndex() == 1;
}

RevokeDialog::RevokeDialog(const std::string& accountId, bool arabic, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("revokeSignInsDialog"));
    QVBoxLayout* column = nullptr;
    panes::dialogCard(this, column, zorv::tr(arabic, "Revoke sign-ins", "إلغاء عمليات تسجيل الدخول"));
    column->addWidget(ltrLabel(accountId));
    column->addWidget(panes::smallText(zorv::tr(
        arabic,
        "This signs the account out on every device, ends its active remote sessions, and revokes "
        "its API tokens and VPN access.",
        "يؤدي هذا إلى تسجيل خروج الحساب على كل جهاز، وإنهاء جلساته البعيدة النشطة، وإلغاء رموز "
        "وصول API ووصول VPN الخاصة به.")));
    QPushButton* revoke = panes::button(zorv::tr(arabic, "Revoke sign-ins", "إلغاء عمليات تسجيل الدخول"),
                                        "destructive");
    // Stays disabled until a reason is picked. The box starts blank, so the reason is a deliberate
    // choice rather than a default.
    revoke->setEnabled(false);
    column->addWidget(reasonField(
        zorv::tr(arabic, "Reason", "السبب"), std::nullopt,
        [this, revoke](std::string key) {
            _reason = std::move(key);
            revoke->setEnabled(true);
        },
        entriesOf(kRevokeReasons, arabic)));
    QHBoxLayout* actions = actionRow(column);
    QPushButton* cancel = panes::button(zorv::tr(arabic, "Cancel", "إلغاء"));
    actions->addWidget(cancel);
    actions->addWidget(revoke);
    connect(cancel, &QPushButton::clicked, this, [this] { Q_EMIT done(QVariant()); });
    connect(revoke, &QPushButton::clicked, this, [this] {
        // Repeats the button's condition, so an empty optional is not dereferenced however the
        // click arrives.
        if (_reason)
            Q_EMIT done(QString::fromStdString(*_reason));
    });
}

PlanDialog::PlanDialog(const QString& workspaceName, std::string currentPlan, bool arabic,
                       QWidget* parent)
    : QWidget(parent), _current(currentPlan), _plan(std::move(currentPlan)) {
    // _current keeps the plan the dialog opened with, while _plan follows the drop-down.
    // Confirming depends on the difference between the two.
    setObjectName(QStringLiteral("managedPlanDialog"));
    QVBoxLayout* column = nullptr;
    panes::dialogCard(this, column, zorv::tr(arabic, "Change managed plan", "تغيير الخطة المُدارة"));
    QLabel* name = panes::smallText(workspaceName);
    // QLabel guesses between plain and rich text by default. A workspace name holding something
    // like "<b>" must appear as typed rather than as markup.
    name->setTextFormat(Qt::PlainText);
    column->addWidget(name);
    column->addWidget(panes::smallText(zorv::tr(
        arabic, "This changes the manually assigned plan for this workspace. Billing records are retained.",
        "يغيّر هذا الخطة المعيّنة يدويًا لمساحة العمل هذه. تُحفظ سجلات الفوترة.")));
    Entries plans;
    // "free" is not offered as a managed plan; taking the managed plan away is expressed as
    // "none".
    for (const char* key : {"none", "solo", "team"})
        plans.emplace_back(key, platformPlanName(key, arabic));
    column->addWidget(reasonField(
        zorv::tr(arabic, "Managed plans", "الخطط المُدارة"), _plan,
        [this](std::string key) {
            _plan = std::move(key);
            update();
        },
        plans));
    column->addWidget(reasonField(
        zorv::tr(arabic, "Reason", "السبب"), std::nullopt,
        [this](std::string key) {
            _reason = std::move(key);
            update();
        },
        entriesOf(kPlanReasons, arabic)));
    QHBoxLayout* actions = actionRow(column);
    QPushButton* cancel = panes::button(zorv::tr(arabic, "Cancel", "إلغاء"));
    _confirm = panes::button(zorv::tr(arabic, "Confirm", "تأكيد"), "filled");
    actions->addWidget(cancel);
    actions->addWidget(_confirm);
    connect(cancel, &QPushButton::clicked, this, [this] { Q_EMIT done(QVariant()); });
    connect(_confirm, &QPushButton::clicked, this, [this] {
        // The order of this pair is a contract with _changePlan, which reads the plan first and
        // the reason second. Going from "solo" to "team" for a correction gives {"team",
        // "billing_correction"}.
        if (_reason && _plan != _current)
            Q_EMIT done(QStringList{QString::fromStdString(_plan), QString::fromStdString(*_reason)});
    });
    // Sets the first state of the button, which has to exist by now. No reason is chosen yet, so
    // it starts disabled.
    update();
}

void PlanDialog::update() {
    // Both conditions are needed. With "solo" current, choosing a reason alone leaves the button
    // disabled; picking "team" as well enables it, and going back to "solo" disables it again.
    _confirm->setEnabled(_reason.has_value() && _plan != _current);
}

// ---- the console ----

PlatformAdminPanel::PlatformAdminPanel(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _api(&workspace.api),
      _subject(SignInSubject::of(workspace.api)) {
    setObjectName(QStringLiteral("platformAdminPanel"));
    _timer.setSingleShot(true);
    // Runs when access reaches its expiry. _clearElevation() redraws before the message is set, so
    // a second refresh is needed to show it.
    connect(&_timer, &QTimer::timeout, this, [this] {
        if (_closed)
            return;
        _clearElevation();
        _error = expiredText(arabic());
        refresh();
    });
    // The widgets must exist before the first refresh(), and before a workspace change can reach
    // the panel, because both paths use them without null checks.
    build();
    connect(&workspace, &Workspace::changed, this, [this] { _sessionChanged(); });
    refresh();
    // Opening reads the status.
    async::spawn(_run([this] { return _readStatus(); }), "PlatformAdmin.status");
}

// Covers a panel destroyed without its dialog having finished. If closeConsole() has already run,
// this call does nothing.
PlatformAdminPanel::~PlatformAdminPanel() {
    closeConsole();
}

bool PlatformAdminPanel::arabic() const {
    return _workspace && _workspace->arabic;
}

void PlatformAdminPanel::closeConsole() {
    if (_closed)
        return;
    // Access that has already lapsed, or that belongs to another sign-in, counts as not unlocked,
    // so no lock request follows for it.
    const bool wasUnlocked = _unlocked();
    // Set before the confirmation is closed below: closing it can resume a waiting coroutine,
    // which has to find the console closed and send nothing.
    _closed = true;
    if (_workspace)
        disconnect(_workspace, nullptr, this, nullptr);
    _timer.stop();
    if (_protectedRoute)
        _protectedRoute->close();
    if (wasUnlocked && _workspace) {
        // Sent without waiting; a refusal changes nothing.
        async::spawn(lockOnClose(_workspace, _subject), "PlatformAdmin.lockOnClose");
    }
}

// A panel opened without a token has no valid session, even when the workspace is still signed out
// in just the same way.
bool PlatformAdminPanel::_sameSession() const {
    return _subject.token.has_value() && _workspace && SignInSubject::of(_workspace->api) == _subject;
}

// Compares with the clock besides relying on _timer, so access ends on time even if the timeout
// comes late. At the exact millisecond of expiry it is already over.
bool PlatformAdminPanel::_unlocked() const {
    return _sameSession() && _expiresAt && *_expiresAt > wallNow();
}

bool PlatformAdminPanel::_hasResult() const {
    return _overview.has_value() || !_rows.empty();
}

// The order of the tests decides. _eligible has three values: an empty one does not compare equal
// to false, so it passes the second test and means that no answer has come yet, shown as checking
// while a request runs and as unknown otherwise.
PlatformAdminPanel::State PlatformAdminPanel::state() const {
    if (_unlocked())
        return State::unlocked;
    if (!_sameSession() || _eligible == false)
        return State::unavailable;
    if (!_eligible)
        return _busy ? State::checking : State::unknown;
    return _enrolled ? State::locked : State::needsAuthenticator;
}

// Runs one action and wraps it in the busy flag, error handling and redraws. The action is taken
// by value because a coroutine lambda keeps its captures in the lambda object, which has to live
// in this frame until the task ends.
QCoro::Task<void> PlatformAdminPanel::_run(Action action) {
    // A second call while one runs is dropped without notice, not queued. Callers that clear data
    // before calling must test _busy themselves first.
    if (_busy || !_sameSession() || _closed)
        co_return;
    QPointer<PlatformAdminPanel> self = this;
    _busy = true;
    // Old messages go before the action starts. A notice about its outcome therefore has to be set
    // inside the action, not before calling _run().
    _error.reset();
    _notice.reset();
    refresh();
    std::exception_ptr other;
    try {
        QCoro::Task<void> task = action();
        co_await task;
    } catch (const ApiException& failure) {
        // A refusal that arrives after closing or after a change of sign-in is about a session no
        // longer shown, so it is ignored.
        if (self && !_closed && _sameSession())
            handle(failure);
    } catch (...) {
        // Held back rather than rethrown here, so that the busy flag is released and the controls
        // are enabled again before the exception travels on.
        other = std::current_exception();
    }
    if (self && !_closed) {
        _busy = false;
        refresh();
    }
    if (other)
        std::rethrow_exception(other);
}

// The code decides how much is lost. Locked, ineligible and enrollment refusals end the elevation,
// and the last two also change what state() reports; a stale plan or billing conflict only shows a
// message and leaves the console open.
void PlatformAdminPanel::handle(const ApiException& failure) {
    const bool ar = arabic();
    const std::string code = failure.code.value_or("");
    if (code == "platform_admin_locked") {
        _clearElevation();
        _error = expiredText(ar);
    } else if (code == "platform_admin_ineligible") {
        _clearElevation();
        _eligible = false;
    } else if (code == "platform_admin_enrollment_required") {
        _clearElevation();
        _enrolled = false;
    } else if (code == "platform_admin_stale") {
        _error = zorv::tr(ar, "The managed plan changed. Refresh the workspace and try again.",
                          "تغيّرت الخطة المُدارة. حدّث مساحة العمل وحاول مرة أخرى.");
    } else if (code == "platform_admin_billing_conflict") {
        _error = zorv::tr(ar, "This workspace has an active pass or an unresolved checkout.",
                          "لدى مساحة العمل هذه تصريح نشط أو عملية دفع لم تكتمل.");
    } else {
        // A 401 ends access only when there is some to end. While locked, the chosen reason and
        // typed code stay in their fields, which _clearElevation() would have emptied.
        if (failure.status == 401 && _unlocked())
            _clearElevation();
        _error = errorText(failure, ar);
    }
}

// Drops what was read under the elevation along with the inputs. _eligible and _enrolled survive,
// so state() falls back to locked and a new unlock is possible. _error is not touched, which lets
// callers set their own message.
void PlatformAdminPanel::_clearElevation() {
    _timer.stop();
    // Has to come before the fields are cleared: emptying _code emits textChanged, which calls
    // refresh(), and that call must already find the console locked.
    _expiresAt.reset();
    _overview.reset();
    _rows.clear();
    _cursor.reset();
    _query.clear();
    _code->clear();
    _search->clear();
    _reason.reset();
    // The drop-down's callback ignores -1, which is why _reason is reset separately just above.
    _unlockReason->setCurrentIndex(-1);
    _notice.reset();
    // An open confirmation turns into the expiry notice, so a choice can no longer be made in it.
    if (_protected)
        _protected->expire();
    refresh();
}

void PlatformAdminPanel::_startElevation(const Json& expiresAt) {
    _timer.stop();
    // A value that is not an integer counts as no time left, as a moment in the past does, and
    // both end the elevation. An expiry 600000 ms ahead starts the timer for ten minutes.
    const std::int64_t left = expiresAt.is_number_integer() ? expiresAt.get<std::int64_t>() - wallNow() : 0;
    if (left <= 0) {
        _clearElevation();
        return;
    }
    _expiresAt = expiresAt.get<std::int64_t>();
    // The timer takes an int of milliseconds. The cap at 2147483647, roughly 24 days, keeps a
    // distant expiry from overflowing in the cast.
    _timer.start(int(std::min<std::int64_t>(left, std::numeric_limits<int>::max())));
    refresh();
}

// Workspace changes that keep the sign-in pass without effect. After a real change _eligible is
// false, so returning to the former sign-in does not reopen the console by itself.
void PlatformAdminPanel::_sessionChanged() {
    if (_closed || _sameSession())
        return;
    _eligible = false;
    _clearElevation();
}

// Meant to run inside _run(), which supplies the busy flag and catches refusals. It sets
// eligibility and enrollment, and may go on to load content.
QCoro::Task<void> PlatformAdminPanel::_readStatus() {
    QPointer<PlatformAdminPanel> self = this;
    Api* api = _api;
    const Json status = co_await api->platformAdministration("GET", "/status");
    if (!self || _closed || !_sameSession())
        co_return;
    _eligible = status.is_object() && status.value("eligible", false) == true;
    _enrolled = status.is_object() && status.value("enrolled", false) == true;
    // If the server reports an elevation still in force, the console resumes it without asking for
    // another code.
    if (*_eligible && _enrolled && status.contains("expiresAt") && status["expiresAt"].is_number_integer()) {
        _startElevation(status["expiresAt"]);
        // _startElevation() rejects an expiry already past, so the content is loaded only if
        // access really began.
        if (_unlocked())
            co_await _load();
    }
    // Tested again because loading above is another wait, during which the panel may have been
    // destroyed.
    if (self)
        refresh();
}

QCoro::Task<void> PlatformAdminPanel::_unlock() {
    // Return in the code field gets here even while the unlock button is disabled, so the reason
    // and the code are checked here as well.
    const QString code = normalizeCode(_code->text());
    if (!_reason || !sixAsciiDigits(code))
        co_return;
    const std::string reason = *_reason;
    // These copies outlive the panel. If the console closes before the reply comes, the workspace
    // and subject are still needed to send the lock.
    QPointer<PlatformAdminPanel> self = this;
    QPointer<Workspace> workspace = _workspace;
    const SignInSubject subject = _subject;
    Api* api = _api;
    auto action = [this, self, workspace, subject, api, code, reason]() -> QCoro::Task<void> {
        Json body = Json::object();
        body["code"] = code.toStdString();
        body["reason"] = reason;
        const Json reply = co_await api->platformAdministration("POST", "/unlock", std::move(body));
        const bool sameSignIn = workspace && SignInSubject::of(workspace->api) == subject;
        // The sign-in changed during the wait, so the reply belongs to someone else's session and
        // neither an elevation nor a lock follows.
        if (!sameSignIn)
            co_return;
        if (!self || _closed) {
            // An unlock that lands after the close is answered by a lock at once.
            co_await lockOnClose(workspace, subject);
            co_return;
        }
        // The code has been accepted and is cleared at once, so it does not linger in the field
        // for the next unlock.
        _code->clear();
        // A reply without a usable expiry is raised as an API failure. _run() catches it and shows
        // the message the same way as a refusal, and the console stays locked.
        if (!reply.is_object() || !reply.contains("expiresAt") || !reply["expiresAt"].is_number_integer())
            throw ApiException(unavailableText(arabic()).toStdString(), 502);
        _startElevation(reply["expiresAt"]);
        if (_unlocked())
            co_await _load();
    };
    co_await _run(action);
}

QCoro::Task<void> PlatformAdminPanel::_lock() {
    // Content disappears before the request is sent, so hiding it does not depend on the network
    // or on the server's answer.
    _clearElevation();
    Api* api = _api;
    // Captures just the API pointer: no panel state needs changing when the reply arrives.
    auto action = [api]() -> QCoro::Task<void> {
        Json empty = Json::object();
        co_await api->platformAdministration("POST", "/lock", std::move(empty));
    };
    co_await _run(action);
}

// Fills the current section. With append the next page is added to the rows; otherwise the list
// starts again from the first page. Calls go through _run(), whose busy flag keeps _section and
// _query from changing during the wait.
QCoro::Task<void> PlatformAdminPanel::_load(bool append) {
    if (!_unlocked())
        co_return;
    QPointer<PlatformAdminPanel> self = this;
    Api* api = _api;
    if (_section == PlatformSection::overview) {
        const Json overview = co_await api->platformAdministration("GET", "/overview");
        // An answer that is not an object leaves the former figures standing.
        if (self && !_closed && _unlocked() && overview.is_object())
            _overview = overview;
        co_return;
    }
    const std::optional<std::string> cursor = append ? _cursor : std::nullopt;
    Json reply;
    // An account search sends the text in the request body rather than in the address, and no
    // cursor goes with it. Without search text, accounts are listed page by page like workspaces.
    if (_section == PlatformSection::accounts && !_query.empty()) {
        Json body = Json::object();
        body["q"] = _query;
        reply = co_await api->platformAdministration("POST", "/accounts/lookup", std::move(body));
    } else {
        // Searching workspaces for "a&b" after cursor "x7" gives
        // "/workspaces?limit=25&after=x7&q=a%26b". For accounts the search text is empty on this
        // branch, so no q is added.
        std::string path = _section == PlatformSection::workspaces ? "/workspaces" : "/accounts";
        path += "?limit=25";
        if (cursor)
            path += "&after=" + queryValue(*cursor);
        if (!_query.empty())
            path += "&q=" + queryValue(_query);
        reply = co_await api->platformAdministration("GET", path);
    }
    // Access may have ended during the wait. Storing the rows then would put back data that
    // _clearElevation() had just removed.
    if (!self || _closed || !_unlocked())
        co_return;
    // Rows are gathered in a local list and swapped in once complete. With append, 25 rows shown
    // and 25 received make 50; items that are not objects are skipped.
    std::vector<Json> rows = append ? _rows : std::vector<Json>{};
    if (reply.is_object())
        if (const auto items = reply.find("items"); items != reply.end() && items->is_array())
            for (const Json& item : *items)
                if (item.is_object())
                    rows.push_back(item);
    _rows = std::move(rows);
    // No cursor in the reply means this was the last page, and refresh() hides Load more.
    if (reply.is_object() && reply.contains("nextCursor") && reply["nextCursor"].is_string())
        _cursor = reply["nextCursor"].get<std::string>();
    else
        _cursor.reset();
}

QCoro::Task<void> PlatformAdminPanel::_find() {
    // Tested before anything is cleared: _run() would drop the call while busy, leaving an emptied
    // list with no request to fill it.
    if (_busy || !_unlocked())
        co_return;
    // A blank search becomes an empty query, which lists everything again from the first page.
    _query = _search->text().trimmed().toStdString();
    _rows.clear();
    _cursor.reset();
    co_await _run([this] { return _load(); });
}

QCoro::Task<void> PlatformAdminPanel::_changeSection(PlatformSection section) {
    // A click checks the button before this runs. If the change is refused, refresh() moves the
    // check mark back to the section really shown.
    if (_busy || !_unlocked() || section == _section) {
        refresh();
        co_return;
    }
    // Set before the load, which picks its request by _section. Search text, rows and cursor
    // belong to the old section and go with it.
    _section = section;
    _search->clear();
    _query.clear();
    _rows.clear();
    _cursor.reset();
    co_await _run([this] { return _load(); });
}

// Shows a dialog that can expire while open and returns its choice, or an invalid QVariant. A
// valid result still has to be followed by a fresh check of access in the caller.
QCoro::Task<QVariant> PlatformAdminPanel::_protectConfirmation(QWidget* content) {
    QPointer<PlatformAdminPanel> self = this;
    auto* shell = new ProtectedConfirmation(content, arabic());
    DialogRoute* route = DialogRoute::open(this, shell, true);
    connect(shell, &ProtectedConfirmation::done, route, [route](const QVariant& v) { route->close(v); });
    // The dialog's own result reaches the route through the shell.
    if (auto* revoke = qobject_cast<RevokeDialog*>(content))
        connect(revoke, &RevokeDialog::done, shell, &ProtectedConfirmation::done);
    if (auto* plan = qobject_cast<PlanDialog*>(content))
        connect(plan, &PlanDialog::done, shell, &ProtectedConfirmation::done);
    // Kept so that _clearElevation() can expire the dialog and closeConsole() can close it while
    // this coroutine waits.
    _protected = shell;
    _protectedRoute = route;
    // Access can run out between the click and this point, before _protected was there to be told.
    // The dialog then opens directly on the notice.
    if (!_unlocked())
        shell->expire();
    QPointer<ProtectedConfirmation> guard = shell;
    const QVariant result = co_await route->closed();
    // A choice made on the expired notice, or with the dialog gone, is no choice.
    if (!self || !guard || guard->expired())
        co_return QVariant();
    co_return result;
}

// The account is taken by value because the dialog may stay open long after the row it came from
// has been replaced.
QCoro::Task<void> PlatformAdminPanel::_revokeSignIns(Json account) {
    QPointer<PlatformAdminPanel> self = this;
    const std::string id = panes::text(account, "id");
    const QVariant reason = co_await _protectConfirmation(new RevokeDialog(id, arabic()));
    // Time has passed in the dialog, so access is checked again before a request is sent.
    if (!self || !reason.isValid() || _closed || !_unlocked())
        co_return;
    Api* api = _api;
    const std::string key = reason.toString().toStdString();
    auto action = [this, self, api, id, key]() -> QCoro::Task<void> {
        Json body = Json::object();
        body["reason"] = key;
        co_await api->platformAdministration("POST", "/accounts/" + Api::pathSegment(id) + "/revoke-sign-ins",
                                             std::move(body));
        if (self && !_closed && _unlocked())
            _notice = zorv::tr(arabic(), "Sign-ins and related access revoked.",
                               "تم إلغاء عمليات تسجيل الدخول والوصول المرتبط بها.");
    };
    co_await _run(action);
}

QCoro::Task<void> PlatformAdminPanel::_changePlan(Json workspace) {
    QPointer<PlatformAdminPanel> self = this;
    const std::string id = panes::text(workspace, "id");
    const bool hasManaged = workspace.contains("managedPlan") && workspace["managedPlan"].is_string();
    // A workspace without a managed plan opens the dialog on "none". Confirming then requires
    // picking a real plan.
    const std::string current = hasManaged ? workspace["managedPlan"].get<std::string>() : "none";
    const QVariant choice = co_await _protectConfirmation(
        new PlanDialog(QString::fromStdString(panes::text(workspace, "name")), current, arabic()));
    if (!self || !choice.isValid() || _closed || !_unlocked())
        co_return;
    const QStringList pair = choice.toStringList();
    if (pair.size() != 2)
        co_return;
    Api* api = _api;
    // Sends the plan the row showed, so the server can compare it with the present one. "None" is
    // null here but a string in plan: assigning solo sends "solo" and null, removing it sends
    // "none" and "solo".
    const Json expected = hasManaged ? workspace["managedPlan"] : Json(nullptr);
    const std::string plan = pair[0].toStdString(), reason = pair[1].toStdString();
    auto action = [this, self, api, id, expected, plan, reason]() -> QCoro::Task<void> {
        Json body = Json::object();
        body["plan"] = plan;
        body["expectedManagedPlan"] = expected;
        body["reason"] = reason;
        const Json updated = co_await api->platformAdministration(
            "PUT", "/workspaces/" + Api::pathSegment(id) + "/managed-plan", std::move(body));
        if (!self || _closed || !_unlocked())
            co_return;
        // The reply replaces the matching row, so the list shows the new plan without a reload.
        // rebuildRows() notices that the data differ and makes new widgets.
        for (Json& row : _rows)
            if (panes::text(row, "id") == id && updated.is_object())
                row = updated;
        _notice = zorv::tr(arabic(), "Managed plan updated.", "تم تحديث الخطة المُدارة.");
    };
    co_await _run(action);
}

// ---- the view ----

void PlatformAdminPanel::build() {
    // Runs once, so texts and direction set here keep the language the console opened in. Those
    // written by refresh() follow the current one.
    const bool ar = arabic();
    if (ar)
        setLayoutDirection(Qt::RightToLeft);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // The two buttons stand in the tool panel's action row; until it takes them they sit here.
    _lockButton = panes::button(zorv::tr(ar, "Lock administration", "قفل الإدارة"));
    _lockButton->setParent(this);
    connect(_lockButton, &QPushButton::clicked, this, [this] { async::spawn(_lock(), "PlatformAdmin.lock"); });
    _unlockButton = panes::button(zorv::tr(ar, "Unlock administration", "فتح قفل الإدارة"), "filled");
    _unlockButton->setParent(this);
    connect(_unlockButton, &QPushButton::clicked, this, [this] { async::spawn(_unlock(), "PlatformAdmin.unlock"); });

    _progress = new QProgressBar;
    // Equal minimum and maximum make the bar show endless movement, as the length of a request is
    // not known.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    column->addWidget(_progress);
    _errorBox = new InlineNotice({}, true);
    column->addWidget(_errorBox);
    _noticeBox = new InlineNotice({}, false, ZorvTone::info);
    column->addWidget(_noticeBox);

    _unavailable = panes::smallText(unavailableText(ar));
    column->addWidget(_unavailable);
    _needsAuthenticator = new InlineNotice(
        zorv::tr(ar, "Set up an authenticator in Settings, then reopen Platform administration.",
                 "أعدّ تطبيق المصادقة في «الإعدادات»، ثم افتح «إدارة المنصة» مرة أخرى."),
        false, ZorvTone::info);
    column->addWidget(_needsAuthenticator);
    _refreshStatus = panes::button(zorv::tr(ar, "Refresh", "تحديث"));
    connect(_refreshStatus, &QPushButton::clicked, this, [this] {
        async::spawn(_run([this] { return _readStatus(); }), "PlatformAdmin.status");
    });
    column->addWidget(_refreshStatus, 0, Qt::AlignLeading);

    // Locked: the reason and the code.
    _lockedContent = new QWidget;
    auto* locked = new QVBoxLayout(_lockedContent);
    locked->setContentsMargins(0, 0, 0, 0);
    locked->setSpacing(10);
    locked->addWidget(panes::heading(zorv::tr(ar, "Verify administrator access", "تحقق من وصول المسؤول")));
    locked->addWidget(panes::smallText(zorv::tr(
        ar, "Verification opens platform controls for 10 minutes. Zorv records the reason and your administrative activity.",
        "يفتح التحقق أدوات المنصة لمدة 10 دقائق. يسجّل Zorv السبب ونشاطك الإداري.")));
    // The drop-down is also handed back through _unlockReason, so _clearElevation() can blank it
    // and refresh() can disable it during a request.
    locked->addWidget(reasonField(
        zorv::tr(ar, "Reason", "السبب"), std::nullopt,
        [this](std::string key) {
            _reason = std::move(key);
            refresh();
        },
        entriesOf(kUnlockReasons, ar), &_unlockReason));
    const QString codeLabel = zorv::tr(ar, "Verification code", "رمز التحقق");
    locked->addWidget(panes::smallText(codeLabel));
    _code = new QLineEdit;
    _code->setAccessibleName(codeLabel);
    _code->setPlaceholderText(codeLabel);
    _code->setMaxLength(6);
    _code->setLayoutDirection(Qt::LeftToRight);
    _code->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    // Each edit redraws, which is how the unlock button follows whether six digits have been
    // entered.
    connect(_code, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(_code, &QLineEdit::returnPressed, this, [this] { async::spawn(_unlock(), "PlatformAdmin.unlock"); });
    locked->addWidget(_code);
    locked->addWidget(panes::smallText(zorv::tr(ar, "Enter the current six-digit code from your authenticator.",
                                                "أدخل الرمز الحالي المكوّن من ستة أرقام من تطبيق المصادقة.")));
    column->addWidget(_lockedContent);

    // Unlocked: header, sections, then the section's content.
    _openContent = new QWidget;
    auto* open = new QVBoxLayout(_openContent);
    open->setContentsMargins(0, 0, 0, 0);
    open->setSpacing(12);
    auto* header = new QHBoxLayout;
    _until = panes::heading({});
    header->addWidget(_until, 1);
    _reload = new QToolButton;
    _reload->setIcon(zorvIcon(ZorvIcon::refresh, ZorvDesign::current().scheme.onSurface));
    _reload->setToolTip(zorv::tr(ar, "Refresh", "تحديث"));
    _reload->setAccessibleName(_reload->toolTip());
    connect(_reload, &QToolButton::clicked, this, [this] {
        // Without append, this restarts at the first page and keeps the current search, so pages
        // added by Load more drop out.
        async::spawn(_run([this] { return _load(); }), "PlatformAdmin.load");
    });
    header->addWidget(_reload);
    open->addLayout(header);

    _sections = new QButtonGroup(this);
    _sections->setExclusive(true);
    auto* sectionRow = new QHBoxLayout;
    sectionRow->setSpacing(0);
    const std::pair<PlatformSection, QString> sections[] = {
        {PlatformSection::overview, zorv::tr(ar, "Overview", "نظرة عامة")},
        {PlatformSection::workspaces, zorv::tr(ar, "Workspaces", "مساحات العمل")},
        {PlatformSection::accounts, zorv::tr(ar, "Accounts", "الحسابات")},
    };
    for (const auto& entry : sections) {
        const PlatformSection section = entry.first;
        auto* b = new QPushButton(entry.second);
        b->setCheckable(true);
        b->setProperty("zorvButton", QStringLiteral("outlined"));
        // The section's number doubles as the button id, by which refresh() finds the button to
        // check.
        _sections->addButton(b, int(section));
        sectionRow->addWidget(b);
        // Listens to clicked, which setChecked() does not emit. refresh() can therefore check a
        // button without starting another section change.
        connect(b, &QPushButton::clicked, this, [this, section] {
            async::spawn(_changeSection(section), "PlatformAdmin.section");
        });
    }
    sectionRow->addStretch(1);
    open->addLayout(sectionRow);

    // Makes a row with an empty status label; refresh() writes the figure into that label once the
    // overview has been read.
    auto overviewRow = [](ZorvIcon icon, const QString& label) {
        auto* row = new ListRow(label);
        row->setLeading(new IconTile(icon));
        row->setStatus(panes::smallText({}));
        return static_cast<QWidget*>(row);
    };
    // The order of these rows has to match the list of keys in refresh(), which pairs them by
    // position. A row moved here alone would show another row's number.
    _overviewRows = new RowGroup({overviewRow(ZorvIcon::workspaces, zorv::tr(ar, "Workspaces", "مساحات العمل")),
                                  overviewRow(ZorvIcon::people, zorv::tr(ar, "Accounts", "الحسابات")),
                                  overviewRow(ZorvIcon::devices, zorv::tr(ar, "Your devices", "أجهزتك")),
                                  overviewRow(ZorvIcon::key, zorv::tr(ar, "Active passes", "التصاريح النشطة")),
                                  overviewRow(ZorvIcon::receipt, zorv::tr(ar, "Managed plans", "الخطط المُدارة"))});
    _overviewRows->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    open->addWidget(_overviewRows);

    _searchRow = new QWidget;
    auto* search = new QHBoxLayout(_searchRow);
    search->setContentsMargins(0, 0, 0, 0);
    _search = new QLineEdit;
    _search->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    connect(_search, &QLineEdit::returnPressed, this, [this] { async::spawn(_find(), "PlatformAdmin.find"); });
    search->addWidget(_search, 1);
    _searchButton = new QToolButton;
    _searchButton->setIcon(zorvIcon(ZorvIcon::search, ZorvDesign::current().scheme.onSurface));
    _searchButton->setToolTip(zorv::tr(ar, "Search", "بحث"));
    _searchButton->setAccessibleName(_searchButton->toolTip());
    connect(_searchButton, &QToolButton::clicked, this, [this] { async::spawn(_find(), "PlatformAdmin.find"); });
    search->addWidget(_searchButton);
    open->addWidget(_searchRow);
    _list = new RowGroup;
    // Taller than the panel: the panel scrolls rather than squeezing the rows.
    _list->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    open->addWidget(_list);
    _noResults = panes::smallText(zorv::tr(ar, "No results.", "لا توجد نتائج."));
    open->addWidget(_noResults);
    _loadMore = panes::button(zorv::tr(ar, "Load more", "تحميل المزيد"));
    connect(_loadMore, &QPushButton::clicked, this, [this] {
        // The one caller that asks for the next page; the other loads start over.
        async::spawn(_run([this] { return _load(true); }), "PlatformAdmin.more");
    });
    open->addWidget(_loadMore, 0, Qt::AlignLeading);
    column->addWidget(_openContent);

    _refreshContent = panes::button(zorv::tr(ar, "Refresh", "تحديث"));
    connect(_refreshContent, &QPushButton::clicked, this, [this] {
        async::spawn(_run([this] { return _load(); }), "PlatformAdmin.load");
    });
    column->addWidget(_refreshContent, 0, Qt::AlignLeading);
    column->addStretch(1);
}

// Derives visibility, enabled states and texts from the stored fields and can be called
// repeatedly. It runs on every keystroke in the code field, so message labels are written only
// when their text differs.
void PlatformAdminPanel::refresh() {
    if (_closed && !_workspace)
        return;
    const bool ar = arabic();
    const State now = state();
    const bool unlocked = now == State::unlocked;
    _lockButton->setVisible(unlocked);
    _lockButton->setEnabled(!_busy);
    _unlockButton->setVisible(now == State::locked);
    // Mirrors the conditions that _unlock() tests; a change to one belongs in both.
    _unlockButton->setEnabled(!_busy && _reason && sixAsciiDigits(normalizeCode(_code->text())));
    _progress->setVisible(_busy);
    _errorBox->setVisible(_error.has_value());
    if (_error && _errorBox->messageLabel()->text() != *_error)
        _errorBox->setMessage(*_error);
    _noticeBox->setVisible(_notice.has_value());
    if (_notice && _noticeBox->messageLabel()->text() != *_notice)
        _noticeBox->setMessage(*_notice);
    _unavailable->setVisible(now == State::unavailable);
    _needsAuthenticator->setVisible(now == State::needsAuthenticator);
    _refreshStatus->setVisible(now == State::unknown);
    _lockedContent->setVisible(now == State::locked);
    _unlockReason->setEnabled(!_busy);
    _code->setEnabled(!_busy);
    _openContent->setVisible(unlocked);
    // Offers a retry when a load failed and nothing is on screen. With content shown, the reload
    // button in the header does the same job.
    _refreshContent->setVisible(unlocked && !_hasResult() && !_busy && _error.has_value());
    // Everything below relies on being unlocked, above all the reading of *_expiresAt, which is
    // empty otherwise.
    if (!unlocked)
        return;

    _until->setText(zorv::tr(ar, "Administrator access until ", "وصول المسؤول حتى ") + shortTime(*_expiresAt, ar));
    _reload->setEnabled(!_busy);
    if (QAbstractButton* b = _sections->button(int(_section)); b && !b->isChecked())
        b->setChecked(true);
    for (QAbstractButton* b : _sections->buttons())
        b->setEnabled(!_busy);

    const bool overview = _section == PlatformSection::overview;
    _overviewRows->setVisible(overview && _overview.has_value());
    if (overview && _overview) {
        const char* keys[] = {"workspaces", "accounts", "devices", "activePasses", "managedWorkspaces"};
        const QList<QWidget*> rows = _overviewRows->rows();
        for (int i = 0; i < rows.size() && i < 5; ++i) {
            auto* row = static_cast<ListRow*>(rows[i]);
            // A number such as 12 is written as "12" by dump(). Strings take their own path
            // because dump() would add quotes, and a missing or null figure leaves the label
            // empty.
            const Json value = _overview->value(keys[i], Json());
            const QString text = value.is_string() ? QString::fromStdString(value.get<std::string>())
                                 : value.is_null() ? QString()
                                                   : QString::fromStdString(value.dump());
            if (auto* label = qobject_cast<QLabel*>(row->status()); label && label->text() != text)
                label->setText(text);
        }
    }
    _searchRow->setVisible(!overview);
    if (!overview) {
        const bool accounts = _section == PlatformSection::accounts;
        const QString placeholder = accounts ? zorv::tr(ar, "Find an account by exact email or ID",
                                                        "ابحث عن حساب بالبريد الإلكتروني الدقيق أو المعرّف")
                                             : zorv::tr(ar, "Find a workspace by name or ID",
                                                        "ابحث عن مساحة عمل بالاسم أو المعرّف");
        // The placeholder differs between the two sections, so it also tells when the length limit
        // and keyboard hints must be switched. Leaving it alone otherwise avoids resetting them on
        // each redraw.
        if (_search->placeholderText() != placeholder) {
            _search->setPlaceholderText(placeholder);
            _search->setAccessibleName(placeholder);
            _search->setMaxLength(accounts ? 254 : 100);
            _search->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                                         (accounts ? Qt::ImhEmailCharactersOnly : Qt::ImhNone));
        }
        _search->setEnabled(!_busy);
        _searchButton->setEnabled(!_busy);
    }
    rebuildRows();
    _list->setVisible(!overview && !_rows.empty());
    // Shown only when a load has ended without error: an empty list during a request or after a
    // failure does not mean there was nothing to find.
    _noResults->setVisible(!overview && _rows.empty() && !_busy && !_error);
    _loadMore->setVisible(!overview && _cursor.has_value());
    _loadMore->setEnabled(!_busy);
    // The scrolling column around the console takes its full height.
    layout()->activate();
    // Read after the layout has been activated, so the height reflects the widgets just shown or
    // hidden.
    setMinimumHeight(layout()->minimumSize().height());
}

void PlatformAdminPanel::rebuildRows() {
    // refresh() runs often, so row widgets are remade only if the data or the section changed.
    // _shownRows and _shownSection remember what the present widgets were built from.
    if (_rows != _shownRows || _section != _shownSection) {
        _shownRows = _rows;
        _shownSection = _section;
        QList<QWidget*> rows;
        if (_section != PlatformSection::overview)
            for (const Json& row : _rows)
                rows << (_section == PlatformSection::workspaces ? workspaceRow(row) : accountRow(row));
        _list->setRows(rows);
        // Rows keep their height; a long page makes the panel scroll.
        for (QWidget* row : rows)
            row->setMinimumHeight(row->sizeHint().height());
        _list->setMinimumHeight(_list->sizeHint().height());
    }
    // The row buttons follow whether something runs.
    for (QWidget* row : _list->rows())
        for (QPushButton* b : row->findChildren<QPushButton*>())
            b->setEnabled(!_busy && b->property("changeable").toBool());
}

QWidget* PlatformAdminPanel::workspaceRow(const Json& row) {
    const bool ar = arabic();
    auto* item = new ListRow(QString::fromStdString(panes::text(row, "name")));
    // The name is free text and must not be interpreted as markup.
    item->titleLabel()->setTextFormat(Qt::PlainText);
    auto* details = new QWidget;
    auto* lines = new QVBoxLayout(details);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    lines->addWidget(ltrLabel(panes::text(row, "id")));
    const bool hasManaged = row.contains("managedPlan") && row["managedPlan"].is_string();
    const std::string managed = hasManaged ? row["managedPlan"].get<std::string>() : std::string();
    if (hasManaged)
        lines->addWidget(panes::smallText(zorv::tr(ar, "Managed plan · ", "الخطة المُدارة · ") +
                                          platformPlanName(managed, ar)));
    if (row.contains("validUntil") && row["validUntil"].is_number_integer())
        lines->addWidget(panes::smallText(zorv::tr(ar, "Active until ", "نشطة حتى ") +
                                          dateLabel(row["validUntil"], ar)));
    item->setDetails(details);
    item->setStatus(new StatusPill(platformPlanName(panes::text(row, "plan"), ar), false, ZorvTone::neutral));
    QPushButton* change = panes::button(zorv::tr(ar, "Change managed plan", "تغيير الخطة المُدارة"));
    // Marks whether this row may be changed at all; rebuildRows() combines it with _busy. A
    // managed plan other than solo or team keeps the button disabled, while a workspace without
    // one can be given a plan.
    change->setProperty("changeable", !hasManaged || managed == "solo" || managed == "team");
    // The click comes later, when the row behind this reference may have been replaced, so the
    // handler keeps its own copy.
    const Json copy = row;
    connect(change, &QPushButton::clicked, this, [this, copy] {
        async::spawn(_changePlan(copy), "PlatformAdmin.plan");
    });
    item->setTrailing(change);
    return item;
}

// The title is a generic word, so the account is told apart by its identifiers. The creation date
// is left out when it is missing or not an integer.
QWidget* PlatformAdminPanel::accountRow(const Json& row) {
    const bool ar = arabic();
    auto* item = new ListRow(zorv::tr(ar, "Account", "حساب"));
    auto* details = new QWidget;
    auto* lines = new QVBoxLayout(details);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    lines->addWidget(ltrLabel(panes::text(row, "id")));
    lines->addWidget(panes::smallText(zorv::tr(ar, "Home workspace", "مساحة العمل الأساسية")));
    lines->addWidget(ltrLabel(panes::text(row, "workspaceId")));
    if (row.contains("createdAt") && row["createdAt"].is_number_integer())
        lines->addWidget(panes::smallText(dateLabel(row["createdAt"], ar)));
    lines->addWidget(panes::smallText(row.value("verified", false) == true
                                          ? zorv::tr(ar, "Verified email", "بريد إلكتروني مُتحقَّق منه")
                                          : zorv::tr(ar, "Email verification pending",
                                                     "التحقق من البريد الإلكتروني قيد الانتظار")));
    item->setDetails(details);
    const bool active = row.value("active", false) == true;
    item->setStatus(new StatusPill(active ? zorv::tr(ar, "Active", "نشط") : zorv::tr(ar, "Inactive", "غير نشط"),
                                   active, active ? ZorvTone::success : ZorvTone::neutral));
    QPushButton* revoke = panes::button(zorv::tr(ar, "Revoke sign-ins", "إلغاء عمليات تسجيل الدخول"));
    // Revoking is open for inactive accounts too; only a running request disables it.
    revoke->setProperty("changeable", true);
    const Json copy = row;
    connect(revoke, &QPushButton::clicked, this, [this, copy] {
        async::spawn(_revokeSignIns(copy), "PlatformAdmin.revoke");
    });
    item->setTrailing(revoke);
    return item;
}

DialogRoute* openPlatformAdmin(QWidget* context, Workspace& workspace) {
    if (!context)
        return nullptr;
    auto* console = new PlatformAdminPanel(workspace);
    // The lock and unlock buttons move into the tool panel's action row, outside the console, yet
    // the console keeps its pointers and goes on showing, hiding and enabling them.
    auto* panel = new ToolPanel(titleText(workspace.arabic), panes::scrolling(console),
                                {console->lockButton(), console->unlockButton()}, 860, 700);
    if (workspace.arabic)
        panel->setLayoutDirection(Qt::RightToLeft);
    DialogRoute* route = ToolPanel::open(context, panel);
    // Ends access as soon as the dialog finishes instead of waiting for the widgets to be
    // destroyed. Using the console as context drops the connection if it goes first.
    QObject::connect(route, &DialogRoute::finished, console, [console] { console->closeConsole(); });
    return route;
}

}  // namespace zorv
