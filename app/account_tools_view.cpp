/*
 * Builds the account panels for personal data and erasure, plan and usage, team billing, and
 * access tokens. The views that fetch data spawn a coroutine from their constructor, keep the
 * answer in optional fields and draw from it, so an unset field means nothing has arrived yet. A
 * widget can be destroyed while a request is suspended, so coroutines hold a QPointer to it and
 * test that before touching members again. The open functions wrap a view in a ToolPanel and
 * mirror it for Arabic. Creating a token runs in a second dialog, whose finished signal tells the
 * token list whether to reload.
 */
#include "app/account_tools_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/labels.h"
#include "app/pages/common.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/widgets.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// Accepts a float when its value is whole, so 5 and 5.0 pass, while 5.5, the string "5", null and
// a missing key fail.
bool isWhole(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return false;
    if (it->is_number_integer())
        return true;
    const double v = it->get<double>();
    // The finiteness test matters because floor(infinity) equals infinity and would otherwise
    // count as whole.
    return std::isfinite(v) && std::floor(v) == v;
}

// Looser than isWhole(), for seconds and timestamps where a fraction is acceptable.
// PlanUsageView::show() relies on it before using operator[] on a const object, which is undefined
// in nlohmann::json when the key is absent.
bool isNumber(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number();
}

}  // namespace

// ---- YourDataDialog ----

YourDataDialog::YourDataDialog(Workspace& workspace, QWidget* parent) : AdminPane(workspace, parent) {
    setObjectName(QStringLiteral("yourDataDialog"));
    QVBoxLayout* layout = contentColumn();
    _intro = plainLabel();
    _intro->setWordWrap(true);
    layout->addWidget(_intro);
    _notices = new QVBoxLayout;
    _notices->setSpacing(8);
    layout->addLayout(_notices);
    const bool ar = workspace.arabic;
    _download = panes::button(zorv::tr(ar, "Download my data", "تنزيل بياناتي"), "outlined");
    connect(_download, &QPushButton::clicked, this, [this] {
        QPointer<YourDataDialog> self = this;
        // The constructor parameter has the same name as the workspace() method and hides it, so
        // the explicit this-> is required here.
        Workspace* state = &this->workspace();
        Action action = [self, state]() -> QCoro::Task<void> {
            co_await saveServerFile(self, *state, "/api/privacy/export/account", "zorv-account.jsonl",
                                    TextPair{"Downloading your data", "تنزيل بياناتك"});
        };
        async::spawn(perform(std::move(action)), "YourDataDialog.download");
    });
    layout->addWidget(_download, 0, Qt::AlignLeading);
    _remove = panes::button(removeButton(), "destructive");
    connect(_remove, &QPushButton::clicked, this,
            [this] { async::spawn(deleteAccount(), "YourDataDialog.delete"); });
    layout->addWidget(_remove, 0, Qt::AlignLeading);
    setRetry([this] { async::spawn(load(), "YourDataDialog.load"); });
    // Before the first answer there are no requests to draw, so refresh() is skipped. The title is
    // sent regardless, because it depends on the workspace header and not on loaded data.
    connect(&workspace, &Workspace::changed, this, [this] {
        if (_requests)
            refresh();
        Q_EMIT titleChanged(title());
    });
    rebuild();
    async::spawn(load(), "YourDataDialog.load");
}

// Decides what the whole dialog is about: with a workspace header set, the texts and the removal
// concern one membership, and without it the account itself. It is read afresh on each call, so
// the wording follows a workspace switch.
bool YourDataDialog::membership() const {
    return workspace().api.workspaceHeader.has_value();
}

QString YourDataDialog::title() const {
    return membership() ? zorv::tr(arabic(), "Your workspace data", "بياناتك في مساحة العمل")
                        : zorv::tr(arabic(), "Your data", "بياناتك");
}

QString YourDataDialog::removeButton() const {
    return membership() ? zorv::tr(arabic(), "Remove my membership", "إزالة عضويتي")
                        : zorv::tr(arabic(), "Delete my account", "حذف حسابي");
}

// Fetches the erasure requests and keeps the current user's own account requests. The work is
// wrapped in an Action for perform(), and the fields are assigned together after the last
// suspension point, so refresh() can't see new requests beside an old grace period.
QCoro::Task<void> YourDataDialog::load() {
    QPointer<YourDataDialog> self = this;
    Workspace* state = &workspace();
    Action action = [self, state]() -> QCoro::Task<void> {
        const Json answer = co_await state->api.request("GET", "/api/privacy/erasure");
        if (!self)
            co_return;
        // With no signed-in user this stays empty, and the filter below then rejects every row.
        // Without that test, a row lacking a user_id could match the empty id.
        const std::string me = state->user ? panes::text(*state->user, "id") : std::string();
        std::vector<Json> mine;
        for (Json& row : Api::rows(answer, "requests"))
            if (panes::text(row, "kind") == "account" && !me.empty() && panes::text(row, "user_id") == me)
                mine.push_back(std::move(row));
        // Seven days is the fallback when graceDays is missing or isn't an object. For example,
        // {"account": 14} gives 14, while an answer without graceDays keeps 7. The number is used
        // in the confirmation text of deleteAccount().
        long long grace = 7;
        if (const auto days = answer.find("graceDays"); days != answer.end() && days->is_object())
            grace = panes::whole(*days, "account", 7);
        self->_requests = std::move(mine);
        self->_graceDays = grace;
        self->setLoaded(true);
    };
    co_await perform(std::move(action));
}

