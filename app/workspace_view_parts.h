// The small parts of the workspace shell's frame: the rail and its entries, the top bar, the
// banners and the pages that other issues fill in.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

#include "app/l10n/text_pair.h"
#include "app/widgets.h"

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace zorv {

class Workspace;

inline constexpr TextPair kBannerDismiss{"Dismiss", "تجاهل"};
inline constexpr TextPair kBannerLater{"Later", "لاحقًا"};
inline constexpr TextPair kBannerSetUp{"Set it up", "ابدأ الإعداد"};
inline constexpr TextPair kBannerEndSession{"End session", "إنهاء الجلسة"};
inline constexpr TextPair kBannerReconnect{"Reconnect", "إعادة الاتصال"};

// Opens an address in the system browser; false when that failed.
bool openExternalUrl(const QString& url);

// The rail's background, with a border on its end side in high-contrast mode.
class RailFrame : public QWidget {
    Q_OBJECT
public:
    explicit RailFrame(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// The top bar with its bottom border.
class TopBarFrame : public QWidget {
    Q_OBJECT
public:
    explicit TopBarFrame(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// One entry of the navigation rail: 48 high, rounded; selected, it has the selected background,
// a bar 3 by 24 on its start side, a white icon and a bold label; focused by the keyboard, a
// ring 2 wide. Compact, its label is its tooltip. Read out as a button with its selected state.
class WorkspaceRailItem : public QWidget {
    Q_OBJECT
public:
    WorkspaceRailItem(int id, ZorvIcon icon, QWidget* parent = nullptr);
    int id() const { return _id; }
    void setState(const QString& label, bool extended, bool selected);
    bool selected() const { return _selected; }
    QString label() const { return _label; }

Q_SIGNALS:
    void chosen();

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    int _id;
    ZorvIcon _icon;
    QString _label;
    bool _extended = true;
    bool _selected = false;
    bool _keyboardFocus = false;
    bool _hover = false;
};

// A banner under the top bar: an icon, a text read out as a live region, and its actions.
class ShellBanner : public QWidget {
    Q_OBJECT
public:
    ShellBanner(ZorvIcon icon, ZorvTone tone, QWidget* parent = nullptr);
    void addAction(TextPair label, bool emphasised, std::function<void()> run);
    void setText(const QString& text);
    QString text() const;
    void setLanguage(bool arabic);
    void setActionsEnabled(bool enabled);
    void setActionVisible(int index, bool visible);
    // Forgets what was announced, so the next text is announced again.
    void renew();
    QPushButton* actionButton(int index) const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ZorvTone _tone;
    QLabel* _text;
    QHBoxLayout* _actions;
    std::vector<std::pair<TextPair, QPushButton*>> _buttons;
};

// A page whose screen comes later: its heading.
class PagePlaceholder : public QWidget {
    Q_OBJECT
public:
    PagePlaceholder(Workspace& workspace, const TextPair& title, QWidget* parent = nullptr);

private:
    void refresh();
    QPointer<Workspace> _workspace;
    TextPair _title;
    PageHeading* _heading;
};

// The settings page until its own screen: its heading and, signed in, "Sign out".
class SettingsPlaceholder : public QWidget {
    Q_OBJECT
public:
    SettingsPlaceholder(Workspace& workspace, std::function<void()> signOut,
                        QWidget* parent = nullptr);

private:
    void refresh();
    QPointer<Workspace> _workspace;
    PageHeading* _heading;
    QPushButton* _signOut;
};

}  // namespace zorv
