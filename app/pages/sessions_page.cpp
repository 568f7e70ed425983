/*
 * Lists the signed-in user's sessions with search, filters, notes, ending and export. Workspace
 * changes, typing and filter clicks lead to refresh(), which updates the fixed widgets and then
 * has refreshRows() rebuild the list if its content key differs. Ordinary rows come from the
 * workspace, while helped ones are fetched separately and kept in the page. Ending a session and
 * saving a note pass an action to Workspace::run, which sends the request and then refreshes the
 * workspace. The page or its dialog can disappear during a wait, so the coroutines hold guarded
 * pointers and test them before going on.
 */
#include "app/pages/sessions_page.h"

#include <QBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/api.h"
#include "app/history_explorer.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/pages/common.h"
#include "app/state.h"
#include "app/support_desk.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

using Json = nlohmann::ordered_json;

namespace {

// Declared ahead because endSession() uses it before its definition. Both unnamed namespace blocks
// in this source are the same namespace, so the two match.
QCoro::Task<void> postEnd(Workspace* state, std::string path);

}  // namespace

// Splits sessions into running and finished for the filters and the "End session" button. A status
// outside this list, including an empty or unknown one, counts as finished.
bool activeSessionStatus(const std::string& s) {
    return s == "waiting" || s == "created" || s == "pending" || s == "approved" || s == "connected";
}

// Decides whether a row gets action buttons. Within the user's organisation the owner, the
// controller or someone who can manage sessions qualifies. Across organisations just the
// controller does, and not while the session is created or pending: an outside controller gets
// false for "pending" and true for "approved".
bool mayManageSession(const Workspace& w, const Json& session) {
    const std::string me = w.user ? panes::text(*w.user, "id") : std::string();
    // Must come first: an empty id could equal an empty owner or controller, and the organisation
    // comparison below dereferences the user.
    if (me.empty())
        return false;
    const bool sameOrg = rowField(session, "org") == rowField(*w.user, "org");
    const std::string owner = panes::text(session, "owner");
    const std::string controller = panes::text(session, "controller");
    if (sameOrg)
        return me == owner || me == controller || w.canManageSessions();
    const std::string status = panes::text(session, "status");
    return me == controller && status != "created" && status != "pending";
}

