// The Team page: members, invitations waiting to be accepted, recent activity, and the
// administrator cards (activity tools, security, custom roles, company sign-in, data).
#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class EmptyState;
class IconTile;
class PageBody;
class PageHeading;
class RowGroup;
class SectionHeading;

namespace zorv {

class Workspace;
class SignInRequired;
enum class TeamCardKind { auditTools, security, customRoles, companySignIn, data };

// A collapsed card that makes its pane when expanded and drops it when collapsed.
class SettingsCard : public QWidget {
    Q_OBJECT
public:
    using Make = std::function<QWidget*()>;
    SettingsCard(std::string key, int icon, Make make, QWidget* parent = nullptr);
    void setTexts(const QString& title, const QString& description);
    // Remakes the open pane when the identity of its content changed.
    void setContentKey(const std::string& key);
    void setExpanded(bool expanded);
    bool expanded() const { return _expanded; }
    const std::string& key() const { return _key; }
    // Null while no pane is open, so check the result before use.
    QWidget* pane() const { return _pane; }

private:
    std::string _key;
    std::string _contentKey;
    // Kept after the first use because a pane is made again after a collapse or a change of
    // content key.
    Make _make;
    bool _expanded = false;
    QToolButton* _header;
    QLabel *_title, *_description;
    QWidget* _holder;
    QVBoxLayout* _holderLayout;
    // A QPointer turns null by itself when the pane is deleted, so pane() does not hand out a
    // dangling pointer.
    QPointer<QWidget> _pane;
};

class TeamPage : public QWidget {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    TeamPage(Workspace& workspace, std::function<void(bool signUp)> authDialog,
             QWidget* parent = nullptr);

    QCoro::Task<void> loadInvites();
    QCoro::Task<void> inviteDialog();
    // The invitation is taken by value: the coroutine frame owns its copy, which stays valid
    // across a suspension even if _invites is replaced meanwhile.
    QCoro::Task<void> revokeInvite(Json invite);
    SettingsCard* settingsCard(const std::string& key) const;
    // This is the live list, not a copy. Copy an entry before a co_await, since a change to
    // _invites can invalidate references into it.
    const std::vector<Json>& invites() const { return _invites; }

private:
    void build();
    void refresh();
    void refreshMembers();
    void refreshInvites();
    void refreshActivity();

    // Can turn null before the page goes, so test it again after a suspension.
    QPointer<Workspace> _workspace;
    std::function<void(bool)> _authDialog;
    std::vector<Json> _invites;
    std::uint64_t _inviteGeneration = 0;
    std::string _membersKey, _invitesKey, _activityKey;

    SignInRequired* _signedOut;
    EmptyState* _managed;
    PageBody* _body;
    PageHeading* _heading;
    QPushButton* _invite;
    QWidget* _members;
    SectionHeading* _membersHeading;
    QVBoxLayout* _membersBox;
    // Starts as null, so code that replaces the content has to allow for there being none yet.
    QWidget* _membersContent = nullptr;
    QWidget* _invitations;
    SectionHeading* _invitesHeading;
    RowGroup* _inviteRows;
    QWidget* _activity;
    SectionHeading* _activityHeading;
    QPushButton* _seeAll;
    QToolButton* _exportActivity;
    QVBoxLayout* _activityBox;
    QWidget* _activityContent = nullptr;
    SectionHeading* _settingsHeading;
    // Iterating gives the cards in the order of their key strings, which need not be their order
    // on the page.
    std::map<std::string, SettingsCard*> _cards;
};

}  // namespace zorv
