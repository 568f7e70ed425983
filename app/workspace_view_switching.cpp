// Workspace switching and invitations: the Workspaces dialog, the switch, the Join a workspace
// dialog and the texts of the server's workspace error codes.
#include "app/workspace_view.h"

#include <QBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>

#include "app/api_exception.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/pages/home_forms.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

namespace {

// Keys are matched exactly against the code in an ApiException, and each row holds English first,
// then Arabic. A code without a row falls back to the general error text. The last two codes share
// one wording on purpose of display, so a change to it belongs in both rows.
constexpr KeyedText kWorkspaceErrors[] = {
    {"workspace_invite_invalid",
     {"This code has expired or was issued to a different email.",
      "انتهت صلاحية هذا الرمز أو صدر لبريد إلكتروني مختلف."}},
    {"workspace_membership_inactive",
     {"Ask a workspace administrator to restore your access.",
      "اطلب من مسؤول مساحة العمل استعادة وصولك."}},
    {"workspace_access_denied",
     {"This workspace requires different sign-in or two-step verification settings.",
      "تتطلب مساحة العمل هذه إعدادات مختلفة لتسجيل الدخول أو للتحقق بخطوتين."}},
    {"workspace_sign_in_required",
     {"This workspace requires different sign-in or two-step verification settings.",
      "تتطلب مساحة العمل هذه إعدادات مختلفة لتسجيل الدخول أو للتحقق بخطوتين."}},
};

// Returns an empty string for a code without a row. selectWorkspace relies on that to tell when it
// should pass the original error on.
QString englishWorkspaceError(const std::string& code) {
    for (const KeyedText& row : kWorkspaceErrors)
        if (code == row.key)
            return QString::fromUtf8(row.text.english);
    return {};
}

// The frame both dialogs share: a card 420 wide with its title; the column to fill.
QVBoxLayout* dialogFrame(QFrame* card, const char* name, const QString& title) {
    card->setObjectName(QString::fromLatin1(name));
    card->setAutoFillBackground(true);
    card->setFixedWidth(420);
    // Giving the card to the constructor installs the layout on it, so the card owns the returned
    // column and callers only add to it.
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 16);
    column->setSpacing(12);
    auto* heading = plainLabel(title, card);
    setTextStyle(heading, ZorvDesign::current().text.titleLarge);
    column->addWidget(heading);
    return column;
}

// The Workspaces dialog: loading, the list or its failure, Cancel and "Join a workspace".
class WorkspacesCard : public QFrame {
public:
    // Starts with the loading state as the only content. showRows or showFailure replaces it
    // later, so the dialog can open before the list is there. The card only builds its buttons;
    // showWorkspaces decides what they do.
    WorkspacesCard(bool arabic, std::optional<std::string> current)
        : _arabic(arabic), _current(std::move(current)) {
        QVBoxLayout* column =
            dialogFrame(this, "workspacesDialog", zorv::tr(arabic, "Workspaces", "مساحات العمل"));
        auto* scroll = new QScrollArea(this);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        // A fixed height: the list arrives after the dialog is laid out.
        scroll->setFixedHeight(300);
        _body = new QWidget(scroll);
        _list = new QVBoxLayout(_body);
        _list->setContentsMargins(0, 0, 0, 0);
        _list->addWidget(new LoadingState(false, _body));
        scroll->setWidget(_body);
        column->addWidget(scroll, 1);
        auto* actions = new QHBoxLayout;
        actions->addStretch(1);
        cancel = new QPushButton(zorv::tr(arabic, "Cancel", "إلغاء"), this);
        cancel->setProperty("zorvButton", QStringLiteral("text"));
        join = new QPushButton(zorv::tr(arabic, "Join a workspace", "الانضمام إلى مساحة عمل"), this);
        actions->addWidget(cancel);
        actions->addWidget(join);
        column->addLayout(actions);
    }