// Brings the widgets in line with _requests, membership() and busy(). It does nothing until the
// first load has succeeded, since the code below dereferences _requests.
void YourDataDialog::refresh() {
    if (!_requests)
        return;
    const bool ar = arabic();
    const bool member = membership();
    _intro->setText(member ? zorv::tr(ar, "Download the data for this membership or schedule its removal.",
                                      "نزّل بيانات هذه العضوية أو جدول إزالتها.")
                           : zorv::tr(ar, "What Zorv holds about you, and how to leave.",
                                      "ما يحتفظ به Zorv عنك، وكيف تغادر."));
    // Notices are rebuilt when the requests or the kind of scope differ from what was last drawn.
    // Other refreshes, such as a change of busy state, keep the existing widgets. Membership is
    // part of the test because the same request is worded differently in each case.
    if (_shown != *_requests || _shownMembership != member) {
        _shown = *_requests;
        _shownMembership = member;
        panes::clearLayout(_notices);
        // These pointers refer to buttons inside the notices just cleared, so they have to be
        // dropped in the same step, before the enabling loop below walks the list.
        _cancelButtons.clear();
        for (const Json& request : *_requests) {
            const QString date = dateLabel(request.value("execute_after", Json()), ar);
            const QString text =
                member ? zorv::tr(ar, "Your membership will be removed after %1.", "ستُزال عضويتك بعد %1.").arg(date)
                       : zorv::tr(ar, "Your account will be deleted after %1.", "سيُحذف حسابك بعد %1.").arg(date);
            auto* cancel = panes::button(zorv::tr(ar, "Cancel deletion", "إلغاء الحذف"), "text");
            // The request is captured by copy because a later load replaces the vector that the
            // loop variable refers to, while the button may still be clicked.
            connect(cancel, &QPushButton::clicked, this, [this, request] {
                async::spawn(cancelDeletion(request), "YourDataDialog.cancel");
            });
            _notices->addWidget(new InlineNotice(text, false, ZorvTone::warning, cancel));
            _cancelButtons.push_back(cancel);
        }
    }
    // Kept outside the rebuild so that buttons of unchanged notices also follow the busy state.
    for (QPushButton* cancel : _cancelButtons)
        cancel->setEnabled(!busy());
    _download->setEnabled(!busy());
    _remove->setText(removeButton());
    // A pending request hides the removal button and leaves its notice with the cancel button, so
    // a second removal can't be started from here.
    _remove->setVisible(_requests->empty());
    _remove->setEnabled(!busy());
}

// Takes the request by value so that it lives in the coroutine frame across suspension. After a
// successful DELETE the list is fetched again instead of being edited locally, and a failed one
// leaves the notice in place.
QCoro::Task<void> YourDataDialog::cancelDeletion(Json request) {
    QPointer<YourDataDialog> self = this;
    Api* api = &workspace().api;
    const std::string path = "/api/privacy/erasure/" + Api::pathSegment(panes::text(request, "id"));
    Action action = [api, path]() -> QCoro::Task<void> { co_await api->request("DELETE", path); };
    const bool ok = co_await perform(std::move(action));
    if (ok && self)
        co_await load();
}

// Asks for confirmation, checks that the scope is still the same, posts the erasure and reloads so
// that the pending notice replaces the button. The texts and the scope are fixed before the
// question is shown, so what the user confirms and what is sent describe the same thing.
QCoro::Task<void> YourDataDialog::deleteAccount() {
    QPointer<YourDataDialog> self = this;
    const bool ar = arabic();
    // The request goes to the workspace the confirmation was about; if that changes while it
    // is open, nothing is sent (a removal of a membership must never become an account's).
    const std::optional<std::string> scope = workspace().api.workspaceHeader;
    const bool member = scope.has_value();
    const QString days = countLabel(_graceDays, kDayCount, ar);
    const QString message =
        member ? zorv::tr(ar, "Zorv will remove your access and membership data from this workspace after %1. You can cancel before then.",
                          "سيزيل Zorv وصولك وبيانات عضويتك من مساحة العمل هذه بعد %1. يمكنك الإلغاء قبل ذلك.").arg(days)
               : zorv::tr(ar, "It goes after %1, and you can cancel until then. We email you now and again when it is done.",
                          "يُحذف بعد %1، ويمكنك الإلغاء حتى ذلك الحين. نرسل إليك بريدًا الآن ومرة أخرى عند اكتماله.").arg(days);
    const QString title = member ? zorv::tr(ar, "Remove your membership?", "إزالة عضويتك؟")
                                 : zorv::tr(ar, "Delete your account?", "حذف حسابك؟");
    const bool confirmed = co_await confirmAction(this, message, removeButton(), title, true);
    if (!confirmed || !self)
        co_return;
    Workspace* state = &workspace();
    // Comparing the optionals covers both directions: switching from one workspace to another, and
    // gaining or losing the header altogether, which would turn a membership removal into an
    // account deletion or the reverse.
    if (state->api.workspaceHeader != scope) {
        setError(zorv::tr(ar, "The workspace changed. Nothing was deleted.", "تغيّرت مساحة العمل. لم يُحذف شيء."));
        co_return;
    }
    Api* api = &state->api;
    // The confirmed scope is handed over explicitly instead of being taken from the current header
    // at sending time, so a switch after the check above doesn't redirect the request.
    std::function<QCoro::Task<Json>()> post = [api, scope] {
        return api->requestInWorkspace(scope, "POST", "/api/privacy/erasure/account", Json::object());
    };
    const bool ok = co_await performWrite(
        std::move(post), {},
        member ? TextPair{"Removing your membership", "إزالة عضويتك"}
               : TextPair{"Deleting your account", "حذف حسابك"});
    if (ok && self)
        co_await load();
}

