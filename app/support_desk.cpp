/*
 * Shows a team's support requests in an open and a closed queue, and lets people file, claim,
 * release and close them. Nearly all server traffic goes through refresh(), which runs an optional
 * write first and then reloads the chosen queue, with _busy allowing one run at a time. State
 * changes end in redraw(), which updates the controls and calls list() to rebuild the rows only
 * when something visible has changed. The new-request form knows nothing of the desk: it calls a
 * submit function that returns no value on success or the text to show on failure.
 */
#include "app/support_desk.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include "app/api.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/pages/common.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

using Json = nlohmann::ordered_json;

// Counts only strongly directional characters, so digits, spaces and punctuation have no say.
// "مرحبا PC" has five against two and gives true; a tie or an empty text gives false.
bool mostlyRightToLeft(const QString& text) {
    int rtl = 0, ltr = 0;
    for (const QChar c : text) {
        switch (c.direction()) {
            case QChar::DirR:
            case QChar::DirAL:
                ++rtl;
                break;
            case QChar::DirL:
                ++ltr;
                break;
            default:
                break;
        }
    }
    return rtl > ltr;
}

namespace {

// One write whose answer is not read.
QCoro::Task<void> sendWrite(Api* api, std::string method, std::string path, Json body) {
    co_await api->request(std::move(method), std::move(path), std::move(body));
}

// The new-request form; stays open with its text until the request is filed.
class RequestForm : public QWidget {
public:
    using Submit = std::function<QCoro::Task<std::optional<QString>>(Json body)>;

    RequestForm(bool ar, Submit submit) : _ar(ar), _submit(std::move(submit)) {
        setObjectName(QStringLiteral("newRequest"));
        QVBoxLayout* layout = nullptr;
        panes::dialogCard(this, layout, zorv::tr(ar, "New request", "طلب جديد"));
        setMaximumWidth(480);
        layout->addWidget(plainLabel(zorv::tr(ar, "Subject", "الموضوع")));
        _subject = new QLineEdit;
        _subject->setMaxLength(120);
        _subject->setAccessibleName(zorv::tr(ar, "Subject", "الموضوع"));
        layout->addWidget(_subject);
        _subjectError = plainLabel();
        setLabelTone(_subjectError, ZorvTone::danger);
        _subjectError->hide();
        layout->addWidget(_subjectError);
        layout->addWidget(plainLabel(zorv::tr(ar, "What is the problem?", "ما المشكلة؟")));
        _details = new QPlainTextEdit;
        _details->setAccessibleName(zorv::tr(ar, "What is the problem?", "ما المشكلة؟"));
        _details->setTabChangesFocus(true);
        const int line = _details->fontMetrics().lineSpacing();
        // Between three and five text lines plus 16 pixels: a line spacing of 20 gives 76 to 116.
        _details->setMinimumHeight(line * 3 + 16);
        _details->setMaximumHeight(line * 5 + 16);
        connect(_details, &QPlainTextEdit::textChanged, this, [this] {
            // At most 2000 characters.
            const QString text = _details->toPlainText();
            if (text.size() > 2000) {
                // Replacing the text would fire textChanged again from inside its own handler. It
                // also sends the cursor to the start, so the cursor is moved back to the end.
                QSignalBlocker block(_details);
                _details->setPlainText(text.left(2000));
                _details->moveCursor(QTextCursor::End);
            }
        });
        layout->addWidget(_details);
        layout->addWidget(panes::smallText(zorv::tr(ar, "Don’t include passwords or codes.",
                                              "لا تضمّن كلمات مرور أو رموزًا.")));
        _urgent = new QCheckBox(zorv::tr(ar, "Urgent", "عاجل"));
        layout->addWidget(_urgent);
        _error = new InlineNotice({}, true);
        _error->hide();
        layout->addWidget(_error);
        const DialogButtons buttons = addDialogButtons(layout, zorv::tr(ar, "Cancel", "إلغاء"), zorv::tr(ar, "Create request", "إنشاء الطلب"));
        _cancel = buttons.cancel;
        _create = buttons.confirm;
        connect(_subject, &QLineEdit::returnPressed, _details, qOverload<>(&QWidget::setFocus));
        connect(_cancel, &QPushButton::clicked, this, [this] {
            if (route)
                route->close();
        });
        connect(_create, &QPushButton::clicked, this, [this] { async::spawn(send(), "new request"); });
    }

