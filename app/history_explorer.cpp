/*
 * Shows past sessions, or activity events in audit mode, one page at a time with search, date and
 * status filters. A filter change goes through apply, which returns to the first page and calls
 * fetch; the paging buttons move along a stack of cursors and call fetch directly. fetch asks the
 * server for the page on top of that stack, and refresh then brings the controls and the list in
 * line with the loading, error and row state. The loading flag keeps the paging buttons from
 * starting a second request meanwhile. Export writes out the rows already held.
 */
#include "app/history_explorer.h"

#include <QBoxLayout>
#include <QCalendarWidget>
#include <QLineEdit>
#include <QPushButton>
#include <QTransform>
#include <QToolButton>

#include "app/api.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/main.h"
#include "app/media_tools_native.h"
#include "app/media_tools_save.h"
#include "app/pages/common.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

using Json = nlohmann::ordered_json;

namespace {

// The chips are checkable but not grouped, so Qt does not keep them exclusive: refresh checks the
// one whose value matches the current status.
QPushButton* chip(const QString& text) {
    auto* b = new QPushButton(text);
    b->setCheckable(true);
    b->setProperty("zorvButton", QStringLiteral("outlined"));
    return b;
}

// Two calendars, "From" and "Until", from 1 January 2020 to today.
class RangeDialog : public QWidget {
public:
    RangeDialog(bool ar, std::optional<std::pair<QDate, QDate>> range) {
        setObjectName(QStringLiteral("dateRange"));
        auto* outer = new QVBoxLayout(this);
        auto* card = new Pane(nullptr, 20);
        outer->addWidget(card);
        auto* body = new QWidget;
        auto* column = new QVBoxLayout(body);
        auto* title = plainLabel(zorv::tr(ar, "Dates", "التواريخ"));
        setTextStyle(title, ZorvDesign::current().text.titleLarge);
        column->addWidget(title);
        auto* row = new QHBoxLayout;
        const QDate today = QDate::currentDate();
        for (int i = 0; i < 2; ++i) {
            auto* box = new QVBoxLayout;
            box->addWidget(plainLabel(i == 0 ? zorv::tr(ar, "From", "من") : zorv::tr(ar, "Until", "حتى")));
            auto* cal = new QCalendarWidget;
            cal->setLocale(appLocale(ar));
            cal->setMinimumDate(QDate(2020, 1, 1));
            cal->setMaximumDate(today);
            // Without an earlier range both calendars start on today, so saving at once gives a
            // range of that single day.
            cal->setSelectedDate(range ? (i == 0 ? range->first : range->second) : today);
            cal->setAccessibleName(i == 0 ? zorv::tr(ar, "From", "من") : zorv::tr(ar, "Until", "حتى"));
            box->addWidget(cal);
            row->addLayout(box);
            (i == 0 ? _from : _until) = cal;
        }
        column->addLayout(row);
        const DialogButtons buttons = addDialogButtons(column, zorv::tr(ar, "Cancel", "إلغاء"), zorv::tr(ar, "Save", "حفظ"));
        auto* cancel = buttons.cancel;
        auto* ok = buttons.confirm;
        card->setChild(body);
        // Closing without a value is how a cancelled choice reaches chooseDates, which then leaves
        // the range as it was.
        connect(cancel, &QPushButton::clicked, this, [this] {
            if (route)
                route->close();
        });
        connect(ok, &QPushButton::clicked, this, [this] {
            if (!route)
                return;
            // The two calendars don't limit each other, so the dates may come in reverse: From 20
            // May and Until 3 May is saved as 3 May to 20 May.
            QDate a = _from->selectedDate(), b = _until->selectedDate();
            if (b < a)
                std::swap(a, b);
            route->close(QVariant::fromValue(QList<QDate>{a, b}));
        });
    }
    // Filled in by chooseDates after the dialog is opened, because the route is made from the
    // dialog. Both buttons check it, as it is null before that and after the route is gone.
    QPointer<DialogRoute> route;
    QCalendarWidget *_from, *_until;
};

}  // namespace