// Shows the personal data view in a panel. A null context returns before any widget is created, so
// nothing is left without an owner.
void openYourData(QWidget* context, Workspace& workspace) {
    if (!context)
        return;
    auto* view = new YourDataDialog(workspace);
    auto* close = panes::button(zorv::tr(workspace.arabic, "Close", "إغلاق"), "text");
    auto* panel = new ToolPanel(view->title(), panes::scrolling(view), {close}, 560, 560);
    if (workspace.arabic)
        panel->setLayoutDirection(Qt::RightToLeft);
    DialogRoute* route = ToolPanel::open(context, panel);
    route->closeOn(close);
    // The panel received its title as a plain string, so this connection is what keeps it right
    // when a workspace change turns "Your data" into "Your workspace data" or back.
    QObject::connect(view, &YourDataDialog::titleChanged, panel, &ToolPanel::setTitle);
}

// ---- plan, usage and billing ----

QString duration(double seconds, bool arabic) {
    // Fractions are cut off, and NaN or infinity counts as zero because converting those to an
    // integer is undefined. For example, 125.9 becomes 125 and then "2 min 5 sec".
    const long long s = std::isfinite(seconds) ? static_cast<long long>(std::trunc(seconds)) : 0;
    long long minutes = s / 60;
    long long rest = s % 60;
    // C++ division rounds toward zero, so a negative input leaves a negative remainder. Borrowing
    // a minute keeps the seconds within 0 to 59: -5 gives 0 and -5 first, then -1 minute and 55
    // seconds.
    if (rest < 0) {
        rest += 60;
        minutes -= 1;
    }
    return zorv::tr(arabic, "%1 min %2 sec", "%1 دقيقة %2 ثانية").arg(minutes).arg(rest);
}

// Number of decimal digits in a currency's minor unit, used by invoiceAmount() to place the point.
// Codes are matched without regard to case, and a code in neither table, including an empty one,
// gets two.
int currencyDecimals(const std::string& currency) {
    static const char* const zero[] = {"BIF", "CLP", "DJF", "GNF", "ISK", "JPY", "KMF", "KRW",
                                       "PYG", "RWF", "UGX", "UYI", "VND", "VUV", "XAF", "XOF", "XPF"};
    static const char* const three[] = {"BHD", "IQD", "JOD", "KWD", "LYD", "OMR", "TND"};
    std::string code = currency;
    // The unsigned char parameter is needed because toupper() is undefined for negative char
    // values.
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    for (const char* c : zero)
        if (code == c)
            return 0;
    for (const char* c : three)
        if (code == c)
            return 3;
    return 2;
}

// Formats an amount in minor units with integer arithmetic, so no floating-point rounding can
// change a digit. For example, 12345 USD gives "123.45 USD", 500 JPY gives "500 JPY" and 1234 KWD
// gives "1.234 KWD". The currency is printed in the case the server sent.
QString invoiceAmount(const Json& invoice) {
    const std::string currency = panes::text(invoice, "currency");
    const long long minor = panes::whole(invoice, "amount_minor", 0);
    const int decimals = currencyDecimals(currency);
    long long unit = 1;
    for (int i = 0; i < decimals; ++i)
        unit *= 10;
    const bool negative = minor < 0;
    // Negating in unsigned arithmetic also works for the smallest long long, whose positive value
    // doesn't fit in the signed type.
    const unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(minor)
                                                  : static_cast<unsigned long long>(minor);
    QString text = QString::number(magnitude / unit);
    // Padding keeps the leading zeros of the fraction: 1205 with two decimals has remainder 5 and
    // must read 12.05, not 12.5. The sign is added separately, so -5 becomes -0.05 even though its
    // whole part is zero.
    if (decimals > 0)
        text += QLatin1Char('.') + QString::number(magnitude % unit).rightJustified(decimals, QLatin1Char('0'));
    if (negative)
        text.prepend(QLatin1Char('-'));
    return text + QLatin1Char(' ') + QString::fromStdString(currency);
}

PlanUsageView::PlanUsageView(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("planUsage"));
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(12);
    async::spawn(load(), "PlanUsageDialog.load");
}

void PlanUsageView::clear() {
    panes::clearLayout(_layout);
}

// Replaces the content with a loading state, fetches the plan and the plan list together, then
// shows either the result or an error with a retry. The retry calls this method again, so it has
// to start from a clean layout and empty fields.
QCoro::Task<void> PlanUsageView::load() {
    QPointer<PlanUsageView> self = this;
    // Numbers this run so that an older one can tell it has been overtaken. If run 1 is still
    // waiting when run 2 starts, run 1 resumes with 1 against a stored 2 and returns without
    // touching the layout.
    const int generation = ++_generation;
    _plan.reset();
    _failure.reset();
    clear();
    _layout->addWidget(new LoadingState);
    Api* api = &_workspace->api;
    // The order of these two pushes fixes the meaning of the answers below: index 0 is the
    // account's plan and index 1 is the plan list with limitsEnabled.
    std::vector<QCoro::Task<Json>> both;
    both.push_back(api->request("GET", "/api/billing/plan"));
    both.push_back(api->request("GET", "/api/plans"));
    std::optional<std::vector<Json>> answers;
    std::exception_ptr failure;
    try {
        answers = co_await async::whenAll(std::move(both));
    } catch (...) {
        // The exception is stored so that success and failure both pass the same check for a
        // destroyed or overtaken view before anything is drawn.
        failure = std::current_exception();
    }
    if (!self || generation != _generation || !_workspace)
        co_return;
    clear();
    if (failure) {
        _failure = errorText(failure, _workspace->arabic);
        _layout->addWidget(new ErrorState(*_failure, {}, [this] { async::spawn(load(), "PlanUsageDialog.load"); }));
        co_return;
    }
    _plan = (*answers)[0];
    show((*answers)[0], (*answers)[1]);
}

