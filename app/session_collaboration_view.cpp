/*
 * Builds the side panel of a session: a two-segment switch over a chat page and a file-transfer
 * page, both showing state read from a SessionModel. Each refresh() reads chat() or transfers()
 * again and brings rows or cards into line with it, while user actions go back to the session or
 * out through a callback. ChatPanel refreshes itself on the session's changed signal, but
 * FilesPanel makes no such connection, so the owner must call CollaborationPanel::refresh when
 * transfers or the sending state change. A null session leaves both pages empty with their send
 * controls disabled.
 */
#include "app/session_collaboration_view.h"

#include "app/async.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/session_platform.h"
#include "app/tool_panel.h"
#include "app/session_model.h"
#include "app/session_tools.h"
#include "app/widgets.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBoundaryFinder>
#include <QStackedWidget>
#include <QToolButton>

namespace zorv {

namespace {

// Pixels between the text and each edge of its bubble. bubbleRect adds it on both sides and paint
// takes the same amount off again, so the text is drawn in a box of the size that was measured.
constexpr int kBubblePadding = 10;
// Pixels between neighbouring bubbles. sizeHint adds all 6 to the row height and bubbleRect starts
// 3 pixels down, which leaves 3 above and 3 below each bubble.
constexpr int kBubbleGap = 6;
constexpr double kBubbleShare = 0.78;  // of the list's width

}  // namespace

// ---- SegmentedControl ----

SegmentedControl::SegmentedControl(const QStringList& labels, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    const QColor primary = ZorvDesign::current().scheme.primary;
    setStyleSheet(
        QStringLiteral(
            "QToolButton { border: 1px solid %1; padding: 6px 12px; background: transparent; }"
            "QToolButton:checked { background: %2; color: %3; }")
            .arg(ZorvDesign::current().scheme.outline.name(),
                 ZorvDesign::current().scheme.secondaryContainer.name(),
                 ZorvDesign::current().scheme.onSecondaryContainer.name()));
    Q_UNUSED(primary);
    for (int i = 0; i < labels.size(); ++i) {
        auto* b = new QToolButton(this);
        b->setText(labels[i]);
        b->setCheckable(true);
        // A tool button shows only its icon by default, so without this the labels would vanish
        // once CollaborationPanel gives the segments icons.
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        row->addWidget(b);
        // A checkable button toggles itself before clicked arrives, so a click on the current
        // segment would uncheck it. Calling setCurrent first puts the check mark back, and
        // listeners to chosen then see the control already up to date.
        connect(b, &QToolButton::clicked, this, [this, i] {
            setCurrent(i);
            Q_EMIT chosen(i);
        });
        _segments << b;
    }
    setCurrent(0);
}

// Moves the check mark without emitting chosen, so code can set the tab without being told of its
// own change. An index outside the segments leaves them all unchecked.
void SegmentedControl::setCurrent(int index) {
    _current = index;
    for (int i = 0; i < _segments.size(); ++i) {
        _segments[i]->setChecked(i == index);
    }
}

// Returns null for an index out of range, because value() yields a default-constructed pointer
// there.
QToolButton* SegmentedControl::segment(int index) const {
    return _segments.value(index);
}

// ---- ChatModel ----

ChatModel::ChatModel(SessionModel* session, QObject* parent)
    : QAbstractListModel(parent), _session(session) {
    sync();
}

// A flat list: a valid parent is itself a message and has no children.
int ChatModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_lines.size());
}

QVariant ChatModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _lines.size()) {
        return {};
    }
    const Line& l = _lines[index.row()];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
        case Qt::EditRole:
            return l.text;
        case MineRole:
            return l.mine;
        default:
            return {};
    }
}

