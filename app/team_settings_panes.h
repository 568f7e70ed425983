// The administration panes of the team page, the member extras of "Change access", and their
// dialogs. Each pane is given the app's Workspace and loads when it is created (MemberExtras
// only for the owner); every load and change runs through AdminPane::perform.
#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/team_settings_view.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLayout;
class QScrollArea;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class InlineNotice;
class RowGroup;
class StatusPill;

namespace zorv {

// Small building blocks the panes share.
namespace panes {
QLabel* heading(const QString& text);
QLabel* smallText(const QString& text);
QPushButton* button(const QString& text, const char* kind = nullptr);
// A label with a live region: assistive technology reads it out whenever it appears.
QLabel* liveLabel(const QString& text);
void announce(QWidget* widget);
// A scrolling column with the tool panels' padding around `content`.
QScrollArea* scrolling(QWidget* content);
// Gives `owner` the card of a small dialog with a title; `layout` receives the card's column.
QLabel* dialogCard(QWidget* owner, QVBoxLayout*& layout, const QString& title);
// Adds `key` to the keys `chosen` (in the order they were added) or takes it out.
void choose(std::vector<std::string>& chosen, const std::string& key, bool on);
// Empties a layout: its widgets (nested layouts' too) are deleted later, its items now.
void clearLayout(QLayout* layout);
// A drop-down choice; its items carry their keys as data.
QComboBox* choice(const QString& accessibleName);
// The field's text, or "" when absent or not text.
std::string text(const nlohmann::ordered_json& row, const char* key);
// The field as a whole number (a fraction is cut), else `fallback`.
long long whole(const nlohmann::ordered_json& row, const char* key, long long fallback);
}  // namespace panes

class WorkspaceSecurityPane : public AdminPane {
    Q_OBJECT

public:
    explicit WorkspaceSecurityPane(Workspace& workspace, QWidget* parent = nullptr);

    QCoro::Task<void> load();
    QCoro::Task<void> save();
    QCoro::Task<void> unblock(Json block);
    QString blockLabel(const Json& block) const;

    const std::optional<Json>& policy() const { return _policy; }
    const std::vector<Json>& blocks() const { return _blocks; }
    long long mfaGraceDays() const { return _mfaGraceDays; }
    bool saved() const { return _saved; }

protected:
    void refresh() override;

private:
    void accept(const Json& policy);
    void fillGraceChoices();

    std::optional<Json> _policy;
    std::vector<Json> _blocks;
    std::string _mfaRequired = "off";
    long long _mfaGraceDays = 7;
    bool _mfaForUnattended = true;
    std::string _attendedJoin = "anyone";
    bool _saved = false;

    InlineNotice* _unavailable;
    InlineNotice* _ownerOnly;
    QComboBox* _required;
    QWidget* _graceBox;
    QComboBox* _grace;
    QCheckBox* _unattended;
    QLabel* _membersLine;
    QComboBox* _join;
    QWidget* _blocksBox;
    RowGroup* _blockRows;
    std::vector<Json> _shownBlocks;
};

class CustomRolesPane : public AdminPane {
    Q_OBJECT

public:
    explicit CustomRolesPane(Workspace& workspace, QWidget* parent = nullptr);

    QCoro::Task<void> load();
    QCoro::Task<void> edit(std::optional<Json> role);
    QCoro::Task<void> remove(Json role);

    const std::optional<std::vector<Json>>& roles() const { return _roles; }
    const std::vector<std::string>& grantable() const { return _grantable; }
    // The subtitle of a role row: the member count, then the permissions.
    QString subtitle(const Json& role) const;

protected:
    void refresh() override;

private:
    std::optional<std::vector<Json>> _roles;
    std::vector<std::string> _grantable;
    QLabel* _empty;
    RowGroup* _rows;
    QPushButton* _create;
    std::vector<Json> _shownRoles;
    bool _shownAsOwner = false;
};

// The role dialog's content: the name, one check box per grantable key, and Save or Cancel.
class RoleDialog : public QWidget {
    Q_OBJECT

public:
    RoleDialog(Workspace& workspace, std::optional<nlohmann::ordered_json> editedRole,
               std::vector<std::string> grantableKeys, QWidget* parent = nullptr);

    QCoro::Task<void> save();
    // The keys being edited, in the order they were added.
    const std::vector<std::string>& chosen() const { return _chosen; }
    QLineEdit* nameField() const { return _name; }

Q_SIGNALS:
    void finished(bool saved);

private:
    void update();

    QPointer<Workspace> _workspace;
    std::optional<nlohmann::ordered_json> _role;
    std::vector<std::string> _grantable;
    std::vector<std::string> _chosen;
    bool _busy = false;
    std::optional<QString> _error;
    QLineEdit* _name;
    std::vector<QCheckBox*> _boxes;
    InlineNotice* _errorNotice;
    QPushButton* _cancel;
    QPushButton* _save;
};

class MemberExtras : public AdminPane {
    Q_OBJECT

public:
    MemberExtras(Workspace& workspace, nlohmann::ordered_json member, QWidget* parent = nullptr);