// Draws one pair of answers into a layout that load() has just cleared. It appends without
// clearing, so calling it twice in a row would stack the content. Fields are tested for presence
// and type first, so a partial answer drops a section instead of throwing.
void PlanUsageView::show(const Json& p, const Json& l) {
    const bool ar = _workspace->arabic;
    const auto plan = p.find("plan");
    // The dash stays when the plan is missing or isn't a string. A plan key without a name below
    // is displayed as the server sent it.
    QString name = QStringLiteral("—");
    if (plan != p.end() && plan->is_string()) {
        const std::string key = plan->get<std::string>();
        name = key == "free" ? zorv::tr(ar, "Free", "مجانية")
             : key == "solo" ? QStringLiteral("Solo")
             : key == "team" ? QStringLiteral("Team")
                             : QString::fromStdString(key);
    }
    _layout->addWidget(panes::heading(name));
    _layout->addWidget(panes::smallText(QString::fromStdString(_workspace->workspaceName)));
    if (isNumber(p, "validUntil"))
        _layout->addWidget(plainLabel(zorv::tr(ar, "Active until %1", "سارية حتى %1").arg(dateLabel(p["validUntil"], ar))));
    const auto enabled = l.find("limitsEnabled");
    const bool limitsEnabled = enabled != l.end() && enabled->is_boolean() && enabled->get<bool>();
    const auto limits = p.find("limits");
    // Limits appear when the server says they are enabled and both counts are whole numbers. If
    // one condition fails, the text pointing to the administrator is shown, so a half-valid pair
    // isn't presented.
    if (limitsEnabled && limits != p.end() && limits->is_object() && isWhole(*limits, "devices") &&
        isWhole(*limits, "connections")) {
        QList<QWidget*> rows;
        // Captures rows by reference and is called within this block alone, while the list is
        // still alive.
        auto row = [&rows](const QString& title, const QString& value) {
            auto* r = new ListRow(title);
            r->setTrailing(new StatusPill(value, false, ZorvTone::neutral));
            r->setKeepTrailing(true);
            rows << r;
        };
        row(zorv::tr(ar, "Linked device limit", "حد الأجهزة المرتبطة"),
            QString::number(panes::whole(*limits, "devices", 0)));
        row(zorv::tr(ar, "Concurrent session limit", "حد الجلسات المتزامنة"),
            QString::number(panes::whole(*limits, "connections", 0)));
        const auto usage = p.find("usage");
        // The two time rows depend on the same usage object and are added together or not at all.
        // The device and session limits above are shown either way.
        if (usage != p.end() && usage->is_object() && isNumber(*usage, "usedSeconds") &&
            isNumber(*usage, "nextSessionSeconds") && isWhole(*usage, "windowHours")) {
            row(zorv::tr(ar, "Connected time in the past %1 hours", "وقت الاتصال خلال آخر %1 ساعة")
                    .arg(panes::whole(*usage, "windowHours", 0)),
                duration((*usage)["usedSeconds"].get<double>(), ar));
            row(zorv::tr(ar, "Time limit for your next session", "الحد الزمني لجلستك التالية"),
                duration((*usage)["nextSessionSeconds"].get<double>(), ar));
        }
        _layout->addWidget(new RowGroup(rows));
    } else {
        QLabel* text = plainLabel(zorv::tr(ar, "Contact your workspace administrator for the limits on this server.",
                                           "تواصل مع مسؤول مساحة العمل لمعرفة الحدود على هذا الخادم."));
        text->setWordWrap(true);
        _layout->addWidget(text);
    }
    const auto owner = p.find("owner");
    const auto checkout = p.find("checkout");
    // The pricing button is for owners on a server whose answer has a non-null checkout value. An
    // owner flag that isn't a real boolean counts as false.
    if (owner != p.end() && owner->is_boolean() && owner->get<bool>() && checkout != p.end() &&
        !checkout->is_null()) {
        QPushButton* pricing = panes::button(zorv::tr(ar, "View pricing", "عرض الأسعار"), "outlined");
        connect(pricing, &QPushButton::clicked, this, [this] { openPricing(); });
        _layout->addWidget(pricing, 0, Qt::AlignLeading);
    }
}

void PlanUsageView::openPricing() {
    if (!_workspace)
        return;
    const bool ar = _workspace->arabic;
    // Arabic pages sit at the root of the site and English ones under /en, so the path follows the
    // interface language.
    const QUrl url(QString::fromStdString(_workspace->api.baseAddress) +
                   (ar ? QStringLiteral("/pricing") : QStringLiteral("/en/pricing")));
    if (!QDesktopServices::openUrl(url))
        showNotice(this, zorv::tr(ar, "The page couldn’t open. Try again.", "تعذّر فتح الصفحة. حاول مرة أخرى."));
}

void openPlanUsage(QWidget* context, Workspace& workspace) {
    if (!context)
        return;
    auto* panel = new ToolPanel(zorv::tr(workspace.arabic, "Plan and usage", "الخطة والاستخدام"),
                                panes::scrolling(new PlanUsageView(workspace)), {}, 580, 520);
    if (workspace.arabic)
        panel->setLayoutDirection(Qt::RightToLeft);
    ToolPanel::open(context, panel);
}