// The order matters: refresh() writes to widgets that build() creates, so the signal is connected
// after they exist. Helped sessions are requested here if a user is already signed in, and the
// page is usable while that answer is pending.
SessionsPage::SessionsPage(Workspace& workspace, std::function<void(bool)> authDialog,
                           QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _authDialog(std::move(authDialog)) {
    setObjectName(QStringLiteral("sessionsPage"));
    build();
    connect(&workspace, &Workspace::changed, this, &SessionsPage::refresh);
    refresh();
    if (workspace.user)
        async::spawn(loadHelped(), "helped sessions");
}

// Creates the widgets mostly without text; refresh() supplies the wording, so a language change
// needs no rebuild. The sign-in prompt and the body are siblings in the outer layout, and
// refresh() shows one or the other.
void SessionsPage::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _signedOut = new SignInRequired(*_workspace, _authDialog);
    _support = new QPushButton;
    _support->setProperty("zorvButton", QStringLiteral("outlined"));
    _support->setIcon(zorvIcon(ZorvIcon::supportAgent, ZorvDesign::current().scheme.primary));
    connect(_support, &QPushButton::clicked, this, [this] {
        if (_workspace)
            SupportDesk::open(this, *_workspace);
    });
    _export = new QPushButton;
    _export->setProperty("zorvButton", QStringLiteral("outlined"));
    _export->setIcon(zorvIcon(ZorvIcon::download, ZorvDesign::current().scheme.primary));
    // Exports the workspace's whole session list, whatever the search and filter show at the
    // moment. Helped sessions held by the page are not part of it.
    connect(_export, &QPushButton::clicked, this, [this] {
        if (_workspace)
            async::spawn(exportText(this, *_workspace, QStringLiteral("zorv-sessions.json"),
                                    rowsJson(_workspace->sessions)),
                         "export sessions");
    });
    auto* buttons = new QWidget;
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->addWidget(_support);
    buttonRow->addWidget(_export);
    _heading = new PageHeading({}, {}, buttons);

    _filters = new QWidget;
    auto* filters = new QVBoxLayout(_filters);
    filters->setContentsMargins(0, 0, 0, 0);
    auto* searchRow = new QHBoxLayout;
    _search = new QLineEdit;
    _search->setObjectName(QStringLiteral("sessionSearch"));
    _search->setMaximumWidth(320);
    _search->addAction(zorvIcon(ZorvIcon::search, ZorvDesign::current().scheme.onSurfaceVariant),
                       QLineEdit::LeadingPosition);
    _clearSearch = new QToolButton;
    _clearSearch->setAutoRaise(true);
    _clearSearch->setIcon(zorvIcon(ZorvIcon::close, ZorvDesign::current().scheme.onSurfaceVariant));
    connect(_clearSearch, &QToolButton::clicked, this, [this] {
        _search->clear();
        refresh();
    });
    connect(_search, &QLineEdit::textChanged, this, &SessionsPage::refresh);
    searchRow->addWidget(_search, 1);
    searchRow->addWidget(_clearSearch);
    searchRow->addStretch(0);
    filters->addLayout(searchRow);
    auto* chipRow = new QHBoxLayout;
    // The order is relied on elsewhere: refresh() pairs these chips by index with its labels and
    // treats index 3 as "helped". A new filter has to be added in both places. Capturing the key
    // as a pointer is fine because string literals live as long as the program.
    for (const char* key : {"all", "active", "closed", "helped"}) {
        auto* chip = new QPushButton;
        chip->setCheckable(true);
        chip->setProperty("zorvButton", QStringLiteral("outlined"));
        chip->setProperty("filter", QString::fromLatin1(key));
        connect(chip, &QPushButton::clicked, this,
                [this, key] { setFilter(QString::fromLatin1(key)); });
        chipRow->addWidget(chip);
        _chips.push_back(chip);
    }
    chipRow->addStretch(1);
    filters->addLayout(chipRow);

    auto* rows = new QWidget;
    _rowsBox = new QVBoxLayout(rows);
    _rowsBox->setContentsMargins(0, 0, 0, 0);
    _older = new QPushButton;
    _older->setProperty("zorvButton", QStringLiteral("text"));
    _older->setIcon(zorvIcon(ZorvIcon::search, ZorvDesign::current().scheme.primary));
    connect(_older, &QPushButton::clicked, this, [this] {
        if (_workspace)
            HistoryExplorer::open(this, _workspace->api, _workspace->arabic, false, true);
    });
    // The button gets a wrapper of its own because refresh() hides the button's parent, which
    // removes the whole line from the page.
    auto* olderRow = new QWidget;
    auto* olderLayout = new QHBoxLayout(olderRow);
    olderLayout->setContentsMargins(0, 0, 0, 0);
    olderLayout->addWidget(_older);
    olderLayout->addStretch(1);
    _body = new PageBody({_heading, _filters, rows, olderRow}, 960);
    outer->addWidget(_signedOut);
    outer->addWidget(_body);
}

void SessionsPage::setFilter(const QString& key) {
    _filter = key;
    refresh();
}

// Returns copies in source order, after applying the filter and then the search. If the workspace
// is gone the result is empty.
std::vector<Json> SessionsPage::shownRows() const {
    std::vector<Json> out;
    if (!_workspace)
        return out;
    const std::vector<Json>& source = _filter == QLatin1String("helped") ? _helped : _workspace->sessions;
    const QString query = _search->text().trimmed().toLower();
    for (const Json& row : source) {
        const bool active = activeSessionStatus(panes::text(row, "status"));
        // "active" and "closed" are exact opposites here, so a session falls under one of them.
        // "all" and "helped" pass both tests, and "helped" differs by its source list.
        if (_filter == QLatin1String("active") && !active)
            continue;
        if (_filter == QLatin1String("closed") && active)
            continue;
        // Name, code and note are joined with spaces and lowercased, so a query may run across
        // fields: for the name "Ana" and code "123456", the query "ana 12" matches "ana 123456".
        const QString hay = (rowText(row, "peer_name") + QLatin1Char(' ') + rowText(row, "code") +
                             QLatin1Char(' ') + rowText(row, "note"))
                                .toLower();
        if (!query.isEmpty() && !hay.contains(query))
            continue;
        out.push_back(row);
    }
    return out;
}