    // Replaces the content with one row for each workspace. choose is copied into the rows that
    // can be tapped, so the caller's function object need not outlive this call.
    void showRows(const std::vector<nlohmann::ordered_json>& rows,
                  const std::function<void(const QString&)>& choose) {
        clearList();
        QList<QWidget*> items;
        for (const auto& ws : rows) {
            const auto id = json::string(ws, "id");
            auto* row = new ListRow(QString::fromStdString(json::string(ws, "name").value_or("")));
            row->setNarrowWidth(0);
            // The test for an id is needed: two empty optionals compare equal, so without it a row
            // lacking an id would be marked as current whenever no current workspace is known.
            if (id && id == _current) {
                row->setSubtitle(zorv::tr(_arabic, "Current workspace", "مساحة العمل الحالية"));
                // The colour is passed as a function that reads the current scheme when called, so
                // it is not fixed at the moment the row is made.
                row->setTrailing(new IconView(ZorvIcon::check, 20, [] {
                    return ZorvDesign::current().scheme.primary;
                }));
            } else {
                row->setSubtitle(roleLabel(json::string(ws, "role").value_or(""), _arabic));
                auto* arrow = new IconView(ZorvIcon::chevronForward, 20, [] {
                    return ZorvDesign::current().scheme.onSurfaceVariant;
                });
                row->setTrailing(arrow);
                // A row without an id is still listed but cannot be tapped, and neither can the
                // current workspace, so choose is called only with an id to switch to.
                if (id) {
                    const QString chosen = QString::fromStdString(*id);
                    row->setOnTap([choose, chosen] { choose(chosen); });
                }
            }
            items << row;
        }
        _list->addWidget(new RowGroup(items, _body));
        // Takes up the spare height, so a short list stays at the top of the fixed area.
        _list->addStretch(1);
    }

    void showFailure(const QString& text) {
        clearList();
        _list->addWidget(new InlineNotice(text, true, ZorvTone::danger, nullptr, _body));
        _list->addStretch(1);
    }

    QPushButton* cancel;
    QPushButton* join;

private:
    void clearList() {
        // takeAt() hands over the layout item but not its widget, so both are released separately.
        // The stretch at the end is an item without a widget. The layout itself stays for the next
        // content.
        while (QLayoutItem* item = _list->takeAt(0)) {
            if (item->widget())
                item->widget()->deleteLater();
            delete item;
        }
    }

    bool _arabic;
    std::optional<std::string> _current;
    QWidget* _body;
    QVBoxLayout* _list;
};

// The Join a workspace dialog; it keeps the typed code trimmed, a saving flag and an error.
class JoinWorkspaceCard : public QFrame {
public:
    explicit JoinWorkspaceCard(bool arabic) : _arabic(arabic) {
        QVBoxLayout* column = dialogFrame(
            this, "joinWorkspaceDialog",
            zorv::tr(arabic, "Join a workspace", "الانضمام إلى مساحة عمل"));
        auto* line = plainLabel(zorv::tr(arabic, "Enter the invite code for your signed-in email.",
                                         "أدخل رمز الدعوة الصادر للبريد الإلكتروني الذي سجّلت الدخول به."),
                                this);
        line->setWordWrap(true);
        column->addWidget(line);
        auto* caption = plainLabel(zorv::tr(arabic, "Code from your team", "الرمز من فريقك"), this);
        column->addWidget(caption);
        field = new QLineEdit(this);
        field->setMaxLength(100);
        // The code reads from left to right even when the dialog is laid out for Arabic.
        field->setLayoutDirection(Qt::LeftToRight);
        field->setAccessibleName(caption->text());
        // Keeps an input method from completing or capitalising the code as it is typed.
        field->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        caption->setBuddy(field);
        column->addWidget(field);
        error = new InlineNotice({}, true, ZorvTone::danger, nullptr, this);
        error->hide();
        column->addWidget(error);
        auto* actions = new QHBoxLayout;
        actions->addStretch(1);
        cancel = new QPushButton(zorv::tr(arabic, "Cancel", "إلغاء"), this);
        cancel->setProperty("zorvButton", QStringLiteral("text"));
        accept = new QPushButton(this);
        actions->addWidget(cancel);
        actions->addWidget(accept);
        column->addLayout(actions);
        // The accept button was made without a caption; this call gives it one and puts the
        // controls in their enabled state.
        setSaving(false);
    }