// Brings _lines into line with the session's chat using the smallest change it can prove. If every
// held line still matches the session's line at the same place, only the tail is inserted;
// otherwise the whole list is reset. When nothing is new no signal is sent, so frequent calls,
// such as one per keystroke from ChatPanel::refresh, don't disturb the view.
void ChatModel::sync() {
    const auto lines = _session ? _session->chat() : std::vector<SessionModel::ChatLine>{};
    const auto same = [&](int mine, std::size_t theirs) {
        const auto& l = lines[theirs];
        return _lines[mine].at == l.at && _lines[mine].mine == l.mine &&
               _lines[mine].text == QString::fromStdString(l.text);
    };
    // The usual change: new messages at the end. Anything else (the oldest dropped at 500)
    // starts the list again.
    const int had = int(_lines.size());
    bool append = int(lines.size()) >= had;
    for (int i = 0; append && i < had; ++i) {
        append = same(i, std::size_t(i));
    }
    if (append) {
        if (int(lines.size()) > had) {
            // The last row is inclusive: with 3 lines held and 5 in the session, rows 3 to 4 are
            // announced. The pushes must stay between the begin and end calls, since the view
            // relies on rowCount changing only there.
            beginInsertRows({}, had, int(lines.size()) - 1);
            for (std::size_t i = std::size_t(had); i < lines.size(); ++i) {
                _lines.push_back(
                    Line{QString::fromStdString(lines[i].text), lines[i].mine, lines[i].at});
            }
            endInsertRows();
        }
        return;
    }
    // Reached when the session has fewer lines than are held or when any held line differs.
    // Dropping the oldest line shifts the others up by one, so the comparison normally fails at
    // row 0.
    beginResetModel();
    _lines.clear();
    for (const auto& l : lines) {
        _lines.push_back(Line{QString::fromStdString(l.text), l.mine, l.at});
    }
    endResetModel();
}

// ---- ChatBubbleDelegate ----

QRect ChatBubbleDelegate::bubbleRect(const QStyleOptionViewItem& option, const QString& text,
                                     bool mine) {
    // The share covers the whole bubble, so the padding comes off before wrapping: a 400 pixel row
    // gives 312 - 20 = 292 for text. The floor of 40 keeps a usable wrap width in a very narrow
    // list, where a 60 pixel row would otherwise leave 26.
    const int maxText = std::max(40, int(option.rect.width() * kBubbleShare) - 2 * kBubblePadding);
    const QRect textBox =
        option.fontMetrics.boundingRect(QRect(0, 0, maxText, 100000), Qt::TextWordWrap, text);
    const int w = textBox.width() + 2 * kBubblePadding;
    const int h = textBox.height() + 2 * kBubblePadding;
    const bool rtl = option.direction == Qt::RightToLeft;
    // Mine on the end side: right in left-to-right, left in right-to-left.
    const bool right = mine != rtl;
    // QRect::right() is the last column inside the rectangle, hence the + 1. For a row from 0 to
    // 399 and a bubble 100 wide, x is 292 and the bubble ends at 391, leaving the same 8 pixel
    // margin as on the left side.
    const int x = right ? option.rect.right() - 8 - w + 1 : option.rect.left() + 8;
    return QRect(x, option.rect.top() + kBubbleGap / 2, w, h);
}

void ChatBubbleDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    const QString text = index.data(Qt::DisplayRole).toString();
    const bool mine = index.data(ChatModel::MineRole).toBool();
    const QRect bubble = bubbleRect(option, text, mine);
    const auto& scheme = ZorvDesign::current().scheme;
    // The view hands the same painter to one item after another, so the pen, brush, font and
    // layout direction changed here must be put back by restore().
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(mine ? scheme.primaryContainer : scheme.surfaceContainerHighest);
    painter->drawRoundedRect(bubble, 12, 12);
    painter->setPen(mine ? scheme.onPrimaryContainer : scheme.onSurface);
    painter->setFont(option.font);
    // Each message in its own direction, whatever the screen's language. Plain text: drawText
    // never reads markup.
    const bool rtlText = text.isRightToLeft();
    painter->setLayoutDirection(rtlText ? Qt::RightToLeft : Qt::LeftToRight);
    // Without AlignAbsolute Qt swaps left and right under a right-to-left layout direction, and
    // Arabic text asked to align right would land on the left.
    painter->drawText(
        bubble.adjusted(kBubblePadding, kBubblePadding, -kBubblePadding, -kBubblePadding),
        Qt::TextWordWrap | Qt::AlignAbsolute | (rtlText ? Qt::AlignRight : Qt::AlignLeft), text);
    painter->restore();
}

// Takes the height from the same bubbleRect that paint uses, so a row is as tall as its wrapped
// text. A change to the measuring belongs in bubbleRect, or text and rows would stop agreeing.
QSize ChatBubbleDelegate::sizeHint(const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    const QRect bubble = bubbleRect(option, index.data(Qt::DisplayRole).toString(),
                                    index.data(ChatModel::MineRole).toBool());
    return QSize(option.rect.width(), bubble.height() + kBubbleGap);
}

