// The administration panes of the team page and the member access dialog, and the helpers they
// share: one busy flag and one error text per pane (`AdminPane::perform`), the recent sign-in
// retry every administrative write runs through (`withRecentSignIn`), saving a server export
// (`saveServerFile`) and the user texts of custom-role permissions.
//
// Panes update their widgets in place. After every wait a pane checks that it still exists
// before it touches a widget; a result that arrives after the pane was closed changes nothing.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api_exception.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/text_pair.h"

class QLabel;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;
class InlineNotice;
class LoadingState;
class ErrorState;

namespace zorv {

class Workspace;

// ---- recent sign-in retry ----

// The server's exact refusal of a write whose sign-in is not recent enough.
inline constexpr const char* kRecentSignInMessage =
    "Sign in again before changing security settings.";

namespace detail {

// True when `error` is an ApiException carrying exactly the recent-sign-in refusal.
bool needsRecentSignIn(const std::exception_ptr& error);
// Opens the sign-in dialog over `context` and answers, once it has closed, whether the write
// may be repeated: the same user signed in again (a new token) on the same server and in the
// same workspace. Anyone else signing in must never inherit the write.
// `waiting` names the write that waits for it (say "Saving the custom role"), which the
// dialog tells the user along with why it asks.
QCoro::Task<bool> signInAgain(QPointer<QWidget> context, QPointer<Workspace> workspace,
                              std::optional<TextPair> waiting = std::nullopt);

}  // namespace detail

// Runs `action` (one administrative server request). When the server refuses it as needing a
// recent sign-in while `context` is still shown, opens the sign-in dialog and, when the same
// user has signed in again, runs it once more; every other failure, and the first refusal when
// nothing changed, passes through unchanged.
// `waiting` names the action for the sign-in dialog ("Saving the custom role").
template <typename T>
QCoro::Task<T> withRecentSignIn(QWidget* context, Workspace& workspace,
                                std::function<QCoro::Task<T>()> action,
                                std::optional<TextPair> waiting = std::nullopt) {
    QPointer<QWidget> view = context;
    QPointer<Workspace> state = &workspace;
    std::exception_ptr first;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await action();
            co_return;
        } else {
            co_return co_await action();
        }
    } catch (...) {
        first = std::current_exception();
    }
    if (!detail::needsRecentSignIn(first) || !view)
        std::rethrow_exception(first);
    const bool again = co_await detail::signInAgain(view, state, waiting);
    if (!again)
        std::rethrow_exception(first);
    if constexpr (std::is_void_v<T>) {
        co_await action();
    } else {
        co_return co_await action();
    }
}

// Downloads the export at `path` (inside withRecentSignIn), offers the save dialog with the
// server's file name (else `fileName`) and shows "Export saved." once saved. A cancelled save
// is no failure; download and write failures reach the caller.
QCoro::Task<void> saveServerFile(QWidget* context, Workspace& workspace, std::string path,
                                 std::string fileName,
                                 std::optional<TextPair> waiting = std::nullopt);

// The user text of a custom-role permission key; an unknown key is returned unchanged.
QString permissionLabel(std::string_view key, const AppLocalizations& texts);
// The eight keys a custom role may carry, in the order the server lists them.
const std::vector<std::string>& grantablePermissionKeys();

// ---- counts ----

// The forms of a counted noun. English uses `one` for 1 and `other` otherwise (and `zero` for
// 0 when it is given); Arabic picks among all six by its plural rules. "%1" stands for the
// number.
struct CountForms {
    TextPair zero;
    TextPair one;
    TextPair two;
    TextPair few;
    TextPair many;
    TextPair other;
};
// "No members", "1 member", "5 members" and their Arabic forms.
extern const CountForms kMemberCount;
// "0 days", "1 day", "14 days" and their Arabic forms.
extern const CountForms kDayCount;
// The Arabic plural category of n: 0 zero, 1 one, 2 two, 3 few, 4 many, 5 other.
int arabicPluralCategory(long long n);
QString countLabel(long long n, const CountForms& forms, bool arabic);

// ---- the pane base ----

