// What several pages share: the signed-out placeholder, saving a text the page already holds
// to a file the user picks, and the member access button of the team page with its "Change
// access" dialog.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

class QBoxLayout;
class QVBoxLayout;
class QCheckBox;
class QComboBox;
class QPushButton;
class QToolButton;
class InlineNotice;
class EmptyState;

namespace zorv {

class Workspace;

// Shown by the devices, sessions and team pages while nobody is signed in: "Sign in" opens the
// sign-in form (never the sign-up form).
class SignInRequired : public QWidget {
    Q_OBJECT
public:
    SignInRequired(Workspace& workspace, std::function<void(bool signUp)> authDialog,
                   QWidget* parent = nullptr);
    QPushButton* signInButton() const { return _signIn; }

private:
    void refresh();
    QPointer<Workspace> _workspace;
    std::function<void(bool)> _authDialog;
    EmptyState* _state;
    QPushButton* _signIn;
};

// Saves `text` as UTF-8 without a byte-order mark under a name the user picks (`fileName`
// proposed) and says "Export saved."; a cancelled save says nothing, a failure shows its own
// text. Never fails; nothing is shown once `context` is gone.
QCoro::Task<void> exportText(QWidget* context, Workspace& workspace, QString fileName, QString text);

// Reading rows the way every page shows them: a text field as text ("" when absent or not
// text), a field or null, and a field of the signed-in user.
QString rowText(const nlohmann::ordered_json& row, const char* key);
const nlohmann::ordered_json& rowField(const nlohmann::ordered_json& row, const char* key);
std::string userField(const Workspace& workspace, const char* key);

// The action row of a small dialog: a text button and a filled one (or one of `confirmKind`)
// at the trailing end.
struct DialogButtons {
    QPushButton* cancel;
    QPushButton* confirm;
};
DialogButtons addDialogButtons(QBoxLayout* layout, const QString& cancel, const QString& confirm,
                               const char* confirmKind = "filled");

// A scrolling column filling `owner`, with the padding of a tool panel's body; the caller
// fills it.
QVBoxLayout* scrollingColumn(QWidget* owner);

// The compact JSON text of rows exactly as the server sent them.
QString rowsJson(const std::vector<nlohmann::ordered_json>& rows);

// Whether the signed-in user may change this member's access here: never the owner's row,
// never one's own row, and an administrator's row only for the owner.
bool mayChangeAccess(const Workspace& workspace, const nlohmann::ordered_json& member);

// The trailing button of a member row; empty (no size) where mayChangeAccess says no.
class MemberAccessButton : public QWidget {
    Q_OBJECT
public:
    MemberAccessButton(Workspace& workspace, nlohmann::ordered_json member,
                       QWidget* parent = nullptr);
    void setMember(nlohmann::ordered_json member);
    QToolButton* button() const { return _button; }

private:
    void refresh();
    QPointer<Workspace> _workspace;
    nlohmann::ordered_json _member;
    QToolButton* _button;
};

// The "Change access" dialog for one member: role, "Can use Zorv", then the member extras.
QCoro::Task<void> openChangeAccess(QWidget* context, Workspace& workspace,
                                   nlohmann::ordered_json member);

}  // namespace zorv