// Brings the whole page into line with the workspace, the filter and the search text. It runs on
// each keystroke and workspace change, so it has to be cheap and repeatable; the costly part, the
// rows, is guarded by a key in refreshRows().
void SessionsPage::refresh() {
    if (!_workspace)
        return;
    const Workspace& w = *_workspace;
    const bool ar = w.arabic;
    const bool signedIn = w.user.has_value();
    _signedOut->setVisible(!signedIn);
    _body->setVisible(signedIn);
    // Signed out, the body is hidden and its rows are left as they are. The user is part of the
    // row key, so a different account forces a rebuild on the next pass.
    if (!signedIn)
        return;
    _heading->setTitle(zorv::tr(ar, "Sessions", "الجلسات"));
    _heading->setSubtitle(zorv::tr(ar, "Your last 200 sessions. Add a note to remember what you fixed.",
                             "آخر 200 جلسة لك. أضف ملاحظة لتتذكر ما أصلحته."));
    _support->setText(zorv::tr(ar, "Support requests", "طلبات الدعم"));
    _export->setText(zorv::tr(ar, "Export", "تصدير"));
    _export->setEnabled(!w.sessions.empty());
    // The "helped" chip is hidden when there are no helped rows, so staying on that filter would
    // leave an empty list with no visible chip selected. This must happen before the chips are
    // checked and the rows are chosen.
    if (_filter == QLatin1String("helped") && _helped.empty())
        _filter = QStringLiteral("all");
    // A short list needs no filtering: with three sessions and no helped ones the bar is hidden,
    // with four it appears. One helped session is enough to show it, since its chip is the way to
    // those rows.
    _filters->setVisible(w.sessions.size() > 3 || !_helped.empty());
    _search->setPlaceholderText(zorv::tr(ar, "Search", "بحث"));
    _search->setAccessibleName(_search->placeholderText());
    // A narrow view lifts the width limit so the field can fill the line: at 400 pixels there is
    // no cap, at 420 the cap is 320.
    _search->setMaximumWidth(_body->viewport()->width() < 420 ? QWIDGETSIZE_MAX : 320);
    _clearSearch->setVisible(!_search->text().isEmpty());
    _clearSearch->setToolTip(zorv::tr(ar, "Clear search", "مسح البحث"));
    _clearSearch->setAccessibleName(_clearSearch->toolTip());
    const QString labels[] = {zorv::tr(ar, "All", "الكل"), zorv::tr(ar, "Active", "النشطة"),
                              zorv::tr(ar, "Finished", "المنتهية"), zorv::tr(ar, "Helped by me", "ساعدتُ فيها")};
    for (std::size_t i = 0; i < _chips.size(); ++i) {
        _chips[i]->setText(labels[i]);
        // A checkable button flips itself when clicked, so clicking the selected chip would switch
        // it off. Setting the state from the filter puts it back and keeps one chip checked.
        _chips[i]->setChecked(_chips[i]->property("filter").toString() == _filter);
    }
    _chips[3]->setVisible(!_helped.empty());
    _older->setText(zorv::tr(ar, "Find older sessions", "البحث عن جلسات أقدم"));
    _older->parentWidget()->setVisible(!w.sessions.empty());
    refreshRows();
}