BillingPane::BillingPane(Workspace& workspace, QWidget* parent) : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("billingPane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    hide();  // takes no space until the billing has loaded
    async::spawn(load(), "BillingPane.load");
}

// Makes one attempt. The pane was hidden in the constructor and show() is what reveals it, so
// after a failed request it stays hidden and takes no space. An answer that isn't an object is
// stored as an empty one and drawn as having no plan and no invoices.
QCoro::Task<void> BillingPane::load() {
    QPointer<BillingPane> self = this;
    Api* api = &_workspace->api;
    try {
        const Json billing = co_await api->request("GET", "/api/enterprise/billing");
        if (!self)
            co_return;
        _billing = billing.is_object() ? billing : Json::object();
        show();
    } catch (...) {
        // Billing stays silent: no error, no retry.
    }
}

// Hides QWidget::show() within this class, so the unqualified call in load() comes here. It
// rebuilds the content from _billing and makes the pane visible at the end, once everything is in
// place.
void BillingPane::show() {
    if (!_billing || !_workspace)
        return;
    const bool ar = _workspace->arabic;
    // The cast is unchecked and relies on the constructor having installed a QVBoxLayout, so a
    // change of layout type there must be made here as well.
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    panes::clearLayout(layout);
    const Json& b = *_billing;
    const auto planValue = b.find("plan");
    // A missing or null plan becomes "none", which selects the sentence without a plan name. A
    // value that isn't a string is shown as its JSON text, so the number 3 reads as 3.
    QString plan = QStringLiteral("none");
    if (planValue != b.end() && !planValue->is_null())
        plan = QString::fromStdString(planValue->is_string() ? planValue->get<std::string>() : planValue->dump());
    const long long seats = panes::whole(b, "seats", 0);
    const long long used = panes::whole(b, "seatsUsed", 0);
    layout->addWidget(panes::heading(zorv::tr(ar, "Plan and invoices", "الخطة والفواتير")));
    layout->addWidget(panes::smallText(
        plan == u"none"
            ? zorv::tr(ar, "No plan yet. %1 people on this team count as seats.",
                       "لا توجد خطة بعد. يُحتسب %1 من أعضاء هذا الفريق ضمن المقاعد.").arg(used)
            : zorv::tr(ar, "%1: %2 of %3 seats in use. Viewers are free.",
                       "%1: %2 من أصل %3 من المقاعد مستخدمة. لا رسوم على المشاهدين.").arg(plan).arg(used).arg(seats)));
    QList<QWidget*> rows;
    for (const Json& invoice : Api::rows(b, "invoices")) {
        const auto number = invoice.find("number");
        QString title;
        if (number != invoice.end() && !number->is_null())
            title = QString::fromStdString(number->is_string() ? number->get<std::string>() : number->dump());
        auto* row = new ListRow(title);
        row->setSubtitle(invoiceAmount(invoice) + QStringLiteral(" · ") + dateLabel(invoice.value("issued", Json()), ar));
        const std::string status = panes::text(invoice, "status");
        // Any status other than "paid" or "void", including a missing one, is shown as still to
        // pay.
        row->setStatus(status == "paid"   ? new StatusPill(zorv::tr(ar, "Paid", "مدفوعة"), false, ZorvTone::success)
                       : status == "void" ? new StatusPill(zorv::tr(ar, "Cancelled", "ملغاة"), false, ZorvTone::neutral)
                                          : new StatusPill(zorv::tr(ar, "To pay", "مستحقة الدفع"), false, ZorvTone::warning));
        rows << row;
    }
    if (!rows.isEmpty())
        layout->addWidget(new RowGroup(rows));
    layout->addWidget(new Divider);
    setVisible(true);
}

// ---- access tokens ----

namespace {

// Display texts alone; which scopes are offered comes from the server's list. Adding a row here
// changes a label and doesn't grant or offer anything.
constexpr KeyedText kScopeLabels[] = {
    {"devices:read", {"Devices", "الأجهزة"}},
    {"sessions:read", {"Session history", "سجل الجلسات"}},
    {"team:read", {"Team members, if you can see them", "أعضاء الفريق، إن كان بإمكانك رؤيتهم"}},
    {"audit:read", {"Activity, if you can see it", "سجل النشاط، إن كان بإمكانك رؤيته"}},
};

// Days offered in NewTokenDialog, in display order. The dialog preselects by position, so
// inserting or reordering entries changes the default choice.
constexpr int kLifetimes[] = {30, 90, 180, 365};

}  // namespace