// build has to come first, since refresh touches the widgets it makes. Nothing is requested here;
// open starts the first fetch once the panel is up.
HistoryExplorer::HistoryExplorer(Api& api, bool arabic, bool audit, bool canExport, QWidget* parent)
    : QWidget(parent), _api(&api), _arabic(arabic), _audit(audit), _canExport(canExport) {
    setObjectName(QStringLiteral("historyExplorer"));
    build();
    refresh();
}

DialogRoute* HistoryExplorer::open(QWidget* context, Api& api, bool arabic, bool audit,
                                   bool canExport) {
    if (!context)
        return nullptr;
    auto* explorer = new HistoryExplorer(api, arabic, audit, canExport);
    // build makes these buttons without adding them to its own column; they are handed to the
    // panel as its actions. Export joins them only where exporting is allowed.
    QList<QWidget*> actions{explorer->_newer, explorer->_older};
    if (explorer->_export)
        actions << explorer->_export;
    auto* panel = new ToolPanel(audit ? zorv::tr(arabic, "All activity", "كل النشاط")
                                      : zorv::tr(arabic, "Find older sessions", "البحث عن جلسات أقدم"),
                                explorer, actions, 680, 640);
    panel->setObjectName(QStringLiteral("historyPanel"));
    if (arabic)
        panel->setLayoutDirection(Qt::RightToLeft);
    DialogRoute* route = ToolPanel::open(context, panel);
    // The route is returned without waiting for the first page, so the caller gets a panel that
    // fills in later.
    async::spawn(explorer->fetch(), "history page");
    return route;
}