    const Json& member() const { return _member; }
    QCoro::Task<void> load();
    QCoro::Task<void> toggle(Json role, bool on);
    QCoro::Task<void> resetTwoStep();
    QCoro::Task<void> deleteMember();

    const std::vector<Json>& roles() const { return _roles; }
    const std::vector<Json>& assignments() const { return _assignments; }
    bool resetDone() const { return _resetDone; }
    bool deletionScheduled() const { return _deletionScheduled; }
    // Whether "Reset two-step sign-in" is offered for this member to the signed-in user.
    bool mayReset() const;

protected:
    void refresh() override;

private:
    std::string _memberPath() const;
    void fillRoles();

    Json _member;
    std::vector<Json> _roles;
    std::vector<Json> _assignments;
    bool _resetDone = false;
    bool _deletionScheduled = false;

    QWidget* _rolesBox;
    QVBoxLayout* _roleList;
    std::vector<std::pair<QCheckBox*, QLabel*>> _roleBoxes;
    InlineNotice* _resetNotice;
    InlineNotice* _deletionNotice;
    QPushButton* _reset;
    QPushButton* _delete;
};

class AuditToolsPane : public AdminPane {
    Q_OBJECT

public:
    AuditToolsPane(Workspace& workspace, bool enabled, QWidget* parent = nullptr);

    void setEnabledByHost(bool enabled);
    QCoro::Task<void> exportAudit(std::string format);
    QCoro::Task<void> checkIntegrity();
    std::optional<bool> integrityOk() const { return _integrityOk; }

protected:
    void refresh() override;

private:
    bool _enabled;
    std::optional<bool> _integrityOk;
    QWidget* _exports;
    QPushButton* _csv;
    QPushButton* _jsonl;
    QPushButton* _check;
    StatusPill* _pill;
};

class WorkspaceDataPane : public AdminPane {
    Q_OBJECT

public:
    explicit WorkspaceDataPane(Workspace& workspace, QWidget* parent = nullptr);

    QCoro::Task<void> load();
    QCoro::Task<void> save();
    QCoro::Task<void> cancelErasure(Json request);
    QCoro::Task<void> transferOwnership();
    QCoro::Task<void> deleteWorkspace();
    QString erasureLabel(const Json& request) const;
    // The message for an invalid day count, or none when `text` is valid for `kind`.
    std::optional<QString> daysValid(const QString& text, const std::string& kind) const;
    // The members who may receive ownership.
    std::vector<Json> transferCandidates() const;

    const std::optional<Json>& retention() const { return _retention; }
    const std::vector<Json>& erasures() const { return _erasures; }
    long long backupRetentionDays() const { return _backupRetentionDays; }
    bool saved() const { return _saved; }
    AuditToolsPane* auditTools() const { return _audit; }

protected:
    void refresh() override;

private:
    struct DaysField {
        std::string kind;
        QLineEdit* edit;
        QLabel* message;
    };
    void accept(const Json& retention);
    // The limits of a kind, or none when the server sent none.
    std::optional<std::pair<long long, long long>> limits(const std::string& kind) const;
    bool validate();
    void fillErasures();

    std::optional<Json> _retention;
    std::vector<Json> _erasures;
    long long _backupRetentionDays = 14;
    bool _legalHold = false;
    bool _saved = false;

    std::vector<DaysField> _days;
    QCheckBox* _hold;
    AuditToolsPane* _audit;
    QWidget* _ownerBlock;
    QPushButton* _export;
    QPushButton* _transfer;
    QVBoxLayout* _erasureList;
    std::vector<QPushButton*> _cancelButtons;
    QLabel* _deleteText;
    QPushButton* _deleteTeam;
};

// Chooses the new owner among `candidates`; closes with the chosen row or none.
class TransferDialog : public QWidget {
    Q_OBJECT

public:
    TransferDialog(Workspace& workspace, std::vector<nlohmann::ordered_json> candidates,
                   QWidget* parent = nullptr);
    QComboBox* choiceBox() const { return _choice; }
    QPushButton* transferButton() const { return _transfer; }

Q_SIGNALS:
    void finished(const QVariant& chosen);

private:
    std::vector<nlohmann::ordered_json> _candidates;
    QComboBox* _choice = nullptr;
    QPushButton* _transfer;
};

// Asks for the team name and requests the team's deletion; closes with true once requested.
class DeleteWorkspaceDialog : public QWidget {
    Q_OBJECT

public:
    DeleteWorkspaceDialog(Workspace& workspace, long long backupDays, QWidget* parent = nullptr);
    QCoro::Task<void> submit();
    QLineEdit* nameField() const { return _confirmText; }
    QPushButton* deleteButton() const { return _delete; }

Q_SIGNALS:
    void finished(bool deleted);

private:
    void update();

    QPointer<Workspace> _workspace;
    QLineEdit* _confirmText;
    InlineNotice* _errorNotice;
    QPushButton* _cancel;
    QPushButton* _delete;
    bool _busy = false;
    std::optional<QString> _error;
};

}  // namespace zorv