// Rebuilds the list from scratch when something it depends on has changed. It dereferences the
// workspace without a test, so callers must check it first, as refresh() does.
void SessionsPage::refreshRows() {
    const Workspace& w = *_workspace;
    const bool ar = w.arabic;
    const std::vector<Json> rows = shownRows();
    // The key gathers what the row widgets are built from: language, busy state, filter, user,
    // management right, whether there are sessions, and the rows themselves. Anything new that
    // affects a row's look or buttons must be added, or the old widgets stay. The search text is
    // left out on purpose of economy: if typing another letter leaves the same rows, nothing is
    // rebuilt.
    std::string key = std::to_string(ar) + std::to_string(w.busy) + _filter.toStdString() + "|" +
                      (w.user ? w.user->dump() : "") + "|" + std::to_string(w.sessions.empty()) +
                      std::to_string(w.canManageSessions());
    // The replace handler matters because a plain dump throws on text that is not valid UTF-8, and
    // one bad name or note would then stop the list from being drawn.
    for (const Json& r : rows)
        key += r.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (key == _rowsKey && _rowsContent)
        return;
    _rowsKey = key;
    // Hidden at once but deleted later, because this can run inside a click on a button that
    // belongs to the old content, such as "Clear" below. Deleting the sender while its signal is
    // being delivered would crash.
    if (_rowsContent) {
        _rowsContent->hide();
        _rowsContent->deleteLater();
    }
    if (rows.empty()) {
        // Two different empty lists: if sessions exist or a filter is set, the user is offered a
        // way to clear it. With no sessions and the "all" filter there is nothing to clear, so the
        // first-use text appears, even if the search field holds text.
        if (!w.sessions.empty() || _filter != QLatin1String("all")) {
            auto* clear = new QPushButton(zorv::tr(ar, "Clear", "مسح"));
            clear->setProperty("zorvButton", QStringLiteral("outlined"));
            connect(clear, &QPushButton::clicked, this, [this] {
                _search->clear();
                setFilter(QStringLiteral("all"));
            });
            _rowsContent = new EmptyState(ZorvIcon::history, zorv::tr(ar, "Nothing matches", "لا توجد نتائج مطابقة"),
                                          zorv::tr(ar, "Try another name, code or filter.",
                                             "جرّب اسمًا أو رمزًا أو مرشّحًا آخر."),
                                          clear, true);
        } else {
            _rowsContent = new EmptyState(ZorvIcon::history, zorv::tr(ar, "No sessions yet", "لا توجد جلسات بعد"),
                                          zorv::tr(ar, "Your sessions appear here after your first connection.",
                                             "تظهر جلساتك هنا بعد أول اتصال."),
                                          nullptr, true);
        }
        _rowsBox->addWidget(_rowsContent);
        return;
    }
    QList<QWidget*> list;
    QPointer<SessionsPage> self = this;
    const bool helped = _filter == QLatin1String("helped");
    for (const Json& r : rows) {
        const QString peer = rowText(r, "peer_name");
        const QString title = helped || peer.isEmpty() ? zorv::tr(ar, "Support session", "جلسة دعم") : peer;
        auto* row = new ListRow(title);
        row->setNarrowWidth(560);
        row->setLeading(new Avatar(title));
        QString subtitle = dateLabel(rowField(r, "created"), ar);
        const QString code = rowText(r, "code");
        if (!code.isEmpty())
            subtitle += QStringLiteral(" · ") + zorv::tr(ar, "Code", "الرمز") + QLatin1Char(' ') + formatCode(code);
        row->setSubtitle(subtitle);
        const QString note = rowText(r, "note");
        if (!note.isEmpty()) {
            auto* box = new QFrame;
            box->setObjectName(QStringLiteral("sessionNote"));
            // The id selector confines the background and rounding to the box; a bare style would
            // also be inherited by the label inside it.
            box->setStyleSheet(QStringLiteral("#sessionNote { background: rgba(127,127,127,0.12); border-radius: 8px; }"));
            auto* boxLayout = new QVBoxLayout(box);
            boxLayout->setContentsMargins(10, 6, 10, 6);
            auto* text = new TypedText(note);
            text->setWordWrap(true);
            boxLayout->addWidget(text);
            row->setDetails(box);
        }
        const std::string status = panes::text(r, "status");
        row->setStatus(new StatusPill(sessionStatus(status, ar), false, sessionTone(status)));
        if (mayManageSession(w, r)) {
            auto* actions = new QWidget;
            auto* actionRow = new QHBoxLayout(actions);
            actionRow->setContentsMargins(0, 0, 0, 0);
            const Json* userOrg = json::field(*w.user, "org");
            const Json* rowOrg = json::field(r, "org");
            // A missing organisation is read as JSON null, so a user and a session that both lack
            // one count as the same. The note button depends on this, while an outside controller
            // who passed mayManageSession() can still be offered "End session".
            const bool sameOrg = (userOrg ? *userOrg : Json()) == (rowOrg ? *rowOrg : Json());
            if (sameOrg) {
                auto* noteButton = new QToolButton;
                noteButton->setAutoRaise(true);
                noteButton->setIcon(zorvIcon(ZorvIcon::receipt, ZorvDesign::current().scheme.onSurfaceVariant));
                noteButton->setToolTip(zorv::tr(ar, "Session note", "ملاحظة الجلسة"));
                noteButton->setEnabled(!w.busy);
                // The session is captured by value because the local list of rows is gone by the
                // time somebody clicks.
                connect(noteButton, &QToolButton::clicked, this, [self, r] {
                    if (self)
                        async::spawn(self->editNote(r), "session note");
                });
                actionRow->addWidget(new RowAction(title, noteButton));
            }
            if (activeSessionStatus(status)) {
                auto* end = new QPushButton(zorv::tr(ar, "End session", "إنهاء الجلسة"));
                end->setProperty("zorvButton", QStringLiteral("text"));
                end->setIcon(zorvIcon(ZorvIcon::power, ZorvDesign::current().scheme.error));
                // Disabled while the workspace is busy. The busy state is part of the row key, so
                // the buttons are rebuilt as enabled when the work ends.
                end->setEnabled(!w.busy);
                connect(end, &QPushButton::clicked, this, [self, r] {
                    if (self)
                        async::spawn(self->endSession(r), "end session");
                });
                actionRow->addWidget(new RowAction(title, end));
            }
            row->setTrailing(actions);
        }
        list << row;
    }
    _rowsContent = new RowGroup(list);
    _rowsBox->addWidget(_rowsContent);
}