void HistoryExplorer::build() {
    const bool ar = _arabic;
    QVBoxLayout* column = scrollingColumn(this);

    auto* searchRow = new QHBoxLayout;
    _search = new QLineEdit;
    _search->setMaxLength(120);
    const QString label = _audit ? zorv::tr(ar, "Search activity", "البحث في النشاط")
                                 : zorv::tr(ar, "Name, code or note", "الاسم أو الرمز أو الملاحظة");
    _search->setPlaceholderText(label);
    _search->setAccessibleName(label);
    connect(_search, &QLineEdit::returnPressed, this, [this] { async::spawn(apply(), "history"); });
    _searchButton = new QToolButton;
    _searchButton->setIcon(zorvIcon(ZorvIcon::search, ZorvDesign::current().scheme.onSurface));
    _searchButton->setToolTip(zorv::tr(ar, "Search", "بحث"));
    _searchButton->setAccessibleName(_searchButton->toolTip());
    connect(_searchButton, &QToolButton::clicked, this, [this] { async::spawn(apply(), "history"); });
    searchRow->addWidget(_search, 1);
    searchRow->addWidget(_searchButton);
    column->addLayout(searchRow);

    auto* filters = new QHBoxLayout;
    _dates = new QPushButton(zorv::tr(ar, "Dates", "التواريخ"));
    _dates->setProperty("zorvButton", QStringLiteral("outlined"));
    connect(_dates, &QPushButton::clicked, this, [this] { async::spawn(chooseDates(), "dates"); });
    filters->addWidget(_dates);
    // Stands in for the plain Dates button while a range is set: its text opens the calendars
    // again with that range, and its cross drops the range. refresh shows one or the other.
    _rangeChip = new QWidget;
    auto* chipRow = new QHBoxLayout(_rangeChip);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(0);
    _rangeText = new QPushButton;
    _rangeText->setProperty("zorvButton", QStringLiteral("outlined"));
    connect(_rangeText, &QPushButton::clicked, this, [this] { async::spawn(chooseDates(), "dates"); });
    _rangeClear = new QToolButton;
    _rangeClear->setAutoRaise(true);
    _rangeClear->setIcon(zorvIcon(ZorvIcon::close, ZorvDesign::current().scheme.onSurface, 16));
    _rangeClear->setToolTip(zorv::tr(ar, "Clear dates", "مسح التواريخ"));
    _rangeClear->setAccessibleName(_rangeClear->toolTip());
    connect(_rangeClear, &QToolButton::clicked, this, [this] {
        _range.reset();
        async::spawn(apply(), "history");
    });
    chipRow->addWidget(_rangeText);
    chipRow->addWidget(_rangeClear);
    filters->addWidget(_rangeChip);
    // Activity has no status filter, so in audit mode the chip list stays empty and the loop over
    // it in refresh does nothing.
    if (!_audit) {
        const std::pair<QString, QString> chips[] = {
            {QStringLiteral("all"), zorv::tr(ar, "All", "الكل")},
            {QStringLiteral("active"), zorv::tr(ar, "Active", "النشطة")},
            {QStringLiteral("closed"), zorv::tr(ar, "Finished", "المنتهية")}};
        for (const auto& [value, text] : chips) {
            QPushButton* c = chip(text);
            c->setProperty("value", value);
            // The handler keeps its own copy of the value, because the array it comes from ends
            // with build.
            connect(c, &QPushButton::clicked, this, [this, value = value] {
                // A click on the chip already chosen would uncheck it; the refresh inside fetch
                // checks it again from the status.
                _status = value;
                async::spawn(apply(), "history");
            });
            filters->addWidget(c);
            _statusChips.push_back(c);
        }
    }
    filters->addStretch(1);
    column->addLayout(filters);
    column->addWidget(new Divider);
    _listBox = new QVBoxLayout;
    column->addLayout(_listBox);
    column->addStretch(1);

    _newer = new QPushButton(zorv::tr(ar, "Newer", "الأحدث"));
    // "Newer" points left, "Older" right: the forward chevron and its mirror image.
    const QPixmap forward = zorvIcon(ZorvIcon::chevronForward, ZorvDesign::current().scheme.primary).pixmap(20);
    // Mirrored with the text direction, as the reading order turns.
    const QPixmap back = forward.transformed(QTransform().scale(-1, 1));
    _newer->setIcon(QIcon(_arabic ? forward : back));
    _newer->setProperty("zorvButton", QStringLiteral("text"));
    connect(_newer, &QPushButton::clicked, this, [this] {
        // The bottom entry stands for the first page and must stay, since query reads the top of
        // the stack without checking. From the third page, [none, A, B] becomes [none, A], which
        // is the second.
        if (_cursors.size() < 2 || _loading)
            return;
        _cursors.pop_back();
        async::spawn(fetch(), "history page");
    });
    _older = new QPushButton(zorv::tr(ar, "Older", "الأقدم"));
    _older->setProperty("zorvButton", QStringLiteral("text"));
    _older->setIcon(QIcon(_arabic ? back : forward));
    connect(_older, &QPushButton::clicked, this, [this] {
        // After a failed fetch the next cursor is still that of the last page that loaded. If A
        // was pushed and its page failed, going on would push A a second time, so the way forward
        // is a retry.
        if (!_next || _loading || _error)
            return;
        _cursors.push_back(_next);
        async::spawn(fetch(), "history page");
    });
    if (_canExport) {
        _export = new QPushButton(zorv::tr(ar, "Export", "تصدير"));
        _export->setProperty("zorvButton", QStringLiteral("outlined"));
        _export->setIcon(zorvIcon(ZorvIcon::download, ZorvDesign::current().scheme.primary));
        connect(_export, &QPushButton::clicked, this, [this] { async::spawn(exportPage(), "export"); });
    }
}

// Reads the search text that was last applied, not what the field holds now, so paging stays
// within one search while new words are being typed. The cursor stack must not be empty.
history::Query HistoryExplorer::query() const {
    history::Query q;
    q.audit = _audit;
    q.search = _applied;
    q.status = _status;
    q.cursor = _cursors.back();
    if (_range) {
        q.from = _range->first;
        q.until = _range->second;
    }
    return q;
}

QString HistoryExplorer::shortDate(QDate date) const {
    return appLocale(_arabic).toString(date, QStringLiteral("d MMM yyyy"));
}