QString scopeLabel(std::string_view key, bool arabic) {
    for (const KeyedText& row : kScopeLabels)
        if (key == row.key)
            return row.text.pick(arabic);
    // A scope without a label is shown by its key, so one newly offered by the server remains
    // usable. The length is passed because a string_view need not end in a null character.
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// Creates the widgets for all states once, and refresh() chooses which are visible. The create
// button isn't placed in this layout: openApiTokens() passes the view's createButton() to the
// panel as its action.
ApiTokensView::ApiTokensView(Workspace& workspace, QWidget* parent) : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("apiTokens"));
    const bool ar = workspace.arabic;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    QLabel* intro = plainLabel(zorv::tr(ar, "A token lets a script read through the Zorv API. It can never start a session or control a computer, and it never has more access than you do.",
                                        "يتيح رمز الوصول لبرنامج نصي القراءة عبر واجهة Zorv البرمجية. لا يمكنه أبدًا بدء جلسة أو التحكم في حاسوب، ولا يملك صلاحيات أكثر مما لديك."));
    intro->setWordWrap(true);
    layout->addWidget(intro);
    _errorNotice = new InlineNotice({}, true);
    _errorNotice->hide();
    layout->addWidget(_errorNotice);
    _loadingView = new LoadingState;
    layout->addWidget(_loadingView);
    _empty = plainLabel(zorv::tr(ar, "You have no tokens.", "ليست لديك رموز وصول."));
    layout->addWidget(_empty);
    _rows = new RowGroup;
    layout->addWidget(_rows);
    _create = panes::button(zorv::tr(ar, "Create a token", "إنشاء رمز وصول"));
    connect(_create, &QPushButton::clicked, this, [this] { async::spawn(create(), "ApiTokensDialog.create"); });
    refresh();
    async::spawn(load(), "ApiTokensDialog.load");
}

// Reads the tokens together with the scopes that the new-token dialog may offer. It handles its
// own errors by storing them in _error, so callers such as remove() don't see a failed reload as
// an exception. An earlier list stays in _tokens when a reload fails.
QCoro::Task<void> ApiTokensView::load() {
    QPointer<ApiTokensView> self = this;
    _loading = true;
    refresh();
    try {
        const Json answer = co_await _workspace->api.request("GET", "/api/tokens");
        if (!self)
            co_return;
        std::vector<Json> tokens = Api::rows(answer, "tokens");
        std::vector<std::string> scopes;
        // Entries that aren't strings are skipped, and a missing list leaves no scopes, in which
        // case the dialog has no boxes to tick.
        if (const auto list = answer.find("scopes"); list != answer.end() && list->is_array())
            for (const Json& key : *list)
                if (key.is_string())
                    scopes.push_back(key.get<std::string>());
        _tokens = std::move(tokens);
        _scopes = std::move(scopes);
        // A good list clears an earlier failure, so no stale error sits above it.
        _error.reset();
    } catch (...) {
        if (!self)
            co_return;
        _error = errorText(std::current_exception(), _workspace && _workspace->arabic);
    }
    _loading = false;
    refresh();
}

// Derives what is visible from _tokens, _error, _loading and _busy, so callers set those fields
// first and then call this. After a failed reload the error and the previous list can appear
// together.
void ApiTokensView::refresh() {
    const bool ar = _workspace && _workspace->arabic;
    _errorNotice->setVisible(bool(_error));
    if (_error)
        _errorNotice->setMessage(*_error);
    // The loading state is for the first load alone. Once a list exists, a reload runs behind the
    // visible rows.
    _loadingView->setVisible(!_tokens && !_error);
    _empty->setVisible(_tokens && _tokens->empty());
    _rows->setVisible(_tokens && !_tokens->empty());
    // Rows are rebuilt just when the list has changed, which keeps the existing buttons through
    // refreshes that alter no more than the busy state.
    if (_tokens && *_tokens != _shown) {
        _shown = *_tokens;
        QList<QWidget*> rows;
        for (const Json& token : *_tokens) {
            auto* row = new ListRow(QString::fromStdString(panes::text(token, "name")));
            auto* details = new QWidget;
            auto* lines = new QVBoxLayout(details);
            lines->setContentsMargins(0, 0, 0, 0);
            lines->setSpacing(2);
            QLabel* prefix = panes::smallText(QString::fromStdString(panes::text(token, "prefix")) + QStringLiteral("…"));
            // A token prefix is Latin text, so it stays left to right and left aligned even when
            // the panel around it is mirrored for Arabic.
            prefix->setLayoutDirection(Qt::LeftToRight);
            prefix->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            lines->addWidget(prefix);
            QStringList scopes;
            if (const auto list = token.find("scopes"); list != token.end() && list->is_array())
                for (const Json& key : *list)
                    if (key.is_string())
                        scopes << scopeLabel(key.get<std::string>(), ar);
            lines->addWidget(panes::smallText(scopes.join(QStringLiteral(" · "))));
            lines->addWidget(panes::smallText(zorv::tr(ar, "Ends %1. Last used %2.", "ينتهي في %1. آخر استخدام: %2.")
                                                  .arg(dateLabel(token.value("expires", Json()), ar),
                                                       dateLabel(token.value("lastUsed", Json()), ar))));
            row->setDetails(details);
            auto* remove = new QToolButton;
            remove->setText(QStringLiteral("🗑"));
            remove->setToolTip(zorv::tr(ar, "Delete token", "حذف رمز الوصول"));
            // The button shows nothing but a symbol, so the token's name is added to tell one
            // delete button from another for assistive technology.
            remove->setAccessibleName(remove->toolTip() + QStringLiteral(": ") +
                                      QString::fromStdString(panes::text(token, "name")));
            connect(remove, &QToolButton::clicked, this, [this, token] {
                async::spawn(this->remove(token), "ApiTokensDialog.delete");
            });
            row->setTrailing(remove);
            row->setKeepTrailing(true);
            rows << row;
        }
        _rows->setRows(rows);
    }
    // Runs on each refresh, not just after a rebuild, so that rows already on screen are disabled
    // while a deletion is under way.
    for (QWidget* row : _rows->rows())
        for (QToolButton* b : row->findChildren<QToolButton*>())
            b->setEnabled(!_busy);
    // Creation needs the scopes from a completed load, so the button stays disabled after a failed
    // first load.
    _create->setEnabled(!_busy && !_loading && _tokens.has_value());
}