// Fills the page's own list of helped sessions, at most 100 of them, and redraws. An empty answer
// makes refresh() hide the chip and fall back to "all". An exception leaves the earlier list in
// place.
QCoro::Task<void> SessionsPage::loadHelped() {
    if (!_workspace)
        co_return;
    QPointer<SessionsPage> self = this;
    try {
        const Json answer = co_await _workspace->api.request("GET", "/api/sessions?assisted=me&limit=100");
        if (!self)
            co_return;
        _helped = Api::rows(answer, "sessions");
        refresh();
    } catch (...) {
        // Left as it was: the chip is simply absent.
    }
}

// Asks for confirmation, ends the session through the workspace, then updates the view. The
// session is taken by value so it survives both waits.
QCoro::Task<void> SessionsPage::endSession(Json session) {
    if (!_workspace)
        co_return;
    QPointer<SessionsPage> self = this;
    QPointer<Workspace> w = _workspace;
    const bool ar = w->arabic;
    const bool confirmed = co_await confirmAction(
        this, zorv::tr(ar, "This ends the selected support session for both people.",
                 "ينهي هذا جلسة الدعم المحددة لكلا الطرفين."),
        zorv::tr(ar, "End session", "إنهاء الجلسة"), zorv::tr(ar, "End session", "إنهاء الجلسة"), true);
    // The confirmation can stay open for a long time, so the page and the workspace are tested
    // again along with the answer.
    if (!confirmed || !self || !w)
        co_return;
    const std::string path = "/api/sessions/" + Api::pathSegment(panes::text(session, "id")) + "/end";
    Workspace* state = w;
    // Named, not a temporary in the co_await: g++ 12 destroys those twice.
    Workspace::Action end = [state, path]() { return postEnd(state, path); };
    // postEnd() includes the workspace refresh, so the ordinary list has been requested anew by
    // the time this reports success.
    const bool ok = co_await w->run(std::move(end));
    if (!self || !w)
        co_return;
    if (ok) {
        // The workspace refresh does not touch the page's helped list, so without this reload the
        // ended session would still be shown there as running.
        if (_filter == QLatin1String("helped"))
            co_await loadHelped();
    } else if (w->error) {
        // A failure arrives as a false result, with the reason in the workspace's error. When no
        // reason is recorded, no notice is shown.
        showNotice(this, errorText(*w->error, w->arabic));
    }
}