// The shared state of an administration pane: the language's text set, the owner test, the
// error line shown above the content, the placeholder shown until the first load succeeded,
// and `perform`, which runs one action at a time under the busy flag.
class AdminPane : public QWidget {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;
    using Action = std::function<QCoro::Task<void>()>;

    AdminPane(Workspace& workspace, QWidget* parent = nullptr);

    Workspace& workspace() const { return *_workspace; }
    const AppLocalizations& l10n() const;
    bool arabic() const;
    // A user is signed in and their role is "owner".
    bool owner() const;
    bool busy() const { return _busy; }
    const std::optional<QString>& error() const { return _error; }
    bool loaded() const { return _loaded; }

    // False at once while busy (the action is not run); otherwise true when the action
    // succeeded, false when it failed, its text then shown as the pane's error. Never throws.
    QCoro::Task<bool> perform(Action action);
    // Runs one administrative write (`send`) through perform, repeated once after a recent
    // sign-in when the server asks for one (withRecentSignIn); `accept`, when given, then
    // receives the server's answer while the pane still exists. Answers as perform does.
    // `waiting` names the write for the sign-in dialog.
    QCoro::Task<bool> performWrite(std::function<QCoro::Task<Json>()> send,
                                   std::function<void(const Json&)> accept = {},
                                   std::optional<TextPair> waiting = std::nullopt);

protected:
    // Puts every widget in line with the state; runs after each change of the busy flag or the
    // error, and whenever the subclass changed its own state.
    virtual void refresh() = 0;
    // Runs refresh() and updates the error line and the placeholder.
    void rebuild();

    // The content shown once loaded; the pane owns it.
    void setContent(QWidget* content);
    // Makes the pane's content: a column that starts with the error line. Answers its layout.
    QVBoxLayout* contentColumn();
    // Switches from the placeholder to the content (or back).
    void setLoaded(bool loaded);
    // The error-tone notice with the error, hidden while there is none. Subclasses place it
    // first in their content.
    InlineNotice* errorLine() const { return _errorLine; }
    // Shows a failure found before any request (nothing was sent).
    void setError(QString text) {
        _error = std::move(text);
        rebuild();
    }
    // What the retry button of the load-error placeholder runs.
    void setRetry(std::function<void()> retry) { _retry = std::move(retry); }
    // Adds the row of the pane's save button, labelled `label` and running `save`, with its
    // "Saved." line after it.
    void addSaveRow(QVBoxLayout* layout, TextPair label, std::function<void()> save);
    // Shows the save row to the owner: "Saving…" while busy, and the "Saved." line while
    // `saved`, read out once as it appears.
    void showSaveRow(bool saved);

private:
    QPointer<Workspace> _workspace;
    bool _busy = false;
    std::optional<QString> _error;
    bool _loaded = false;
    std::function<void()> _retry;
    QStackedLayout* _stack;
    QWidget* _placeholder;
    LoadingState* _loading;
    ErrorState* _loadError;
    QWidget* _content = nullptr;
    InlineNotice* _errorLine;
    QPushButton* _saveButton = nullptr;
    QLabel* _savedLine = nullptr;
    TextPair _saveLabel{};
};

// ---- panes and their hosts ----
// Each open function shows its pane in a tool panel over the window of `context`; the team
// page and the member access dialog host them in their cards once they exist.

class WorkspaceSecurityPane;
class CustomRolesPane;
class MemberExtras;
class AuditToolsPane;
class WorkspaceDataPane;

// "Security": two-step sign-in policy, who may join, blocked peers.
void openWorkspaceSecurity(QWidget* context, Workspace& workspace);
// "Custom roles".
void openCustomRoles(QWidget* context, Workspace& workspace);
// "Activity tools": the audit exports and the integrity check.
void openActivityTools(QWidget* context, Workspace& workspace);
// "Data and ownership".
void openWorkspaceData(QWidget* context, Workspace& workspace);
// "Change access" for one member row: its lower part, the member extras.
void openMemberAccess(QWidget* context, Workspace& workspace, nlohmann::ordered_json member);

// The pane a screen driver shows by name: "security", "roles", "member-extras" (for the member
// row whose id is `memberId`), "audit-tools" or "data"; none for any other name.
QWidget* adminComponent(const std::string& name, Workspace& workspace,
                        const std::string& memberId = {});

}  // namespace zorv