    // Locks the field and both buttons while a request runs, so the code cannot change and Cancel
    // cannot be pressed halfway. Whoever sets it must clear it after a failure, or the dialog
    // stays locked.
    void setSaving(bool saving) {
        this->saving = saving;
        field->setEnabled(!saving);
        cancel->setEnabled(!saving);
        accept->setEnabled(!saving);
        accept->setText(saving ? zorv::tr(_arabic, "Saving…", "جارٍ الحفظ…")
                               : zorv::tr(_arabic, "Accept invite", "قبول الدعوة"));
    }
    // An empty text hides the notice, which is how an old error is cleared before a new try.
    void setError(const QString& text) {
        error->setMessage(text);
        error->setVisible(!text.isEmpty());
    }

    QLineEdit* field;
    InlineNotice* error;
    QPushButton* cancel;
    QPushButton* accept;
    bool saving = false;

private:
    bool _arabic;
};

}  // namespace

// Turns a stored exception into text for the user. Rethrowing it is the way to find its type. A
// null pointer throws nothing and ends at the general message, as does something that is no
// std::exception.
QString WorkspaceView::workspaceError(const std::exception_ptr& failure, bool arabic) {
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        // The table comes first because its wording fits workspaces; an error without a code, or
        // with one not listed, gets the general text for its type.
        if (e.code) {
            for (const KeyedText& row : kWorkspaceErrors)
                if (*e.code == row.key)
                    return row.text.pick(arabic);
        }
        return errorText(e, arabic);
    } catch (const std::exception& e) {
        return errorText(e, arabic);
    } catch (...) {
    }
    return zorv::tr(arabic, "Something went wrong. Try again.", "حدث خطأ ما. حاول مرة أخرى.");
}

QCoro::Task<void> WorkspaceView::showWorkspaces() {
    if (!shown() || _workspace->busy)
        co_return;
    if (_session) {
        noticeEndSessionFirst();
        co_return;
    }
    QPointer<WorkspaceView> self = this;
    QPointer<Workspace> w = _workspace;
    // The card gets a copy of the current id, so the tick shows the workspace that was current
    // when the dialog opened.
    auto* card = new WorkspacesCard(w->arabic, w->workspaceId);
    DialogRoute* route = DialogRoute::open(this, card, true);
    QPointer<DialogRoute> guard = route;
    QPointer<WorkspacesCard> cardGuard = card;
    // The answer tells three outcomes apart. Cancel leaves it invalid, "Join a workspace" closes
    // with an empty string, and a tapped row closes with its id.
    route->closeOn(card->cancel);
    route->closeOn(card->join, QString());
    // The list is fetched anew at every opening; the dialog shows it when it comes.
    auto load = [](QPointer<Workspace> w, QPointer<WorkspacesCard> card,
                   QPointer<DialogRoute> route) -> QCoro::Task<void> {
        std::vector<nlohmann::ordered_json> rows;
        std::exception_ptr failure;
        try {
            // The failure is kept and handled after the try block, so one test of the dialog's
            // state below covers both outcomes.
            rows = co_await w->loadWorkspaces();
        } catch (...) {
            failure = std::current_exception();
        }
        // The user may have closed the dialog before the answer came; the rows are then dropped.
        if (!card || !route || route->isClosed() || !w)
            co_return;
        if (failure)
            card->showFailure(errorText(failure, w->arabic));
        else
            card->showRows(rows, [route](const QString& id) {
                // The row holds the route weakly, so a tap arriving after the route is gone does
                // nothing.
                if (route)
                    route->close(id);
            });
        route->setGeometry(route->geometry());  // let the route size the content again
        QMetaObject::invokeMethod(route, "update");
    };
    // Spawned, not awaited, so Cancel and Join work while the list is still loading.
    async::spawn(load(w, cardGuard, guard), "load workspaces");
    const QVariant answer = co_await route->closed();
    // isValid() must be tested before the text: an invalid answer also turns into an empty string
    // and would be taken for joining.
    if (!self || !self->shown() || !answer.isValid())
        co_return;
    const QString id = answer.toString();
    if (id.isEmpty())
        co_await self->joinWorkspace();
    else
        co_await self->selectWorkspace(id.toStdString());
}