// Loads the page named by the top cursor. Both outcomes end in the same last refresh, so the
// controls are freed after a failure as well.
QCoro::Task<void> HistoryExplorer::fetch() {
    // The panel can be closed while the request is under way. This pointer then turns null, and it
    // has to be tested after the wait before any member is touched.
    QPointer<HistoryExplorer> self = this;
    _loading = true;
    _error.reset();
    // Shows the loading state and locks the controls before the request goes out.
    refresh();
    const std::string path = history::path(query());
    try {
        const Json answer = co_await _api->request("GET", path);
        if (!self)
            co_return;
        _rows = Api::rows(answer, _audit ? "events" : "sessions");
        const auto next = json::string(answer, "nextCursor");
        // An answer without a next cursor marks the last page, and refresh then disables Older.
        _next = next ? std::optional<QString>(QString::fromStdString(*next)) : std::nullopt;
    } catch (...) {
        if (!self)
            co_return;
        // The rows and next cursor of the page before are not cleared here; the error state hides
        // those rows and keeps Older and Export disabled.
        _error = errorText(std::current_exception(), _arabic);
    }
    _loading = false;
    refresh();
}

QCoro::Task<void> HistoryExplorer::apply() {
    // Typed text takes effect here, so words left in the search field also count when a date or
    // status change brings the call.
    _applied = _search->text().trimmed();
    // Cursors were handed out for the previous filters, so the stack goes back to one empty entry,
    // the first page.
    _cursors.assign(1, std::nullopt);
    co_await fetch();
}

QCoro::Task<void> HistoryExplorer::chooseDates() {
    QPointer<HistoryExplorer> self = this;
    auto* dialog = new RangeDialog(_arabic, _range);
    if (_arabic)
        dialog->setLayoutDirection(Qt::RightToLeft);
    // The route is opened first and then given to the dialog, whose buttons do nothing without it.
    // The coroutine then sleeps until the route closes.
    DialogRoute* route = DialogRoute::open(this, dialog, true);
    dialog->route = route;
    const QVariant result = co_await route->closed();
    // The explorer may be gone by the time the dialog closes, and a cancelled dialog gives an
    // invalid value; in either case nothing is fetched.
    if (!self || !result.isValid())
        co_return;
    const QList<QDate> range = result.value<QList<QDate>>();
    if (range.size() != 2)
        co_return;
    // The dialog has already put the earlier date first. Applying starts again from the first
    // page.
    _range = std::make_pair(range[0], range[1]);
    co_await apply();
}

// Saves just the page on screen, from memory and without a new request. For page number 2 of the
// sessions the file is offered as zorv-sessions-page-2.json.
QCoro::Task<void> HistoryExplorer::exportPage() {
    QPointer<HistoryExplorer> self = this;
    const QString name = QStringLiteral("zorv-%1-page-%2.json")
                             .arg(_audit ? QStringLiteral("activity") : QStringLiteral("sessions"))
                             .arg(pageNumber());
    try {
        co_await saveLocalFile(this, name, rowsJson(_rows).toUtf8());
    } catch (...) {
        // Saving may outlast the panel, so the notice is shown only if the explorer still exists.
        if (self)
            showNotice(this, zorv::tr(_arabic, "The file couldn’t be saved.", "تعذّر حفظ الملف."));
    }
}

// Derives every control's state from the members and holds no state of its own, so it can be
// called after any change to them. It needs the widgets from build.
void HistoryExplorer::refresh() {
    const bool ar = _arabic;
    _search->setEnabled(!_loading);
    _searchButton->setEnabled(!_loading);
    _dates->setVisible(!_range);
    _dates->setEnabled(!_loading);
    _rangeChip->setVisible(bool(_range));
    if (_range)
        _rangeText->setText(shortDate(_range->first) + QStringLiteral(" – ") +
                            shortDate(_range->second));
    _rangeText->setEnabled(!_loading);
    _rangeClear->setEnabled(!_loading);
    for (QPushButton* c : _statusChips) {
        c->setChecked(c->property("value").toString() == _status);
        c->setEnabled(!_loading);
    }
    // Newer stays open after an error, as it returns to a page whose cursor is already known,
    // while Older needs the cursor from a successful answer.
    _newer->setEnabled(!_loading && _cursors.size() >= 2);
    _older->setEnabled(!_loading && !_error && _next.has_value());
    if (_export)
        _export->setEnabled(!_loading && !_error && !_rows.empty());
    (void)ar;
    list();
}