    QLineEdit* subject() const { return _subject; }
    // Set by the desk after opening, because the form has to exist before its route does. Null
    // once the route is gone, hence the checks before closing.
    QPointer<DialogRoute> route;

private:
    QCoro::Task<void> send() {
        if (_sending)
            co_return;
        const QString subject = _subject->text().trimmed();
        // Measured after trimming, so "  ab " counts as two characters and is refused.
        const bool valid = subject.size() >= 3;
        _subjectError->setText(valid ? QString() : zorv::tr(_ar, "Enter a short subject.", "أدخل موضوعًا قصيرًا."));
        _subjectError->setVisible(!valid);
        if (!valid)
            co_return;
        Json body = Json::object();
        body["title"] = subject.toStdString();
        body["details"] = _details->toPlainText().trimmed().toStdString();
        body["priority"] = _urgent->isChecked() ? "urgent" : "normal";
        // Cancel stays usable during sending, so the form may be gone when the answer comes;
        // nothing of it may be touched before the check.
        QPointer<RequestForm> self = this;
        setSending(true);
        const std::optional<QString> failure = co_await _submit(std::move(body));
        if (!self)
            co_return;
        setSending(false);
        if (!failure) {
            if (route)
                route->close(true);
            co_return;
        }
        // The fields keep their text, so the person can correct it and press the button again.
        _error->setMessage(*failure);
        _error->show();
    }

    void setSending(bool on) {
        _sending = on;
        // The cancel button is left out of this list on purpose of staying clickable while a
        // request is under way.
        for (QWidget* w : {static_cast<QWidget*>(_subject), static_cast<QWidget*>(_details),
                           static_cast<QWidget*>(_urgent), static_cast<QWidget*>(_create)})
            w->setEnabled(!on);
        if (on)
            _error->hide();
    }

    bool _ar;
    Submit _submit;
    bool _sending = false;
    QLineEdit* _subject;
    QLabel* _subjectError;
    QPlainTextEdit* _details;
    QCheckBox* _urgent;
    InlineNotice* _error;
    QPushButton *_cancel, *_create;
};

}  // namespace

