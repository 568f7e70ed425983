// Chat and files during a session: the collaboration panel (a switch between the chat and the
// files), the side panel that holds it over the viewer's stage, and the chat's list, which
// lays out only the bubbles in view.
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

#include "app/session_files_view.h"

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace zorv {

class SessionModel;

// Two or more segments, one selected; no check mark.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(const QStringList& labels, QWidget* parent = nullptr);
    int current() const { return _current; }
    void setCurrent(int index);
    QToolButton* segment(int index) const;

Q_SIGNALS:
    void chosen(int index);

private:
    QList<QToolButton*> _segments;
    int _current = -1;
};

// The session's messages, oldest first; follows the session by appending where it can.
class ChatModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { MineRole = Qt::UserRole + 1 };
    explicit ChatModel(SessionModel* session, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void sync();

private:
    QPointer<SessionModel> _session;
    struct Line {
        QString text;
        bool mine;
        qint64 at;
    };
    QList<Line> _lines;
};

// Paints a message as a rounded bubble: mine on the end side, theirs on the start side.
class ChatBubbleDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // A read-only editor, so a message's text can be selected and copied.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    static QRect bubbleRect(const QStyleOptionViewItem& option, const QString& text, bool mine);
};

class ChatPanel : public QWidget {
    Q_OBJECT
public:
    // The field takes whole characters only: at most this many, and no more UTF-16 units than
    // the session takes in one message.
    static constexpr int kMaxCharacters = 2000;
    static constexpr int kMaxUnits = 2000;
    ChatPanel(SessionModel* session, bool arabic, QWidget* parent = nullptr);
    void refresh();
    // Sends the field's text; the field is cleared only when the session took it.
    bool sendMessage();
    QLineEdit* field() const { return _field; }
    QListView* list() const { return _list; }
    ChatModel* model() const { return _model; }

private:
    QPointer<SessionModel> _session;
    bool _arabic;
    QWidget* _empty;
    QListView* _list;
    ChatModel* _model;
    QLineEdit* _field;
    QToolButton* _send;
};

class FilesPanel : public QWidget {
    Q_OBJECT
public:
    FilesPanel(SessionModel* session, bool arabic, std::function<void()> sendFile,
               QWidget* parent = nullptr);
    void refresh(bool sendingFile);
    // What the cards' buttons do; without them the panel runs them itself and shows failures
    // as notices of its window.
    void setActions(FileActions actions) { _actions = std::move(actions); }
    // The card of a transfer row, or none.
    TransferCard* card(const std::string& id) const;

private:
    FileActions defaultActions();
    QPointer<SessionModel> _session;
    bool _arabic;
    QPushButton* _sendFile;
    QLabel* _empty;
    QWidget* _list;
    FileActions _actions;
    std::map<std::string, TransferCard*> _cards;
};

// "Chat" and "Files" over the two panels.
class CollaborationPanel : public QWidget {
    Q_OBJECT
public:
    CollaborationPanel(SessionModel* session, bool arabic, std::function<void()> sendFile,
                       QWidget* parent = nullptr);
    void setTab(int tab);
    void refresh(bool sendingFile);
    ChatPanel* chat() const { return _chat; }
    FilesPanel* files() const { return _files; }

Q_SIGNALS:
    void tabChosen(int tab);

private:
    SegmentedControl* _switch;
    QStackedWidget* _stack;
    ChatPanel* _chat;
    FilesPanel* _files;
};

// The raised sheet over the stage: a close button and the collaboration panel.
class SidePanel : public QWidget {
    Q_OBJECT
public:
    SidePanel(SessionModel* session, bool arabic, std::function<void()> onClose,
              std::function<void()> sendFile, QWidget* parent = nullptr);
    CollaborationPanel* collaboration() const { return _collaboration; }
    // Where the sheet sits in a stage of `stage` size: the end edge 340 wide, or compact.
    static QRect placement(QSize stage, bool compact, bool rtl);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    CollaborationPanel* _collaboration;
};

}  // namespace zorv