// Replaces the content under the filters with one of four views: loading, error, empty or rows.
// Loading is tested before the error, and the error before the rows, because old rows may still be
// held in both cases.
void HistoryExplorer::list() {
    const bool ar = _arabic;
    // The key sums up what would be shown. Its first letter keeps the states apart, so an error
    // text can't match a set of rows.
    std::string key = _loading ? "L" : _error ? "E" + _error->toStdString() : "R";
    if (!_loading && !_error)
        key += rowsJson(_rows).toStdString();
    // An unchanged key keeps the present widgets, which saves rebuilding the rows when refresh was
    // called for something else.
    if (key == _listKey && _listContent)
        return;
    _listKey = key;
    // The old content may be the error view whose retry button is still handling the click that
    // led here, so it is deleted later rather than at once. Hiding it keeps it from showing beside
    // its replacement until then.
    if (_listContent) {
        _listContent->hide();
        _listContent->deleteLater();
    }
    if (_loading) {
        _listContent = new LoadingState;
    } else if (_error) {
        // The retry handler is held by another widget, so it checks that the explorer still
        // exists. A retry asks for the same page, as the cursor stack was not touched by the
        // failure.
        QPointer<HistoryExplorer> self = this;
        _listContent = new ErrorState(*_error, {}, [self] {
            if (self)
                async::spawn(self->fetch(), "history page");
        });
    } else if (_rows.empty()) {
        _listContent = new EmptyState(_audit ? ZorvIcon::receipt : ZorvIcon::history,
                                      zorv::tr(ar, "Nothing found", "لم يُعثر على شيء"),
                                      zorv::tr(ar, "Try other words or another date.",
                                         "جرّب كلمات أخرى أو تاريخًا آخر."));
    } else {
        auto* box = new QWidget;
        auto* rows = new QVBoxLayout(box);
        rows->setContentsMargins(0, 0, 0, 0);
        bool first = true;
        for (const Json& r : _rows) {
            if (!first)
                rows->addWidget(new Divider);
            first = false;
            auto* row = new ListRow;
            row->setNarrowWidth(560);
            // May be null when a row has no creation time; an empty JSON value is then passed to
            // the date label instead.
            const Json* created = json::field(r, "created");
            if (_audit) {
                row->setTitle(auditEvent(json::string(r, "event").value_or(""), ar));
                auto* date = plainLabel(dateLabel(created ? *created : Json(), ar));
                setTextStyle(date, ZorvDesign::current().text.bodySmall);
                row->setStatus(date);
            } else {
                // A session without a peer name gets a general title, which also feeds the avatar,
                // so neither is built from an empty string.
                QString title = QString::fromStdString(json::string(r, "peer_name").value_or(""));
                if (title.isEmpty())
                    title = zorv::tr(ar, "Support session", "جلسة دعم");
                row->setTitle(title);
                row->setLeading(new Avatar(title));
                QString subtitle = dateLabel(created ? *created : Json(), ar);
                const QString code = QString::fromStdString(json::string(r, "code").value_or(""));
                // The code is added after the date only when there is one, so no separator is left
                // hanging.
                if (!code.isEmpty())
                    subtitle += QStringLiteral(" · ") + zorv::tr(ar, "Code", "الرمز") + QLatin1Char(' ') +
                                formatCode(code);
                row->setSubtitle(subtitle);
                const std::string status = json::string(r, "status").value_or("");
                row->setStatus(new StatusPill(sessionStatus(status, ar), false, sessionTone(status)));
            }
            rows->addWidget(row);
        }
        _listContent = box;
    }
    _listBox->addWidget(_listContent);
}

}  // namespace zorv