namespace {

// Holds the note form and its saving state but sends nothing itself. editNote() connects the
// buttons, and saveNote() reports back through setSaving() and the error notice.
class NoteDialog : public QWidget {
public:
    NoteDialog(bool ar, const QString& note) : _ar(ar) {
        setObjectName(QStringLiteral("sessionNoteDialog"));
        QVBoxLayout* layout = nullptr;
        panes::dialogCard(this, layout, zorv::tr(ar, "Session note", "ملاحظة الجلسة"));
        setMaximumWidth(520);
        auto* warn = plainLabel(zorv::tr(ar, "Don’t write passwords or other private details here.",
                                   "لا تكتب هنا كلمات مرور أو تفاصيل خاصة أخرى."));
        warn->setWordWrap(true);
        layout->addWidget(warn);
        layout->addWidget(plainLabel(zorv::tr(ar, "What did you fix?", "ما الذي أصلحته؟")));
        field = new QPlainTextEdit(note);
        field->setAccessibleName(zorv::tr(ar, "What did you fix?", "ما الذي أصلحته؟"));
        // Tab moves on to the buttons instead of inserting a tab character, so the form can be
        // used from the keyboard.
        field->setTabChangesFocus(true);
        // Room for four lines plus 16 pixels: a line spacing of 20 gives 20 × 4 + 16 = 96.
        field->setFixedHeight(field->fontMetrics().lineSpacing() * 4 + 16);
        connect(field, &QPlainTextEdit::textChanged, this, [this] {
            const QString text = field->toPlainText();
            // Caps the note at 4000 UTF-16 units, so pasting 4100 keeps the first 4000. Replacing
            // the text would emit textChanged again, hence the blocker, and would put the cursor
            // at the start, hence the move to the end.
            if (text.size() > 4000) {
                QSignalBlocker block(field);
                field->setPlainText(text.left(4000));
                field->moveCursor(QTextCursor::End);
            }
        });
        layout->addWidget(field);
        error = new InlineNotice({}, true);
        error->hide();
        layout->addWidget(error);
        const DialogButtons buttons = addDialogButtons(layout, zorv::tr(ar, "Cancel", "إلغاء"), {});
        cancel = buttons.cancel;
        save = buttons.confirm;
        // Comes last because it touches the field and both buttons. It also gives the confirm
        // button its label, which was left empty above.
        setSaving(false);
    }
    // Locks the form during a request so the text on screen stays the text being sent. The flag is
    // also read by the click handler to refuse a second save.
    void setSaving(bool on) {
        saving = on;
        field->setEnabled(!on);
        cancel->setEnabled(!on);
        save->setEnabled(!on);
        save->setText(on ? zorv::tr(_ar, "Saving…", "جارٍ الحفظ…") : zorv::tr(_ar, "Save note", "حفظ الملاحظة"));
    }
    bool _ar;
    bool saving = false;
    QPlainTextEdit* field;
    InlineNotice* error;
    QPushButton *cancel, *save;
};

// Sends the note, then reloads the workspace within the same action, so the list picks up the
// change. If the request throws, the reload is skipped and the exception goes to the caller. Path
// and note are taken by value to live in the coroutine's frame across the waits.
QCoro::Task<void> patchNote(Workspace* state, std::string path, std::string note) {
    Json body = Json::object();
    body["note"] = std::move(note);
    co_await state->api.request("PATCH", path, body);
    co_await state->refresh();
}

QCoro::Task<void> postEnd(Workspace* state, std::string path) {
    co_await state->api.request("POST", path);
    co_await state->refresh();
}

// Runs the save and brings the result back to the dialog if it is still open. Its arguments are
// copies or guarded pointers, because the click handler that starts it returns at once.
QCoro::Task<void> saveNote(QPointer<Workspace> w, QPointer<NoteDialog> view, QPointer<DialogRoute> guard,
                           std::string path, std::string note) {
    if (!w)
        co_return;
    Workspace* state = w;
    // The action copies the path and note instead of moving them out, so calling it again would
    // send the same request.
    Workspace::Action patch = [state, path, note]() { return patchNote(state, path, note); };
    const bool ok = co_await state->run(std::move(patch));
    // A dialog closed in the meantime has nowhere to show a result, so the outcome is dropped
    // here. The request itself is not undone.
    if (!view || !guard || guard->isClosed())
        co_return;
    if (ok) {
        guard->close();
        co_return;
    }
    // After a failure the form is unlocked with the typed text intact, so the user can try again.
    // The message is added if the workspace recorded an error.
    view->setSaving(false);
    if (w && w->error) {
        view->error->setMessage(errorText(*w->error, w->arabic));
        view->error->show();
    }
}

}  // namespace

// Opens the note form and waits until it closes. Saving runs as a separate coroutine, so a failed
// attempt leaves the dialog open and this wait unaffected.
QCoro::Task<void> SessionsPage::editNote(Json session) {
    if (!_workspace)
        co_return;
    QPointer<Workspace> w = _workspace;
    auto* dialog = new NoteDialog(w->arabic, rowText(session, "note"));
    if (w->arabic)
        dialog->setLayoutDirection(Qt::RightToLeft);
    DialogRoute* route = DialogRoute::open(this, dialog, true);
    QPointer<DialogRoute> guard = route;
    QPointer<NoteDialog> view = dialog;
    const std::string path = "/api/sessions/" + Api::pathSegment(panes::text(session, "id")) + "/note";
    route->closeOn(dialog->cancel);
    // The handler belongs to the dialog and captures no page pointer, so it ends with the dialog
    // and does not depend on the page.
    connect(dialog->save, &QPushButton::clicked, dialog, [w, view, guard, path] {
        if (!w || !view || view->saving)
            return;
        // Set before the save is started, so a second click finds the flag and returns. The
        // previous error is hidden too, or it would stand beside "Saving…".
        view->setSaving(true);
        view->error->hide();
        // Sent exactly as typed: an emptied note is saved as the empty text.
        const std::string note = view->field->toPlainText().toStdString();
        async::spawn(saveNote(w, view, guard, path, note), "save note");
    });
    dialog->field->setFocus(Qt::OtherFocusReason);
    // Resumes however the dialog was closed, whether by Cancel or by saveNote() after a success.
    co_await route->closed();
}

}  // namespace zorv