// Used both for a tapped row and after an accepted invitation, so the check for an open session
// sits here and covers the two.
QCoro::Task<void> WorkspaceView::selectWorkspace(std::string id) {
    if (!freeForSession())
        co_return;
    QPointer<WorkspaceView> self = this;
    QPointer<Workspace> w = _workspace;
    Work work = [self, w, id]() -> QCoro::Task<void> {
        std::exception_ptr failure;
        // The error is put aside first, because a switch can fail after the workspace has already
        // changed. Comparing the id below tells whether the forms must be cleared.
        try {
            co_await w->switchWorkspace(id);
        } catch (...) {
            failure = std::current_exception();
        }
        // Whatever the outcome: arrived in the chosen workspace, the old forms are gone.
        if (self && self->shown() && w && w->workspaceId == id)
            self->_forms->clear();
        if (!failure)
            co_return;
        try {
            // Rethrown to replace the message where the table has one; status and code are carried
            // over. An unlisted code is passed on as it came, and so are errors of other types.
            // The English text is used whatever the display language.
            std::rethrow_exception(failure);
        } catch (const ApiException& e) {
            const QString text = e.code ? englishWorkspaceError(*e.code) : QString();
            if (text.isEmpty())
                throw;
            throw ApiException(text.toStdString(), e.status, e.code);
        }
    };
    co_await action(std::move(work));
}

QCoro::Task<void> WorkspaceView::joinWorkspace() {
    if (!shown())
        co_return;
    QPointer<WorkspaceView> self = this;
    QPointer<Workspace> w = _workspace;
    // Read once, so the card and the closing notice use the same language even if the setting
    // changes in between.
    const bool ar = w->arabic;
    auto* card = new JoinWorkspaceCard(ar);
    DialogRoute* route = DialogRoute::open(this, card, false);
    QPointer<DialogRoute> guard = route;
    QPointer<JoinWorkspaceCard> cardGuard = card;
    route->closeOn(card->cancel);
    // Captures nothing: all it needs is passed in, so it lives in the coroutine's frame while the
    // request is awaited.
    auto accept = [](QPointer<Workspace> w, QPointer<JoinWorkspaceCard> card,
                     QPointer<DialogRoute> route) -> QCoro::Task<void> {
        // A second submission while one is running stops here.
        if (!card || card->saving || !w)
            co_return;
        const QString code = card->field->text().trimmed();
        // An empty code is refused without a request, in the same words as the
        // workspace_invite_invalid error.
        if (code.isEmpty()) {
            card->setError(zorv::tr(w->arabic,
                                    "This code has expired or was issued to a different email.",
                                    "انتهت صلاحية هذا الرمز أو صدر لبريد إلكتروني مختلف."));
            co_return;
        }
        // Locked before the request starts, so no second click can slip in during the wait.
        card->setSaving(true);
        card->setError({});
        try {
            const nlohmann::ordered_json joined = co_await w->acceptWorkspaceInvite(code.toStdString());
            // The server's reply travels as JSON text through the dialog's answer and is parsed
            // again after it closes.
            if (route && !route->isClosed())
                route->close(QString::fromStdString(joined.dump()));
        } catch (...) {
            // The dialog stays open with the code still in it, so the user can correct it and try
            // again.
            if (card && w && route && !route->isClosed()) {
                card->setSaving(false);
                card->setError(WorkspaceView::workspaceError(std::current_exception(), w->arabic));
            }
        }
    };
    // With the route as context, the connection ends when the route is destroyed.
    QObject::connect(card->accept, &QPushButton::clicked, route, [w, cardGuard, guard, accept] {
        async::spawn(accept(w, cardGuard, guard), "accept invite");
    });
    // Enter goes through the button, and click() does nothing on a disabled button, so the lock
    // set by setSaving covers the keyboard too.
    QObject::connect(card->field, &QLineEdit::returnPressed, card->accept, &QPushButton::click);
    card->field->setFocus(Qt::OtherFocusReason);
    const QVariant answer = co_await route->closed();
    if (!self || !self->shown() || !answer.isValid())
        co_return;
    // A reply that cannot be parsed or has no id still counts as accepted: the notice is shown and
    // only the switch is left out.
    const auto joined = json::tryParse(answer.toString().toStdString());
    const auto id = joined ? json::string(*joined, "id") : std::nullopt;
    self->notice(zorv::tr(ar, "Invite accepted. Find the new workspace in Workspaces.",
                          "تم قبول الدعوة. ستجد مساحة العمل الجديدة في «مساحات العمل»."));
    if (id)
        co_await self->selectWorkspace(*id);
}

}  // namespace zorv