// The editor is only a way to select and copy a message: it is read-only and is laid over the
// bubble by updateEditorGeometry.
QWidget* ChatBubbleDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                          const QModelIndex&) const {
    auto* editor = new QPlainTextEdit(parent);
    editor->setReadOnly(true);
    editor->setFrameShape(QFrame::NoFrame);
    editor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Must follow setReadOnly, which chooses interaction flags of its own; set earlier, selection
    // by keyboard would be lost.
    editor->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return editor;
}

void ChatBubbleDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* e = qobject_cast<QPlainTextEdit*>(editor)) {
        e->setPlainText(index.data(Qt::DisplayRole).toString());
        // Selects the whole message at once, so a copy straight after opening takes all of it.
        e->selectAll();
    }
}

void ChatBubbleDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                              const QModelIndex& index) const {
    editor->setGeometry(bubbleRect(option, index.data(Qt::DisplayRole).toString(),
                                   index.data(ChatModel::MineRole).toBool()));
}

// ---- ChatPanel ----

namespace {

// The longest start of `text` made of whole characters (grapheme clusters), at most `characters`
// of them and at most `units` UTF-16 units.
QString wholeCharacters(const QString& text, int characters, int units) {
    // A character takes at least one UTF-16 unit, so text no longer than the smaller cap meets
    // both limits and needs no boundary search.
    if (text.size() <= std::min(characters, units)) {
        return text;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int end = 0;
    int count = 0;
    // Moves end forward only while the next whole character fits; toNextBoundary returns -1 after
    // the last one. With a cap of 5 units, three emoji of 2 units each have boundaries at 2, 4 and
    // 6, so the result is the first two. If even the first character is too long, the result is
    // empty.
    for (qsizetype next = finder.toNextBoundary(); next > 0 && count < characters && next <= units;
         next = finder.toNextBoundary()) {
        end = int(next);
        ++count;
    }
    return text.left(end);
}

}  // namespace

ChatPanel::ChatPanel(SessionModel* session, bool arabic, QWidget* parent)
    : QWidget(parent), _session(session), _arabic(arabic) {
    setObjectName(QStringLiteral("chatPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 12);
    column->setSpacing(8);
    _empty = new QWidget(this);
    auto* empty = new QVBoxLayout(_empty);
    empty->addStretch(1);
    auto* icon = new QLabel(_empty);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(
        toolIcon(ToolGlyph::chat, ZorvDesign::current().scheme.primary, 32).pixmap(32, 32));
    empty->addWidget(icon);
    QLabel* hint = plainLabel(
        zorv::tr(arabic, "Messages stay in this session.", "تبقى الرسائل في هذه الجلسة."), _empty);
    hint->setObjectName(QStringLiteral("chatEmpty"));
    hint->setAlignment(Qt::AlignCenter);
    setTextStyle(hint, ZorvDesign::current().text.bodySmall);
    empty->addWidget(hint);
    empty->addStretch(1);
    column->addWidget(_empty, 1);

    _list = new QListView(this);
    _list->setObjectName(QStringLiteral("chatList"));
    _model = new ChatModel(session, _list);
    _list->setModel(_model);
    _list->setItemDelegate(new ChatBubbleDelegate(_list));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setResizeMode(QListView::Adjust);
    _list->setUniformItemSizes(false);
    // Only the rows in view are laid out; the rest are estimated until scrolled to.
    _list->setLayoutMode(QListView::Batched);
    _list->setBatchSize(50);
    // Double-clicking a message asks for the delegate's read-only editor, not for a change to the
    // text.
    _list->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked);
    column->addWidget(_list, 1);

    auto* row = new QHBoxLayout;
    _field = new QLineEdit(this);
    _field->setObjectName(QStringLiteral("chatField"));
    _field->setPlaceholderText(zorv::tr(arabic, "Message", "رسالة"));
    _field->setAccessibleName(_field->placeholderText());
    _send = new QToolButton(this);
    _send->setObjectName(QStringLiteral("chatSend"));
    _send->setToolTip(zorv::tr(arabic, "Send message", "إرسال الرسالة"));
    _send->setAccessibleName(_send->toolTip());
    _send->setIcon(zorvIcon(ZorvIcon::chevronForward, ZorvDesign::current().scheme.primary, 20));
    row->addWidget(_field, 1);
    row->addWidget(_send);
    column->addLayout(row);
    // A paste or a typed character past the cap is cut at a character's end, never inside one
    // (half an emoji would go out as a replacement mark).
    connect(_field, &QLineEdit::textChanged, this, [this](const QString& text) {
        // setText below emits textChanged again, which runs this handler a second time. That pass
        // finds the text already within both caps, so the sizes match and the recursion ends
        // there.
        const QString kept = wholeCharacters(text, kMaxCharacters, kMaxUnits);
        if (kept.size() != text.size()) {
            // setText moves the cursor to the end, so its place is saved first, limited to the
            // shortened length. Someone typing in the middle of a full field keeps their position
            // while the tail is cut.
            const int cursor = std::min<int>(_field->cursorPosition(), kept.size());
            _field->setText(kept);
            _field->setCursorPosition(cursor);
        }
    });
    // Connected after the cutting handler because Qt calls slots in connection order, so the send
    // button is judged on the text that was kept.
    connect(_field, &QLineEdit::textChanged, this, &ChatPanel::refresh);
    connect(_field, &QLineEdit::returnPressed, this, [this] { sendMessage(); });
    connect(_send, &QToolButton::clicked, this, [this] { sendMessage(); });
    if (session) {
        connect(session, &SessionModel::changed, this, &ChatPanel::refresh);
    }
    refresh();
}

// Sets the whole panel from the session and the field, so it can be called at any time. Messages
// already received stay visible when the session is not ready; only writing is disabled, and a
// draft stays in the field.
void ChatPanel::refresh() {
    const bool ready = _session && _session->ready();
    _model->sync();
    const bool any = _model->rowCount() > 0;
    _empty->setVisible(!any);
    _list->setVisible(any);
    _field->setEnabled(ready);
    _send->setEnabled(ready && !_field->text().trimmed().isEmpty());
}

// Repeats the send button's conditions because Return reaches this method without going through
// the button. Trimming only decides whether there is anything to send; the text goes out with its
// outer spaces. Returns true only if the session accepted the message.
bool ChatPanel::sendMessage() {
    if (!_session || !_session->ready() || _field->text().trimmed().isEmpty()) {
        return false;
    }
    // Cleared only when the session took the text, so nothing typed is lost.
    if (!_session->message(_field->text().toStdString())) {
        return false;
    }
    _field->clear();
    refresh();
    return true;
}

// ---- FilesPanel ----

FilesPanel::FilesPanel(SessionModel* session, bool arabic, std::function<void()> sendFile,
                       QWidget* parent)
    : QWidget(parent), _session(session), _arabic(arabic) {
    setObjectName(QStringLiteral("filesPanel"));
    // Must be set before any card exists, since refresh gives each new card the address of
    // _actions rather than a copy.
    _actions = defaultActions();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 12);
    _sendFile = new QPushButton(this);
    _sendFile->setObjectName(QStringLiteral("sendFile"));
    column->addWidget(_sendFile);
    _empty = plainLabel(
        zorv::tr(arabic, "No transfers in this session.", "لا توجد عمليات نقل في هذه الجلسة."), this);
    _empty->setObjectName(QStringLiteral("filesEmpty"));
    _empty->setAlignment(Qt::AlignCenter);
    setTextStyle(_empty, ZorvDesign::current().text.bodySmall);
    column->addWidget(_empty, 1);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("transfers"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list = new QWidget(scroll);
    auto* cards = new QVBoxLayout(_list);
    cards->setContentsMargins(0, 8, 0, 0);
    cards->setSpacing(8);
    // The stretch stays last and takes the spare height, so a few cards sit at the top. refresh
    // inserts cards at positions counted from 0, which keeps them ahead of it.
    cards->addStretch(1);
    scroll->setWidget(_list);
    column->addWidget(scroll, 1);
    connect(_sendFile, &QPushButton::clicked, this, [sendFile] {
        if (sendFile) {
            sendFile();
        }
    });
    refresh(false);
}

// Builds the callbacks that the cards use. Each one wraps its work in a step and passes it to run,
// which starts it as a separate task and returns without waiting, so the panel or the session may
// be gone before the step ends. For that reason steps hold QPointers and copies of the row, id or
// path.
FileActions FilesPanel::defaultActions() {
    // Failures are shown as the screen's `act` would: a transient notice.
    const auto run = [this](std::function<QCoro::Task<void>()> step, const char* what) {
        QPointer<QWidget> self = this;
        const bool arabic = _arabic;
        // Arguments, not captures: the frame outlives this call, a lambda's captures do not.
        auto task = [](QPointer<QWidget> self, std::function<QCoro::Task<void>()> step,
                       bool arabic) -> QCoro::Task<void> {
            std::optional<QString> failure;
            try {
                // step is a parameter and so lives in this coroutine's frame until the await is
                // over. That matters for the save and copy steps, which are coroutine lambdas
                // whose captures are stored inside this std::function.
                co_await step();
            } catch (const std::exception& e) {
                failure = errorText(e, arabic);
            }
            // Looked up only after the step has ended, because the panel may have been destroyed
            // meanwhile; a failure then has nowhere to appear and is dropped.
            NoticeHost* host = self ? NoticeHost::find(self) : nullptr;
            if (failure && host) {
                host->show(*failure);
            }
        };
        async::spawn(task(self, std::move(step), arabic), what);
    };
    FileActions actions;
    actions.accept = [this, run](SessionModel::TransferRow row) {
        QPointer<QWidget> context = this;
        QPointer<SessionModel> session = _session;
        run([context, session, row] { return acceptOffer(context, session, row); },
            "accept file");
    };
    actions.save = [this, run](std::string id) {
        QPointer<SessionModel> session = _session;
        run(
            [session, id]() -> QCoro::Task<void> {
                if (session) {
                    co_await session->saveFile(id);
                }
            },
            "save file");
    };
    actions.copyToClipboard = [this, run](std::string path) {
        QPointer<QWidget> self = this;
        const bool arabic = _arabic;
        run(
            [self, path, arabic]() -> QCoro::Task<void> {
                // An ordinary refusal comes back as false and gets its own notice below; an
                // exception skips that and is reported by run instead.
                const bool copied = co_await SessionPlatform::writeClipboardFile(path);
                NoticeHost* host = self ? NoticeHost::find(self) : nullptr;
                if (host) {
                    host->show(copied ? zorv::tr(arabic, "Copied to this device.",
                                                 "تم النسخ إلى هذا الجهاز.")
                                      : zorv::tr(arabic, "Clipboard action unavailable.",
                                                 "إجراء الحافظة غير متاح."));
                }
            },
            "copy file");
    };
    return actions;
}

TransferCard* FilesPanel::card(const std::string& id) const {
    auto it = _cards.find(id);
    return it == _cards.end() ? nullptr : it->second;
}

// Matches cards to the session's transfers by id, so a card keeps its widget while its row changes
// or moves. sendingFile affects only the send button, which shows progress text and stays disabled
// while a file is being prepared. Ids must be distinct within one list, since a card leaves _cards
// as soon as its row is met.
void FilesPanel::refresh(bool sendingFile) {
    // The size shown is the session's limit, capped at 10,737,418,240 bytes (10 × 1024³); with no
    // session the cap itself is shown.
    const std::int64_t limit = std::min<std::int64_t>(
        _session ? _session->maxFileBytes() : 10'737'418'240LL, 10'737'418'240LL);
    _sendFile->setText(sendingFile ? zorv::tr(_arabic, "Preparing the file…", "جارٍ تجهيز الملف…")
                                   : zorv::tr(_arabic, "Send a file · up to ", "إرسال ملف · حتى ") +
                                         fileSize(limit, l10nFor(_arabic)));
    _sendFile->setEnabled(_session && _session->ready() && !sendingFile);

    // One card per row, kept by id and updated in place, in the session's order.
    const std::vector<SessionModel::TransferRow> rows =
        _session ? _session->transfers() : std::vector<SessionModel::TransferRow>{};
    std::map<std::string, TransferCard*> kept;
    auto* cards = static_cast<QVBoxLayout*>(_list->layout());
    int position = 0;
    for (const auto& row : rows) {
        TransferCard* c = card(row.id);
        if (!c) {
            c = new TransferCard(_session, _arabic, &_actions, _list);
        }
        // Cards still in use move from _cards to kept, so whatever remains in _cards after the
        // loop belongs to transfers the session no longer lists.
        _cards.erase(row.id);
        kept[row.id] = c;
        // A new card has index -1 and is always inserted; a card already in place is left alone.
        // If A, B becomes B, A, then B moves from 1 to 0, which pushes A to 1, where it is
        // expected next.
        if (cards->indexOf(c) != position) {
            cards->removeWidget(c);
            cards->insertWidget(position, c);
        }
        c->update(row);
        c->show();
        ++position;
    }
    for (auto& [id, gone] : _cards) {
        cards->removeWidget(gone);
        retireWidget(gone);
    }
    _cards = std::move(kept);
    _empty->setVisible(rows.empty());
    // setWidget made _list a child of the scroll area's viewport, so the second parent up is the
    // scroll area itself. Hiding all of it gives the space to the empty hint.
    _list->parentWidget()->parentWidget()->setVisible(!rows.empty());
}

// ---- CollaborationPanel ----

CollaborationPanel::CollaborationPanel(SessionModel* session, bool arabic,
                                       std::function<void()> sendFile, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("collaboration"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The order is shared: segment 0 and stack page 0 are chat, segment 1 and page 1 are files.
    // One index drives both, so a new tab must be added at the same place in each.
    _switch = new SegmentedControl(
        {zorv::tr(arabic, "Chat", "الدردشة"), zorv::tr(arabic, "Files", "الملفات")}, this);
    _switch->segment(0)->setObjectName(QStringLiteral("tab-chat"));
    _switch->segment(0)->setIcon(
        toolIcon(ToolGlyph::chat, ZorvDesign::current().scheme.onSurface, 18));
    _switch->segment(1)->setObjectName(QStringLiteral("tab-files"));
    _switch->segment(1)->setIcon(
        toolIcon(ToolGlyph::folder, ZorvDesign::current().scheme.onSurface, 18));
    column->addWidget(_switch);
    _stack = new QStackedWidget(this);
    _chat = new ChatPanel(session, arabic, _stack);
    _files = new FilesPanel(session, arabic, std::move(sendFile), _stack);
    _stack->addWidget(_chat);
    _stack->addWidget(_files);
    column->addWidget(_stack, 1);
    connect(_switch, &SegmentedControl::chosen, this, [this](int tab) {
        _stack->setCurrentIndex(tab);
        Q_EMIT tabChosen(tab);
    });
}

// Changes the tab from code. The switch does not emit chosen here, so the page has to be set as
// well, and tabChosen is not emitted.
void CollaborationPanel::setTab(int tab) {
    _switch->setCurrent(tab);
    _stack->setCurrentIndex(tab);
}

void CollaborationPanel::refresh(bool sendingFile) {
    _chat->refresh();
    _files->refresh(sendingFile);
}

// ---- SidePanel ----

SidePanel::SidePanel(SessionModel* session, bool arabic, std::function<void()> onClose,
                     std::function<void()> sendFile, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("sidePanel"));
    setAutoFillBackground(false);
    auto* column = new QVBoxLayout(this);
    // The margins of 1 on the left and 8 on the right keep child widgets off the outermost column
    // on both sides, where paintEvent draws the divider in either layout direction.
    column->setContentsMargins(1, 8, 8, 0);
    auto* top = new QHBoxLayout;
    top->addStretch(1);
    auto* close = new QToolButton(this);
    close->setObjectName(QStringLiteral("sidePanelClose"));
    close->setToolTip(zorv::tr(arabic, "Close", "إغلاق"));
    close->setIcon(zorvIcon(ZorvIcon::close, ZorvDesign::current().scheme.onSurface, 20));
    close->setAutoRaise(true);
    top->addWidget(close);
    column->addLayout(top);
    _collaboration = new CollaborationPanel(session, arabic, std::move(sendFile), this);
    column->addWidget(_collaboration, 1);
    connect(close, &QToolButton::clicked, this, [onClose] {
        if (onClose) {
            onClose();
        }
    });
}

// Gives the panel's rectangle within the stage. When not compact it is a full-height column on the
// end side, at most 340 wide: a 1000 by 700 stage gives x 660, or x 0 in right-to-left.
QRect SidePanel::placement(QSize stage, bool compact, bool rtl) {
    const int w = stage.width(), h = stage.height();
    if (!compact) {
        const int width = std::min(340, w);
        return QRect(rtl ? 0 : w - width, 0, width, h);
    }
    if (w > h) {
        // Compact and wider than tall: still a side column, 60% of the width up to 420. An 800 by
        // 400 stage gives 480, cut to 420, at x 380.
        const int width = int(std::min(0.6 * w, 420.0));
        return QRect(rtl ? 0 : w - width, 0, width, h);
    }
    // Compact and tall or square: a full-width sheet along the bottom, where the reading direction
    // makes no difference. A 400 by 800 stage gives a height of 520 starting at y 280.
    const int height = std::max(0, int(std::min(0.65 * h, double(h))));
    return QRect(0, h - height, w, height);
}

void SidePanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ZorvDesign::current().scheme.surface);
    // The divider-coloured line on the start edge.
    p.setPen(ZorvDesign::current().lineColor);
    const int x = layoutDirection() == Qt::RightToLeft ? width() - 1 : 0;
    p.drawLine(x, 0, x, height());
}

}  // namespace zorv