// Opens the dialog with a copy of the scopes and suspends until its route closes. The token text
// stays in the dialog; what comes back is whether one was issued.
QCoro::Task<void> ApiTokensView::create() {
    if (!_workspace || !_tokens)
        co_return;
    QPointer<ApiTokensView> self = this;
    auto* dialog = new NewTokenDialog(*_workspace, _scopes);
    DialogRoute* route = DialogRoute::open(this, dialog, false);
    connect(dialog, &NewTokenDialog::finished, route, [route](bool issued) { route->close(issued); });
    dialog->nameField()->setFocus(Qt::OtherFocusReason);
    const QVariant result = co_await route->closed();
    // True comes from the Done button on the token face. Cancelling, or closing without a result,
    // leaves the list as it is and saves a request.
    if (self && result.isValid() && result.toBool())
        co_await load();
}

// Confirms, deletes and reloads. The token is taken by value because the row that supplied it may
// be rebuilt while this coroutine is suspended.
QCoro::Task<void> ApiTokensView::remove(Json token) {
    if (!_workspace)
        co_return;
    QPointer<ApiTokensView> self = this;
    const bool ar = _workspace->arabic;
    const QString name = QString::fromStdString(panes::text(token, "name"));
    const bool confirmed = co_await confirmAction(
        this, zorv::tr(ar, "Scripts using it stop working straight away.", "تتوقف البرامج النصية التي تستخدمه عن العمل فورًا."),
        zorv::tr(ar, "Delete token", "حذف رمز الوصول"), zorv::tr(ar, "Delete %1?", "حذف %1؟").arg(name), true);
    if (!confirmed || !self || !_workspace)
        co_return;
    // Set after the confirmation and held until the reload has finished, so the outdated row can't
    // be clicked again between the DELETE and the new list.
    _busy = true;
    _error.reset();
    refresh();
    try {
        co_await _workspace->api.request("DELETE", "/api/tokens/" + Api::pathSegment(panes::text(token, "id")));
        if (self)
            co_await load();
    } catch (...) {
        if (self)
            _error = errorText(std::current_exception(), ar);
    }
    if (!self)
        co_return;
    _busy = false;
    refresh();
}

// Holds two faces under one title: the form built here, and the token face that showToken() adds
// after success. The dialog doesn't close itself. It emits finished, and ApiTokensView::create()
// closes the route.
NewTokenDialog::NewTokenDialog(Workspace& workspace, std::vector<std::string> scopes, QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _scopes(std::move(scopes)) {
    setObjectName(QStringLiteral("newTokenDialog"));
    const bool ar = workspace.arabic;
    if (ar)
        setLayoutDirection(Qt::RightToLeft);
    auto* body = new QWidget;
    _layout = new QVBoxLayout(body);
    _layout->setContentsMargins(4, 4, 4, 0);
    _layout->setSpacing(12);
    _title = plainLabel(zorv::tr(ar, "Create a token", "إنشاء رمز وصول"));
    setTextStyle(_title, ZorvDesign::current().text.titleLarge);
    _layout->addWidget(_title);
    _form = new QWidget;
    auto* form = new QVBoxLayout(_form);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(10);
    _name = new QLineEdit;
    _name->setMaxLength(60);
    _name->setPlaceholderText(zorv::tr(ar, "What is it for?", "ما الغرض منه؟"));
    _name->setAccessibleName(_name->placeholderText());
    form->addWidget(_name);
    form->addWidget(panes::heading(zorv::tr(ar, "What it can read", "ما يمكنه قراءته")));
    for (const std::string& key : _scopes) {
        auto* box = new QCheckBox(scopeLabel(key, ar));
        // The toggles keep _chosen up to date, and that is later sent as the scopes. The key is
        // captured by copy, so the handler doesn't depend on the string inside _scopes.
        connect(box, &QCheckBox::toggled, this,
                [this, key](bool on) { panes::choose(_chosen, key, on); });
        form->addWidget(box);
        _boxes.push_back(box);
    }
    const QString works = zorv::tr(ar, "Works for", "صالح لمدة");
    QLabel* worksLabel = plainLabel(works);
    form->addWidget(worksLabel);
    _lifetime = panes::choice(works);
    for (int days : kLifetimes)
        _lifetime->addItem(ar ? countLabel(days, kDayCount, true) : QStringLiteral("%1 days").arg(days), days);
    // Index 1 is the 90-day entry of kLifetimes. It is set before the signal is connected, so this
    // line doesn't write _days. The initial value of _days therefore has to agree with the entry
    // selected here.
    _lifetime->setCurrentIndex(1);
    connect(_lifetime, &QComboBox::currentIndexChanged, this, [this] { _days = _lifetime->currentData().toInt(); });
    form->addWidget(_lifetime, 0, Qt::AlignLeading);
    _errorNotice = new InlineNotice({}, true);
    _errorNotice->hide();
    form->addWidget(_errorNotice);
    const DialogButtons buttons =
        addDialogButtons(form, zorv::tr(ar, "Cancel", "إلغاء"), zorv::tr(ar, "Create", "إنشاء"));
    _cancel = buttons.cancel;
    _createButton = buttons.confirm;
    _layout->addWidget(_form);
    connect(_cancel, &QPushButton::clicked, this, [this] { Q_EMIT finished(false); });
    connect(_createButton, &QPushButton::clicked, this, [this] { async::spawn(create(), "NewTokenDialog.create"); });
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new Pane(body, 24));
    setFixedWidth(480);
}

