// The first page of the shell, "How can we help?": the Get help and Give help cards, recent
// connections, a devices shortcut and "Other ways to connect" (the join form and the support
// invitation). The page starts no session and calls no server: every action is the shell's.
#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <functional>

#include <nlohmann/json.hpp>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class PageBody;
class PageHeading;
class RowGroup;
class SectionHeading;
class Pane;

namespace zorv {

class HomeForms;
class Workspace;

class HomePage : public QWidget {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    struct Inputs {
        std::function<void(bool validate)> getHelp;
        std::function<QCoro::Task<void>()> startSupport;
        std::function<void()> startHost;
        std::function<void()> joinSession;
        std::function<void()> authDialog;
        std::function<void()> openDevices;
        std::function<QCoro::Task<void>(Json record)> reconnect;
        std::function<void(std::function<void()> showJoinForm)> showWorkspaceTools;
    };

    HomePage(Workspace& workspace, HomeForms& forms, Inputs inputs, QWidget* parent = nullptr);
    ~HomePage() override;

    // Expands "Other ways to connect" and scrolls the join form into view over `durationMs`, its
    // start placed that share of the view from the top.
    void showJoinForm(int durationMs = 240, double placedAt = 0.08);
    QCoro::Task<void> openRecentConnection(Json record);
    bool otherWaysExpanded() const { return _expanded; }

    QLineEdit* helpCodeField() const { return _helpCode; }
    QLineEdit* helpNameField() const { return _helpName; }
    QLineEdit* codeField() const { return _code; }
    QLineEdit* passcodeField() const { return _passcode; }
    QLineEdit* guestField() const { return _guest; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void arrangeCards();
    void build();
    QWidget* buildGetHelp();
    QWidget* buildGiveHelp();
    QWidget* buildOtherWays();
    void refresh();
    void refreshConnections();
    void loadFields();
    void setExpanded(bool expanded);
    bool validateHelp();
    bool validateJoin();
    void scrollToJoin(int durationMs, double placedAt);
    QLineEdit* codeInput(QWidget* parent, bool passcode);

    QPointer<Workspace> _workspace;
    QPointer<HomeForms> _forms;
    Inputs _in;
    PageBody* _body;
    PageHeading* _heading;
    QPushButton* _allTools;
    QWidget* _cards;
    QWidget* _getHelp;
    QWidget* _giveHelp;
    QLabel *_getHelpTitle, *_getHelpText, *_helpCodeCaption, *_helpNameCaption, *_helpCodeError;
    QLineEdit* _helpCode;
    QLineEdit* _helpName;
    QPushButton* _continue;
    QLabel *_giveHelpTitle, *_giveHelpText;
    QList<QLabel*> _points;
    QPushButton* _startSupport;
    QWidget* _recent;
    SectionHeading* _recentHeading;
    RowGroup* _recentRows;
    std::string _recentKey;
    Pane* _devices;
    QLabel *_devicesTitle, *_devicesCount;
    QPushButton* _devicesOpen;
    Pane* _otherWays;
    QToolButton* _otherWaysToggle;
    QWidget* _joinForm;
    QLabel *_joinTitle, *_codeCaption, *_passcodeCaption, *_guestCaption, *_guestHint;
    QLabel *_codeError, *_passcodeError, *_guestError;
    QLineEdit* _code;
    QLineEdit* _passcode;
    QLineEdit* _guest;
    QToolButton* _showPasscode;
    QPushButton* _requestConnection;
    QLabel* _inviteTitle;
    QPushButton* _invite;
    bool _expanded = false;
};

}  // namespace zorv