SupportDesk::SupportDesk(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _arabic(workspace.arabic) {
    setObjectName(QStringLiteral("supportDesk"));
    build();
    redraw();
}

DialogRoute* SupportDesk::open(QWidget* context, Workspace& workspace) {
    if (!context)
        return nullptr;
    auto* desk = new SupportDesk(workspace);
    // The desk's own "New request" button is handed to the panel as an action; build() creates it
    // without placing it in the desk's layout.
    auto* panel = new ToolPanel(zorv::tr(workspace.arabic, "Support requests", "طلبات الدعم"), desk,
                                {desk->_new}, 680, 640);
    panel->setObjectName(QStringLiteral("supportDeskPanel"));
    if (workspace.arabic)
        panel->setLayoutDirection(Qt::RightToLeft);
    DialogRoute* route = ToolPanel::open(context, panel);
    // The lambda captures nothing and takes the desk as a parameter: parameters are copied into
    // the coroutine's frame, while captures would vanish with this temporary closure at the first
    // suspension.
    async::spawn([](QPointer<SupportDesk> d) -> QCoro::Task<void> {
        if (d)
            co_await d->refresh();
    }(desk), "support desk");
    return route;
}

void SupportDesk::build() {
    const bool ar = _arabic;
    QVBoxLayout* column = scrollingColumn(this);
    auto* chips = new QHBoxLayout;
    _openChip = new QPushButton(zorv::tr(ar, "Open", "مفتوحة"));
    _closedChip = new QPushButton(zorv::tr(ar, "Closed", "مغلقة"));
    for (QPushButton* c : {_openChip, _closedChip}) {
        c->setCheckable(true);
        c->setProperty("zorvButton", QStringLiteral("outlined"));
        chips->addWidget(c);
    }
    connect(_openChip, &QPushButton::clicked, this, [this] { async::spawn(show(false), "queue"); });
    connect(_closedChip, &QPushButton::clicked, this, [this] { async::spawn(show(true), "queue"); });
    _refresh = new QToolButton;
    _refresh->setAutoRaise(true);
    _refresh->setIcon(zorvIcon(ZorvIcon::refresh, ZorvDesign::current().scheme.onSurface));
    _refresh->setToolTip(zorv::tr(ar, "Refresh", "تحديث"));
    _refresh->setAccessibleName(_refresh->toolTip());
    connect(_refresh, &QToolButton::clicked, this, [this] { async::spawn(refresh(), "desk"); });
    chips->addWidget(_refresh);
    chips->addStretch(1);
    column->addLayout(chips);
    _notice = new InlineNotice({}, true);
    column->addWidget(_notice);
    column->addWidget(new Divider);
    _listBox = new QVBoxLayout;
    column->addLayout(_listBox);
    column->addStretch(1);
    _new = new QPushButton(zorv::tr(ar, "New request", "طلب جديد"));
    _new->setProperty("zorvButton", QStringLiteral("filled"));
    connect(_new, &QPushButton::clicked, this, [this] { async::spawn(create(), "new request"); });
}

// Runs the optional first step, then loads the chosen queue. The result speaks only for the first
// step: if a write succeeds and the load after it fails, this returns true and the load's error
// goes to the notice. It returns false at once, without running the step, when another run is busy
// or the workspace is gone.
QCoro::Task<bool> SupportDesk::refresh(Step first, QString* firstError) {
    if (_busy || !_workspace)
        co_return false;
    QPointer<SupportDesk> self = this;
    Workspace* w = _workspace;
    _busy = true;
    _error.reset();
    redraw();
    bool firstOk = true;
    try {
        if (first) {
            try {
                co_await first();
            } catch (...) {
                firstOk = false;
                // With firstError the caller shows the failure itself and _error stays empty;
                // without it, the exception goes on to the outer handler and becomes the desk's
                // notice.
                if (self && firstError)
                    *firstError = errorText(std::current_exception(), _arabic);
                else
                    throw;
            }
        }
        if (firstOk) {
            // The queue asked for is remembered, because the person may press the other chip
            // during the wait. An answer for the queue no longer chosen is dropped, and show()
            // loads the right one afterwards.
            const bool closed = _closed;
            const Json answer = co_await w->api.request(
                "GET", std::string("/api/support/requests?status=") + (closed ? "resolved" : "open"));
            if (self && closed == _closed) {
                _rows = Api::rows(answer, "requests");
                _loaded = true;
            }
        }
    } catch (...) {
        if (self)
            _error = errorText(std::current_exception(), _arabic);
    }
    // The desk can be closed during either wait, so no member is read or written before this point
    // without a check of self.
    if (!self)
        co_return false;
    _busy = false;
    redraw();
    co_return firstOk;
}

QCoro::Task<void> SupportDesk::show(bool closed) {
    // Clicking a checkable button flips it, even the chip already chosen; redraw() puts its
    // checked state back.
    if (closed == _closed) {
        redraw();
        co_return;
    }
    _closed = closed;
    _rows.clear();
    _loaded = false;
    redraw();
    // While another load runs, that one ends the busy time; the chosen queue is loaded after.
    QPointer<SupportDesk> self = this;
    // Looks again every 50 ms until the running load has ended.
    while (self && _busy)
        co_await async::sleep(50);
    // Several of these calls may be waiting after quick clicks. Only one whose queue is still
    // chosen and not yet loaded starts a load: going Open, Closed, Open during an open load lets
    // that first answer serve, and nothing more is fetched.
    if (self && _closed == closed && !_loaded)
        co_await refresh();
}

// Sends the word as the request's new action and then reloads the list in the same busy period, so
// the row's buttons stay disabled until the fresh state is in. A refused action appears in the
// desk's notice.
QCoro::Task<void> SupportDesk::action(Json request, std::string word) {
    if (!_workspace)
        co_return;
    Api* api = &_workspace->api;
    const std::string path =
        "/api/support/requests/" + Api::pathSegment(panes::text(request, "id"));
    Json body = Json::object();
    body["action"] = word;
    // Named, not a temporary in the co_await: g++ 12 destroys those twice.
    Step patch = [api, path, body]() { return sendWrite(api, "PATCH", path, body); };
    co_await refresh(std::move(patch));
}

// Lets a failure through, so that refresh() can tell a refused request from a failed reload.
QCoro::Task<void> SupportDesk::post(Json body) {
    co_await sendWrite(&_workspace->api, "POST", "/api/support/requests", std::move(body));
}

// No value means the request was filed; any string, even an empty one, means it was not, and the
// form stays open.
QCoro::Task<std::optional<QString>> SupportDesk::fileRequest(QPointer<SupportDesk> self, Json body) {
    if (!self || !self->_workspace)
        co_return std::optional<QString>(QString());
    // Filed into the open queue, which then is shown.
    if (self->_closed) {
        self->_closed = false;
        self->_loaded = false;
        self->redraw();
    }
    QString failure;
    SupportDesk* desk = self;
    Step post = [desk, body]() { return desk->post(body); };
    // &failure points into this coroutine's frame, which stays alive because it awaits the call.
    const bool ok = co_await desk->refresh(std::move(post), &failure);
    if (ok)
        co_return std::nullopt;
    // refresh() leaves the text empty when it turned the call away because another load was
    // running, so a general message stands in.
    if (failure.isEmpty() && self)
        failure = zorv::tr(self->_arabic, "Something went wrong. Try again.", "حدث خطأ ما. حاول مرة أخرى.");
    co_return failure;
}

QCoro::Task<void> SupportDesk::create() {
    if (!_workspace)
        co_return;
    QPointer<SupportDesk> self = this;
    // Holds the desk weakly, since the form keeps this function for as long as it is open.
    RequestForm::Submit submit = [self](Json body) -> QCoro::Task<std::optional<QString>> {
        return fileRequest(self, std::move(body));
    };
    auto* form = new RequestForm(_arabic, std::move(submit));
    if (_arabic)
        form->setLayoutDirection(Qt::RightToLeft);
    DialogRoute* route = DialogRoute::open(this, form, true);
    form->route = route;
    form->subject()->setFocus(Qt::OtherFocusReason);
    co_await route->closed();
}

void SupportDesk::redraw() {
    _openChip->setChecked(!_closed);
    _closedChip->setChecked(_closed);
    _refresh->setEnabled(!_busy);
    _new->setEnabled(!_busy);
    _notice->setMessage(_error.value_or(QString()));
    // With no rows and nothing loaded, list() shows the error as the whole content, so the notice
    // stays hidden to avoid saying it twice.
    _notice->setVisible(_error && (!_rows.empty() || _loaded));
    list();
}

void SupportDesk::list() {
    const bool ar = _arabic;
    // Fingerprint of everything the rows depend on. An idle closed queue, not loaded and without
    // error, starts as "010-"; the rows' JSON and the expanded flags follow. _busy belongs in it
    // because the row buttons are enabled by it.
    std::string key = std::to_string(_busy) + std::to_string(_closed) + std::to_string(_loaded) +
                      (_error ? _error->toStdString() : "-");
    // The replace handler keeps a row with invalid UTF-8 from throwing here.
    for (const Json& r : _rows)
        key += r.dump(-1, ' ', false, Json::error_handler_t::replace);
    for (const auto& [id, open] : _expanded)
        key += id + (open ? "+" : "-");
    // An unchanged fingerprint keeps the existing widgets, and with them things such as a text
    // selection in the details.
    if (key == _listKey && _listContent)
        return;
    _listKey = key;
    if (_listContent) {
        // Deletion waits for the event loop, so the old content is hidden now to keep it from
        // showing beside the new.
        _listContent->hide();
        _listContent->deleteLater();
    }
    // Rows come before all other states: a reload, or a failed one, keeps the last known list on
    // screen. Only with no rows does it choose between empty, loading and error.
    if (!_rows.empty()) {
        auto* box = new QWidget;
        auto* rows = new QVBoxLayout(box);
        rows->setContentsMargins(0, 0, 0, 0);
        bool first = true;
        for (const Json& r : _rows) {
            if (!first)
                rows->addWidget(new Divider);
            first = false;
            rows->addWidget(row(r));
        }
        _listContent = box;
    } else if (_loaded) {
        _listContent = new EmptyState(
            ZorvIcon::supportAgent,
            _closed ? zorv::tr(ar, "Nothing closed yet", "لا شيء مغلق بعد")
                    : zorv::tr(ar, "No open requests", "لا توجد طلبات مفتوحة"),
            zorv::tr(ar, "Requests from your team appear here.", "تظهر هنا طلبات فريقك."));
    } else if (!_error) {
        _listContent = new LoadingState;
    } else {
        QPointer<SupportDesk> self = this;
        _listContent = new ErrorState(*_error, {}, [self] {
            if (self)
                async::spawn(self->refresh(), "desk");
        });
    }
    _listBox->addWidget(_listContent);
}

// Builds one request as a heading row, plus details and action buttons when expanded. Collapsed
// rows return early, and so do resolved ones after their details, as they have no actions left.
QWidget* SupportDesk::row(const Json& request) {
    const bool ar = _arabic;
    const Workspace& w = *_workspace;
    const std::string id = panes::text(request, "id");
    const bool urgent = panes::text(request, "priority") == "urgent";
    const std::string status = panes::text(request, "status");
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    auto* item = new ListRow(QString::fromStdString(panes::text(request, "title")));
    item->titleLabel()->setWordWrap(true);
    // Limits a wrapped title to about two lines: a line spacing of 20 gives 42.
    item->titleLabel()->setMaximumHeight(item->titleLabel()->fontMetrics().lineSpacing() * 2 + 2);
    item->setLeading(new IconTile(urgent ? ZorvIcon::warning : ZorvIcon::supportAgent));
    QString who = QString::fromStdString(panes::text(request, "requester_name"));
    const std::string assignee = panes::text(request, "assignee_name");
    if (!assignee.empty())
        who += QStringLiteral(" · ") + zorv::tr(ar, "with %1", "مع %1").arg(QString::fromStdString(assignee));
    item->setSubtitle(who);
    if (urgent)
        item->setStatus(new StatusPill(zorv::tr(ar, "Urgent", "عاجل"), false, ZorvTone::warning));
    // An id not seen before is entered here as collapsed. The flags are kept by id in the desk, so
    // they outlast the row widgets.
    const bool expanded = _expanded[id];
    QPointer<SupportDesk> self = this;
    auto* toggle = new QToolButton;
    toggle->setAutoRaise(true);
    toggle->setIcon(zorvIcon(expanded ? ZorvIcon::arrowDropDown : ZorvIcon::chevronForward,
                             ZorvDesign::current().scheme.onSurface));
    toggle->setAccessibleName(expanded ? zorv::tr(ar, "Hide details", "إخفاء التفاصيل")
                                       : zorv::tr(ar, "Show details", "إظهار التفاصيل"));
    toggle->setToolTip(toggle->accessibleName());
    connect(toggle, &QToolButton::clicked, this, [self, id] {
        if (!self)
            return;
        self->_expanded[id] = !self->_expanded[id];
        // list() discards the row holding the button that was just clicked, so the rebuild waits
        // until the click has been fully handled.
        QTimer::singleShot(0, self, [self] {
            if (self)
                self->list();
        });
    });
    item->setTrailing(toggle);
    // A tap anywhere on the row goes through the button, so both share one handler.
    item->setOnTap([toggle] { toggle->click(); });
    column->addWidget(item);
    if (!expanded)
        return box;
    const QString details = QString::fromStdString(panes::text(request, "details"));
    if (!details.isEmpty()) {
        auto* text = plainLabel(details);
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        text->setObjectName(QStringLiteral("requestDetails"));
        // Follows the text itself, not the app's language: an English request in the Arabic
        // interface still reads from the left.
        const Qt::LayoutDirection dir = mostlyRightToLeft(details) ? Qt::RightToLeft : Qt::LeftToRight;
        text->setLayoutDirection(dir);
        // Without AlignAbsolute, Qt mirrors left and right in a right-to-left widget, and the
        // Arabic text would end up on the left.
        text->setAlignment(dir == Qt::RightToLeft ? (Qt::AlignRight | Qt::AlignAbsolute)
                                                  : (Qt::AlignLeft | Qt::AlignAbsolute));
        column->addWidget(text);
    }
    if (status == "resolved")
        return box;
    const std::string me = userField(w, "id");
    const std::string role = userField(w, "role");
    // The empty check matters: without it, a user with no id would match a request with no
    // assignee and appear to manage it.
    const bool manages = role == "owner" || role == "admin" ||
                         (!me.empty() && panes::text(request, "assignee") == me);
    auto* actions = new QHBoxLayout;
    // Captures by reference, which holds because it is called only while this method runs; the run
    // functions themselves are moved into the connections.
    auto add = [&](const QString& text, std::function<void()> run) {
        auto* b = new QPushButton(text);
        b->setProperty("zorvButton", QStringLiteral("text"));
        b->setEnabled(!_busy);
        connect(b, &QPushButton::clicked, this, std::move(run));
        actions->addWidget(b);
    };
    // An open request can be taken by anyone but a viewer, while putting it back needs a claimed
    // one and someone who manages it. Each handler copies the request, because _rows may be
    // replaced before the click.
    if (status == "open" && role != "viewer")
        add(zorv::tr(ar, "Take this request", "تولَّ هذا الطلب"),
            [self, request] { if (self) async::spawn(self->action(request, "claim"), "claim"); });
    if (status != "open" && manages)
        add(zorv::tr(ar, "Put it back", "أعده إلى القائمة"),
            [self, request] { if (self) async::spawn(self->action(request, "release"), "release"); });
    // The person who filed a request may close it without managing it.
    if (manages || (!me.empty() && panes::text(request, "requester") == me))
        add(zorv::tr(ar, "Close", "إغلاق"), [self, request] {
            if (!self)
                return;
            // Desk and request are passed as parameters so that they live in the coroutine's
            // frame; the row and its click handler may be rebuilt while the question is open.
            async::spawn([](QPointer<SupportDesk> d, Json r) -> QCoro::Task<void> {
                const bool ar = d->_arabic;
                const bool ok = co_await confirmAction(
                    d, QString::fromStdString(panes::text(r, "title")),
                    zorv::tr(ar, "Close request", "إغلاق الطلب"),
                    zorv::tr(ar, "Close this request?", "إغلاق هذا الطلب؟"));
                // The desk may have closed or begun another load while the question was open; in
                // both cases the request is left as it is.
                if (ok && d && !d->_busy)
                    co_await d->action(r, "resolve");
            }(self, request), "close request");
        });
    actions->addStretch(1);
    column->addLayout(actions);
    return box;
}

}  // namespace zorv