void NewTokenDialog::keyPressEvent(QKeyEvent* event) {
    // Escape is "Cancel" on the form, and nothing while busy or once the token shows.
    if (event->key() == Qt::Key_Escape) {
        // Accepted even when nothing happens, so that Escape doesn't travel on to a parent widget
        // that might close the dialog while a token is being created or shown.
        event->accept();
        if (!_busy && !_token)
            Q_EMIT finished(false);
        return;
    }
    QWidget::keyPressEvent(event);
}

// Copies _busy and _error into the form's widgets. It hides QWidget::update() in this class, so an
// unqualified update() runs this and doesn't schedule a repaint.
void NewTokenDialog::update() {
    const bool ar = _workspace && _workspace->arabic;
    _name->setEnabled(!_busy);
    for (QCheckBox* box : _boxes)
        box->setEnabled(!_busy);
    _lifetime->setEnabled(!_busy);
    _cancel->setEnabled(!_busy);
    _createButton->setEnabled(!_busy);
    _createButton->setText(_busy ? zorv::tr(ar, "Saving…", "جارٍ الحفظ…") : zorv::tr(ar, "Create", "إنشاء"));
    _errorNotice->setVisible(bool(_error));
    if (_error)
        _errorNotice->setMessage(*_error);
}

// Validates the form, sends the request through the recent sign-in step and switches to the token
// face. On failure the form is enabled again with the entered name and choices intact.
QCoro::Task<void> NewTokenDialog::create() {
    // Stops a second click while a request is running, and a further request once a token exists,
    // so one dialog issues at most one token.
    if (_busy || _token || !_workspace)
        co_return;
    QPointer<NewTokenDialog> self = this;
    const bool ar = _workspace->arabic;
    const QString name = _name->text().trimmed();
    if (name.isEmpty() || _chosen.empty()) {
        _error = zorv::tr(ar, "Give it a name and choose what it can read.", "أعطه اسمًا واختر ما يمكنه قراءته.");
        update();
        co_return;
    }
    _busy = true;
    _error.reset();
    update();
    Json body = Json::object();
    // The line edit already limits typing to 60 characters; cutting again here keeps the limit
    // with the request itself.
    body["name"] = name.left(60).toStdString();
    body["scopes"] = _chosen;
    body["days"] = _days;
    Api* api = &_workspace->api;
    // Captures the API pointer and a copy of the body, so running it doesn't read the dialog's
    // fields, which may have gone by then.
    std::function<QCoro::Task<Json>()> post = [api, body] { return api->request("POST", "/api/tokens", body); };
    std::exception_ptr failure;
    std::optional<QString> token;
    try {
        const Json reply = co_await withRecentSignIn<Json>(this, *_workspace, post,
                                                           TextPair{"Creating the access token", "إنشاء رمز الوصول"});
        const auto text = reply.find("token");
        // A reply without a token string is turned into an exception, so it takes the same path as
        // a failed request and doesn't lead to an empty token face.
        if (text == reply.end() || !text->is_string())
            throw ApiException("The server returned an unexpected response.", 502);
        token = QString::fromStdString(text->get<std::string>());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    _busy = false;
    if (failure) {
        _error = errorText(failure, _workspace && _workspace->arabic);
        update();
        co_return;
    }
    // From here on Escape no longer closes the dialog and create() returns at once. The field must
    // be set before showToken(), which dereferences it.
    _token = token;
    showToken();
}

// Hides the form and puts the token in its place. Done emits finished(true), which makes the token
// list reload and show the new entry.
void NewTokenDialog::showToken() {
    const bool ar = _workspace && _workspace->arabic;
    _form->hide();
    _title->setText(zorv::tr(ar, "Save your token", "احفظ رمز الوصول"));
    _tokenFace = new QWidget;
    auto* face = new QVBoxLayout(_tokenFace);
    face->setContentsMargins(0, 0, 0, 0);
    face->setSpacing(12);
    face->addWidget(new InlineNotice(zorv::tr(ar, "This is the only time it is shown. Keep it somewhere safe, and treat it like a password.",
                                              "هذه هي المرة الوحيدة التي يظهر فيها. احفظه في مكان آمن وعامله ككلمة مرور."),
                                     false, ZorvTone::warning));
    face->addWidget(new CopyableText(*_token, ZorvDesign::current().text.bodyMedium, Qt::AlignLeft,
                                     Qt::LeftToRight));
    face->addWidget(new CopyButton(*_token, zorv::tr(ar, "Copy key", "نسخ المفتاح")), 0, Qt::AlignLeading);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton* done = panes::button(zorv::tr(ar, "Done", "تم"));
    connect(done, &QPushButton::clicked, this, [this] { Q_EMIT finished(true); });
    buttons->addWidget(done);
    face->addLayout(buttons);
    _layout->addWidget(_tokenFace);
    done->setFocus(Qt::OtherFocusReason);
}

void openApiTokens(QWidget* context, Workspace& workspace) {
    // Returns without opening anything when nobody is signed in or the user's role is viewer. The
    // user is tested before the role is read because it is dereferenced there.
    if (!context || !workspace.user || panes::text(*workspace.user, "role") == "viewer")
        return;
    auto* view = new ApiTokensView(workspace);
    auto* panel = new ToolPanel(zorv::tr(workspace.arabic, "Access tokens", "رموز الوصول"), panes::scrolling(view),
                                {view->createButton()}, 620, 640);
    if (workspace.arabic)
        panel->setLayoutDirection(Qt::RightToLeft);
    ToolPanel::open(context, panel);
}

}  // namespace zorv
