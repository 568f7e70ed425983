// The Settings page: the account and its dialogs, appearance and language, this computer's
// startup and host permission cards, the server address with its change dialog and check, and
// the version line with the about box and the server's privacy and terms pages.
#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <functional>

#include "app/pages/host_permissions.h"

class QBoxLayout;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class PageBody;
class PageHeading;
class RowGroup;
class ListRow;
class StatusPill;

namespace zorv {

class Workspace;

// A label and one control: side by side from 460 wide, the label above the control below.
class Choice : public QWidget {
    Q_OBJECT
public:
    Choice(QWidget* control, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    bool stacked() const { return _stacked; }
    QLabel* label() const { return _label; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange();
    QLabel* _label;
    QWidget* _control;
    QBoxLayout* _layout;
    bool _stacked = false;
};

// The platform console entry; it shows nothing until the console is part of this build.
class PlatformAdminEntry : public QWidget {
    Q_OBJECT
public:
    explicit PlatformAdminEntry(Workspace& workspace, QWidget* parent = nullptr);
};


class SettingsPage : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        std::function<void()> signOut;
        std::function<void()> team;  // none on this platform
        std::function<bool(const QString& url)> openUrl;
    };

    SettingsPage(Workspace& workspace, Inputs inputs, QWidget* parent = nullptr);

    QCoro::Task<void> serverDialog();
    QCoro::Task<void> configureAuthenticator();
    void openPage(const QString& path);
    QCoro::Task<void> aboutBox();

private:
    void build();
    void refresh();

    QPointer<Workspace> _workspace;
    Inputs _in;
    PageBody* _body;
    PageHeading* _heading;
    QWidget* _account;
    RowGroup* _accountRows;
    std::string _accountKey;
    PlatformAdminEntry* _platform;
    Choice *_appearance, *_language;
    QButtonGroup *_themeGroup, *_languageGroup;
    QWidget* _startupBox;
    QWidget* _permissionsBox;
    bool _builtArabic = false;
    ListRow* _serverRow;
    QPushButton* _change;
    ListRow* _checkRow;
    QLabel* _version;
    QPushButton *_about, *_privacy, *_terms;
};

}  // namespace zorv
