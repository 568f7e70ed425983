/*
 * Builds the home page and keeps it in step with two objects it does not own: the workspace, which
 * decides labels, enabled buttons and lists, and the forms object, which holds what was typed.
 * Typing goes from the line edits into the forms; a change made elsewhere comes back through
 * reset() and loadFields(). Session work is left to the callbacks given at construction, each
 * tested before it is called. The widgets are built once without their wording, and refresh() can
 * then run any number of times to fill them in.
 */
#include "app/pages/home_page.h"
#include "app/pages/host_permissions.h"

#include <QBoxLayout>
#include <QDateTime>
#include <QEvent>
#include <QPixmap>
#include <QLineEdit>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>

#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/pages/device_thumbnail_tile.h"
#include "app/pages/home_forms.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

namespace {

// The emphasised Get help card: a dark gradient with light text.
class EmphasisCard : public QFrame {
public:
    explicit EmphasisCard(QWidget* parent = nullptr) : QFrame(parent) {
        setObjectName(QStringLiteral("getHelpCard"));
    }

protected:
    // Replaces the frame's own painting. The gradient is made from the current rectangle on each
    // paint, so it runs from corner to corner at whatever size the layout gives the card, and the
    // area outside the rounded corners is left unpainted.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(rect().topLeft(), rect().bottomRight());
        g.setColorAt(0, QColor(0x12, 0x2a, 0x4c));
        g.setColorAt(1, QColor(0x1d, 0x4e, 0x89));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(QRectF(rect()), 18, 18);
    }
};

// Returns the label it was given, so it can wrap plainLabel() in one expression. The card paints
// the same dark colours in both themes, so its text colour is fixed as well.
QLabel* onDark(QLabel* label) {
    label->setStyleSheet(QStringLiteral("color: white;"));
    return label;
}

// Starts hidden, so the layout reserves no room for a message until setFieldError() shows one.
QLabel* fieldError(QWidget* parent) {
    auto* label = plainLabel({}, parent);
    setLabelTone(label, ZorvTone::danger);
    label->hide();
    return label;
}

// Takes a validator's result as it is: an empty message hides the label, which is how an earlier
// error disappears once the value passes. Typing does not clear a message; the next validation
// does.
void setFieldError(QLabel* label, const QString& message) {
    label->setText(message);
    label->setVisible(!message.isEmpty());
}

// Empty when nobody is signed in or the account has no name; joinNameError() then requires a name
// to be typed.
QString accountName(const Workspace& w) {
    return w.user ? QString::fromStdString(json::string(*w.user, "name").value_or("")) : QString();
}

}  // namespace

HomePage::HomePage(Workspace& workspace, HomeForms& forms, Inputs inputs, QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _forms(&forms), _in(std::move(inputs)) {
    setObjectName(QStringLiteral("homePage"));
    // Must come first: setExpanded(), loadFields() and refresh() use the widgets without testing
    // them for null.
    build();
    // Starts expanded when a session code was typed before.
    setExpanded(!forms.code.isEmpty());
    loadFields();
    // The handles stay in the forms object, so they hold a guarded pointer and answer false once
    // the page is gone. Both have the same type, so a swapped order would still compile: help
    // comes first, then join.
    forms.bind(
        this, [self = QPointer<HomePage>(this)] { return self && self->validateHelp(); },
        [self = QPointer<HomePage>(this)] { return self && self->validateJoin(); });
    // Both setField() and clear() end up here. loadFields() finishes with refresh(), so a changed
    // passcode flag is applied too, even when no text differs.
    connect(&forms, &HomeForms::reset, this, &HomePage::loadFields);
    connect(&workspace, &Workspace::changed, this, &HomePage::refresh);
    refresh();
}

HomePage::~HomePage() {
    if (_forms)
        _forms->unbind(this);
}

// Creates the widgets once and leaves their wording to refresh(), so a change of language needs no
// rebuild. Widgets that refresh() or the handlers need later are kept in members; the rest are
// reached through their layouts.
void HomePage::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _allTools = new QPushButton;
    _allTools->setProperty("zorvButton", QStringLiteral("outlined"));
    connect(_allTools, &QPushButton::clicked, this, [this] {
        // The function handed to the tools view may be called after this page has been replaced,
        // so it checks a guarded pointer instead of relying on this.
        QPointer<HomePage> self = this;
        if (_in.showWorkspaceTools)
            _in.showWorkspaceTools([self] {
                if (self)
                    self->showJoinForm();
            });
    });
    _heading = new PageHeading({}, {}, _allTools);
    _cards = new QWidget;
    // Stacked until the page knows its width, so the cards never widen the window.
    auto* cards = new QBoxLayout(QBoxLayout::TopToBottom, _cards);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(16);
    _getHelp = buildGetHelp();
    _giveHelp = buildGiveHelp();
    cards->addWidget(_getHelp, 1);
    cards->addWidget(_giveHelp, 1);
    // The width of this container, not that of the page, decides how the cards are arranged, so
    // its resize events are the ones watched.
    _cards->installEventFilter(this);

    _recent = new QWidget;
    auto* recent = new QVBoxLayout(_recent);
    recent->setContentsMargins(0, 8, 0, 0);
    _recentHeading = new SectionHeading;
    _recentRows = new RowGroup;
    recent->addWidget(_recentHeading);
    recent->addWidget(_recentRows);

    auto* devices = new QWidget;
    auto* devicesRow = new QHBoxLayout(devices);
    devicesRow->setContentsMargins(0, 0, 0, 0);
    devicesRow->addWidget(new IconTile(ZorvIcon::devices));
    auto* devicesText = new QVBoxLayout;
    _devicesTitle = plainLabel();
    setTextStyle(_devicesTitle, ZorvDesign::current().text.titleMedium);
    _devicesCount = plainLabel();
    setLabelRole(_devicesCount, QStringLiteral("muted"));
    devicesText->addWidget(_devicesTitle);
    devicesText->addWidget(_devicesCount);
    devicesRow->addLayout(devicesText, 1);
    _devicesOpen = new QPushButton;
    _devicesOpen->setProperty("zorvButton", QStringLiteral("text"));
    connect(_devicesOpen, &QPushButton::clicked, this, [this] {
        if (_in.openDevices)
            _in.openDevices();
    });
    devicesRow->addWidget(_devicesOpen);
    _devices = new Pane(devices, 16);

    _otherWays = new Pane(buildOtherWays(), 16);
    // The permissions banner's slot below the help cards; it takes no space on this platform.
    auto* banner = new HostPermissionsBanner(false);
    _body = new PageBody({_heading, _cards, banner, _recent, _devices, _otherWays}, 1280);
    outer->addWidget(_body);
}

QWidget* HomePage::buildGetHelp() {
    auto* card = new EmphasisCard;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(8);
    column->addWidget(new IconView(ZorvIcon::supportAgent, 28, [] { return QColor(Qt::white); }));
    _getHelpTitle = onDark(plainLabel({}, card));
    setTextStyle(_getHelpTitle, ZorvDesign::current().text.titleLarge);
    _getHelpText = onDark(plainLabel({}, card));
    _getHelpText->setWordWrap(true);
    column->addWidget(_getHelpTitle);
    column->addWidget(_getHelpText);
    _helpCodeCaption = onDark(plainLabel({}, card));
    column->addWidget(_helpCodeCaption);
    _helpCode = codeInput(card, false);
    _helpCode->setObjectName(QStringLiteral("supportCode"));
    QFont big = ZorvDesign::current().text.headlineSmall.font();
    // The spacing is set on a copy of the style's font, so other users of that text style keep
    // their normal spacing.
    big.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    _helpCode->setFont(big);
    _helpCode->setAlignment(Qt::AlignCenter);
    _helpCodeCaption->setBuddy(_helpCode);
    column->addWidget(_helpCode);
    _helpCodeError = fieldError(card);
    // Overrides the danger tone from fieldError() with a lighter red that can be read on the dark
    // card.
    _helpCodeError->setStyleSheet(QStringLiteral("color: #ffb4ab;"));
    column->addWidget(_helpCodeError);
    // The Enter key does not go through the Continue button, so the button's disabled state does
    // not stop it; busy has to be tested here as well.
    connect(_helpCode, &QLineEdit::returnPressed, this, [this] {
        if (_workspace && !_workspace->busy && _in.getHelp)
            _in.getHelp(true);
    });
    _helpNameCaption = onDark(plainLabel({}, card));
    column->addWidget(_helpNameCaption);
    _helpName = new QLineEdit(card);
    _helpName->setObjectName(QStringLiteral("helpName"));
    _helpName->setMaxLength(100);
    _helpNameCaption->setBuddy(_helpName);
    // textEdited reports the user's typing but not setText(), so loadFields() can fill the field
    // without the value being written straight back to the forms.
    connect(_helpName, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (_forms)
            _forms->helpName = text;
    });
    column->addWidget(_helpName);
    column->addStretch(1);
    _continue = new QPushButton(card);
    _continue->setObjectName(QStringLiteral("continueButton"));
    _continue->setProperty("zorvButton", QStringLiteral("outlined"));
    // On focus the padding shrinks by the width of the new border, so the content keeps its place:
    // 4 + 4 gives the usual 8 above and below, 4 + 16 the usual 20 at the sides. Change these
    // numbers together.
    _continue->setStyleSheet(QStringLiteral(
        "QPushButton { background: white; color: #122a4c; border-radius: 20px; padding: 8px 20px; }"
        // The white face ringed in white, the card showing between: seen on the card in both
        // themes.
        "QPushButton:focus { border: 4px double white; background-clip: padding; "
        "padding: 4px 16px; }"
        "QPushButton:disabled { background: #c8d2df; color: #5c6b80; }"));
    connect(_continue, &QPushButton::clicked, this, [this] {
        if (_in.getHelp)
            _in.getHelp(true);
    });
    column->addWidget(_continue);
    return card;
}

QWidget* HomePage::buildGiveHelp() {
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // The colour is passed as a function that looks up the current scheme when called, unlike the
    // Get help icon, whose white is fixed because its card looks the same in both themes.
    column->addWidget(new IconView(ZorvIcon::supportAgent, 28,
                                   [] { return ZorvDesign::current().scheme.primary; }));
    _giveHelpTitle = plainLabel();
    setTextStyle(_giveHelpTitle, ZorvDesign::current().text.titleLarge);
    _giveHelpText = plainLabel();
    _giveHelpText->setWordWrap(true);
    column->addWidget(_giveHelpTitle);
    column->addWidget(_giveHelpText);
    // The labels are stored in the order of the icons, and refresh() fills them by index. A
    // reordered or added icon needs the same change in its points array, or the icon and its
    // sentence no longer belong together.
    for (ZorvIcon icon : {ZorvIcon::history, ZorvIcon::verifiedUser, ZorvIcon::devices}) {
        auto* row = new QHBoxLayout;
        row->addWidget(new IconView(icon, 18, [] { return ZorvDesign::current().scheme.primary; }));
        auto* text = plainLabel();
        text->setWordWrap(true);
        row->addWidget(text, 1);
        _points << text;
        column->addLayout(row);
    }
    column->addStretch(1);
    _startSupport = new QPushButton;
    _startSupport->setObjectName(QStringLiteral("startSupport"));
    // startSupport returns a task, which a slot cannot await, so it is handed to async::spawn() to
    // run on its own. The text names the task.
    connect(_startSupport, &QPushButton::clicked, this, [this] {
        if (_in.startSupport)
            async::spawn(_in.startSupport(), "start support");
    });
    column->addWidget(_startSupport);
    return new Pane(inner, 24);
}

QWidget* HomePage::buildOtherWays() {
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    _otherWaysToggle = new QToolButton(inner);
    _otherWaysToggle->setObjectName(QStringLiteral("otherWays"));
    _otherWaysToggle->setCheckable(true);
    _otherWaysToggle->setAutoRaise(true);
    _otherWaysToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _otherWaysToggle->setFont(ZorvDesign::current().text.titleMedium.font());
    // clicked comes from the user and is not emitted by setChecked(), so setExpanded() can set the
    // button's state without calling itself again.
    connect(_otherWaysToggle, &QToolButton::clicked, this,
            [this](bool on) { setExpanded(on); });
    column->addWidget(_otherWaysToggle);

    _joinForm = new QWidget(inner);
    _joinForm->setObjectName(QStringLiteral("joinForm"));
    auto* form = new QVBoxLayout(_joinForm);
    form->setContentsMargins(0, 8, 0, 0);
    form->setSpacing(6);
    _joinTitle = plainLabel({}, _joinForm);
    setTextStyle(_joinTitle, ZorvDesign::current().text.titleMedium);
    form->addWidget(_joinTitle);
    _codeCaption = plainLabel({}, _joinForm);
    _code = codeInput(_joinForm, false);
    _code->setObjectName(QStringLiteral("sessionCode"));
    _codeCaption->setBuddy(_code);
    _codeError = fieldError(_joinForm);
    _passcodeCaption = plainLabel({}, _joinForm);
    auto* passRow = new QHBoxLayout;
    _passcode = codeInput(_joinForm, true);
    _passcode->setObjectName(QStringLiteral("passcode"));
    _passcodeCaption->setBuddy(_passcode);
    _showPasscode = new QToolButton(_joinForm);
    _showPasscode->setAutoRaise(true);
    // The flag lives in the forms, so the choice outlasts this page. It is changed directly,
    // without reset(), which is why refresh() is called by hand to update the echo mode and the
    // icon.
    connect(_showPasscode, &QToolButton::clicked, this, [this] {
        if (!_forms)
            return;
        _forms->showPasscode = !_forms->showPasscode;
        refresh();
    });
    passRow->addWidget(_passcode, 1);
    passRow->addWidget(_showPasscode);
    _passcodeError = fieldError(_joinForm);
    _guestCaption = plainLabel({}, _joinForm);
    _guest = new QLineEdit(_joinForm);
    _guest->setObjectName(QStringLiteral("guestName"));
    _guest->setMaxLength(100);
    _guestCaption->setBuddy(_guest);
    connect(_guest, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (_forms)
            _forms->guest = text;
    });
    // Enter walks through the form, from code to passcode to name, and asks to join only from the
    // last field. setFocus() is overloaded, so the version without arguments has to be picked
    // explicitly.
    connect(_code, &QLineEdit::returnPressed, _passcode, qOverload<>(&QWidget::setFocus));
    connect(_passcode, &QLineEdit::returnPressed, _guest, qOverload<>(&QWidget::setFocus));
    connect(_guest, &QLineEdit::returnPressed, this, [this] {
        // As with the support code, Enter bypasses the disabled button, so busy is tested here.
        if (_workspace && !_workspace->busy && _in.joinSession)
            _in.joinSession();
    });
    _guestError = fieldError(_joinForm);
    _guestHint = plainLabel({}, _joinForm);
    _guestHint->setWordWrap(true);
    setLabelRole(_guestHint, QStringLiteral("muted"));
    _requestConnection = new QPushButton(_joinForm);
    _requestConnection->setProperty("zorvButton", QStringLiteral("outlined"));
    connect(_requestConnection, &QPushButton::clicked, this, [this] {
        if (_in.joinSession)
            _in.joinSession();
    });
    for (QWidget* w : QList<QWidget*>{_codeCaption, _code, _codeError, _passcodeCaption})
        form->addWidget(w);
    // The passcode and its eye button share a row, which is a layout and not a widget, so the
    // fields are added in two lists with this row between them.
    form->addLayout(passRow);
    for (QWidget* w : QList<QWidget*>{_passcodeError, _guestCaption, _guest, _guestError,
                                      _guestHint})
        form->addWidget(w);
    auto* requestRow = new QHBoxLayout;
    requestRow->addWidget(_requestConnection);
    requestRow->addStretch(1);
    form->addLayout(requestRow);
    form->addSpacing(8);
    form->addWidget(new Divider(_joinForm));
    _inviteTitle = plainLabel({}, _joinForm);
    setTextStyle(_inviteTitle, ZorvDesign::current().text.titleMedium);
    form->addWidget(_inviteTitle);
    _invite = new QPushButton(_joinForm);
    _invite->setObjectName(QStringLiteral("inviteButton"));
    _invite->setProperty("zorvButton", QStringLiteral("outlined"));
    // The two branches match the button's two labels in refresh(): signed out, it opens the
    // sign-in dialog; signed in, it starts hosting. Change the conditions together.
    connect(_invite, &QPushButton::clicked, this, [this] {
        if (!_workspace)
            return;
        if (!_workspace->user) {
            if (_in.authDialog)
                _in.authDialog();
        } else if (_in.startHost) {
            _in.startHost();
        }
    });
    auto* inviteRow = new QHBoxLayout;
    inviteRow->addWidget(_invite);
    inviteRow->addStretch(1);
    form->addLayout(inviteRow);
    column->addWidget(_joinForm);
    return inner;
}

// A code field: mapped digits, then only digits (and spaces for the codes), at most 11 (6).
QLineEdit* HomePage::codeInput(QWidget* parent, bool passcode) {
    // Codes read from left to right in Arabic too; without this the field would take the direction
    // of the page around it. The input hint below only suggests a keyboard, so the handler still
    // has to filter what arrives.
    auto* edit = new QLineEdit(parent);
    edit->setLayoutDirection(Qt::LeftToRight);
    edit->setInputMethodHints(Qt::ImhDigitsOnly);
    if (!passcode)
        edit->setPlaceholderText(QStringLiteral("123 456 789"));
    connect(edit, &QLineEdit::textEdited, this, [this, edit, passcode](const QString& typed) {
        // 11 is nine digits and two spaces. The cut is made after filtering and not with
        // setMaxLength(), which would shorten pasted text first: "12-34-56" would become "12-34-"
        // and lose two digits, while here it gives "123456".
        const int limit = passcode ? 6 : 11;
        const QString filtered =
            (passcode ? home_input::filterPasscode(typed) : home_input::filterCode(typed)).left(limit);
        // Text that is already acceptable is left alone, because setText() would move the cursor
        // and drop the undo history at every key press.
        if (filtered != typed) {
            // Keep the cursor after the same kept characters.
            const int cursor = edit->cursorPosition();
            // Filtering the part before the cursor shows how many of its characters remain. With
            // "12a3" and the cursor after the "a", that part becomes "12", so the cursor lands at
            // 2 in "123". The minimum below matters when the limit cuts text off: seven digits
            // before the cursor in a passcode still give position 6.
            const QString before = passcode ? home_input::filterPasscode(typed.left(cursor))
                                            : home_input::filterCode(typed.left(cursor));
            // setText() puts the cursor at the end, so the old position had to be read before
            // this. It does not emit textEdited, so the handler is not entered again.
            edit->setText(filtered);
            edit->setCursorPosition(std::min<int>(int(before.size()), int(filtered.size())));
        }
        if (!_forms)
            return;
        // One handler serves the three code fields and finds its target by comparing pointers. The
        // members are assigned after codeInput() returns, which is early enough because the
        // comparison waits until the user types.
        if (edit == _helpCode)
            _forms->helpCode = filtered;
        else if (edit == _code)
            _forms->code = filtered;
        else if (edit == _passcode)
            _forms->passcode = filtered;
    });
    return edit;
}

bool HomePage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _cards && event->type() == QEvent::Resize)
        arrangeCards();
    // The resize is observed and not consumed: the base class's answer lets the container handle
    // the event as usual.
    return QWidget::eventFilter(watched, event);
}

// Side by side from 720 wide, each as tall as the taller; stacked below, each as tall as its
// content.
void HomePage::arrangeCards() {
    // The cast relies on build() giving this container a QBoxLayout; another kind of layout there
    // would break it.
    auto* cards = static_cast<QBoxLayout*>(_cards->layout());
    const bool row = _cards->width() >= 720;
    const auto direction = row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // This runs on each resize of the container and each refresh, so the direction is set only
    // when the width crosses the limit: 719 stacks the cards, 720 puts them side by side.
    if (cards->direction() != direction)
        cards->setDirection(direction);
}

// Copies the forms into the line edits, the opposite way to the textEdited handlers. Code that
// changes the forms without emitting reset(), as openRecentConnection() does, has to call this
// itself.
void HomePage::loadFields() {
    if (!_forms)
        return;
    const std::pair<QLineEdit*, QString> fields[] = {{_helpCode, _forms->helpCode},
                                                     {_helpName, _forms->helpName},
                                                     {_code, _forms->code},
                                                     {_passcode, _forms->passcode},
                                                     {_guest, _forms->guest}};
    for (const auto& [edit, value] : fields) {
        // Fields that already agree are skipped, so a reset elsewhere does not disturb the cursor
        // or selection in them.
        if (edit->text() != value) {
            edit->setText(value);
            edit->setCursorPosition(0);
        }
    }
    refresh();
}

// The one place that changes the expanded state, so the flag, the toggle's check mark, its arrow
// and the form's visibility agree whether the change came from a click or from code.
void HomePage::setExpanded(bool expanded) {
    _expanded = expanded;
    _otherWaysToggle->setChecked(expanded);
    _joinForm->setVisible(expanded);
    _otherWaysToggle->setIcon(zorvIcon(expanded ? ZorvIcon::arrowDropDown : ZorvIcon::chevronForward,
                                       ZorvDesign::current().scheme.onSurface, 20));
}

void HomePage::showJoinForm(int durationMs, double placedAt) {
    setExpanded(true);
    QPointer<HomePage> self = this;
    // The form may have been shown just now, and its place is known only after the layout has run.
    // Waiting for the event loop lets that happen; measured at once, the position and the scroll
    // range could still be those of the collapsed page.
    QTimer::singleShot(0, this, [self, durationMs, placedAt] {
        if (self)
            self->scrollToJoin(durationMs, placedAt);
    });
}

void HomePage::scrollToJoin(int durationMs, double placedAt) {
    QScrollBar* bar = _body->verticalScrollBar();
    const int top = _joinForm->mapTo(_body->widget(), QPoint(0, 0)).y();
    // placedAt is the share of the view left above the form: with the form at 900 and a view 600
    // high, 0.25 gives 900 - 150 = 750, and 0.0 puts its start at the top. Clamping keeps the
    // target within the scroll bar's range when the page is too short for that.
    const int target = std::clamp(top - int(_body->viewport()->height() * placedAt),
                                  bar->minimum(), bar->maximum());
    auto* animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(durationMs);
    animation->setEndValue(target);
    // The animation deletes itself at the end; otherwise each call would leave one behind until
    // the page is destroyed.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    _code->setFocus(Qt::OtherFocusReason);
}

// Acts on a row according to the way its connection was made. The record is taken by value, so the
// coroutine has its own copy and does not depend on the row or the workspace list, which may
// change while it waits.
QCoro::Task<void> HomePage::openRecentConnection(Json record) {
    const std::string mode = json::string(record, "mode").value_or("");
    QPointer<HomePage> self = this;
    if (mode == "code") {
        if (_forms) {
            // The code and passcode are emptied but the guest name is kept for the next attempt.
            // Clearing the strings directly sends no reset(), so loadFields() is called to bring
            // the line edits along.
            _forms->code.clear();
            _forms->passcode.clear();
            loadFields();
        }
        // A spent code's row brings the form's start to the top of the view.
        showJoinForm(220, 0.0);
        showNotice(this, zorv::tr(_workspace && _workspace->arabic,
                                  "Ask the host for a new session code and passcode.",
                                  "اطلب من المضيف رمز جلسة ورمز مرور جديدين."));
    } else if (mode == "support") {
        if (_in.startSupport)
            co_await _in.startSupport();
    } else if (mode == "anytime" || mode == "ask") {
        if (_in.reconnect)
            co_await _in.reconnect(std::move(record));
    }
}

// Reached through the help handle bound in the constructor. It checks the text on screen and shows
// or hides the message as well as returning the result. Without a workspace the message is in
// English.
bool HomePage::validateHelp() {
    const bool ar = _workspace && _workspace->arabic;
    const QString error = home_input::supportCodeError(_helpCode->text(), ar);
    setFieldError(_helpCodeError, error);
    return error.isEmpty();
}

bool HomePage::validateJoin() {
    // The account name can stand in for a typed one and comes from the workspace, so without it
    // the form cannot be judged and counts as invalid.
    if (!_workspace)
        return false;
    const bool ar = _workspace->arabic;
    // All three checks run before any result is used, so the user sees every problem at once
    // instead of one per attempt.
    const QString code = home_input::sessionCodeError(_code->text(), ar);
    const QString pass = home_input::passcodeError(_passcode->text(), ar);
    const QString name = home_input::joinNameError(_guest->text(), accountName(*_workspace), ar);
    setFieldError(_codeError, code);
    setFieldError(_passcodeError, pass);
    setFieldError(_guestError, name);
    // The messages sit inside the collapsible form; if it stayed closed, the request would be
    // refused with no visible reason.
    if (!code.isEmpty() || !pass.isEmpty() || !name.isEmpty())
        setExpanded(true);
    return code.isEmpty() && pass.isEmpty() && name.isEmpty();
}

// Brings labels, enabled states and lists up to date after a workspace change, a reload of the
// fields or a passcode toggle. It leaves the typed text alone, so it can run while the user is
// typing.
void HomePage::refresh() {
    if (!_workspace || !_forms)
        return;
    const Workspace& w = *_workspace;
    const bool ar = w.arabic;
    const bool busy = w.busy;
    const bool signedIn = w.user.has_value();
    _heading->setTitle(zorv::tr(ar, "How can we help?", "كيف يمكننا مساعدتك؟"));
    _heading->setSubtitle(zorv::tr(ar, "Get help on this device, or help someone else on theirs.",
                                   "احصل على المساعدة على هذا الجهاز، أو ساعد شخصًا آخر على جهازه."));
    _allTools->setText(zorv::tr(ar, "All tools", "كل الأدوات"));
    arrangeCards();

    _getHelpTitle->setText(zorv::tr(ar, "Get help", "احصل على المساعدة"));
    markHeading(_getHelpTitle, ar);
    _getHelpText->setText(zorv::tr(ar, "Enter the code your technician gave you. No account needed.",
                                   "أدخل الرمز الذي أعطاك إياه الفني. لا حاجة إلى حساب."));
    _helpCodeCaption->setText(zorv::tr(ar, "Support code", "رمز الدعم"));
    _helpCode->setAccessibleName(_helpCodeCaption->text());
    _helpNameCaption->setText(zorv::tr(ar, "Your name (optional)", "اسمك (اختياري)"));
    _helpName->setAccessibleName(_helpNameCaption->text());
    _continue->setText(zorv::tr(ar, "Continue", "متابعة"));
    _continue->setEnabled(!busy);

    _giveHelpTitle->setText(zorv::tr(ar, "Give help", "قدّم المساعدة"));
    markHeading(_giveHelpTitle, ar);
    _giveHelpText->setText(zorv::tr(ar,
                                    "Get a code to send to the person you are helping. They enter "
                                    "it, agree, and you see their screen.",
                                    "احصل على رمز لترسله إلى الشخص الذي تساعده. يدخله ويوافق، "
                                    "فترى شاشته."));
    const QString points[] = {
        zorv::tr(ar, "The code works once, for 10 minutes", "يعمل الرمز مرة واحدة لمدة 10 دقائق"),
        zorv::tr(ar, "They approve before you see anything", "يوافق الطرف الآخر قبل أن ترى أي شيء"),
        zorv::tr(ar, "You ask them before taking control", "تستأذنه قبل أن تتحكم في جهازه")};
    // Stops at the shorter of the two lists, so neither a missing label nor a missing sentence is
    // read.
    for (int i = 0; i < _points.size() && i < 3; ++i)
        _points[i]->setText(points[i]);
    _startSupport->setText(signedIn ? zorv::tr(ar, "Start a support session", "بدء جلسة دعم")
                                    : zorv::tr(ar, "Sign in to start", "سجّل الدخول للبدء"));
    _startSupport->setEnabled(!busy);

    refreshConnections();

    int online = 0;
    // A device counts only if its flag equals true. One such device among three gives "1 of 3
    // online".
    for (const Json& d : w.devices)
        if (json::boolean(d, "online") == true)
            ++online;
    // Hidden for a signed-out user even if the workspace still lists devices, and for an account
    // that has none.
    _devices->setVisible(signedIn && !w.devices.empty());
    _devicesTitle->setText(zorv::tr(ar, "Your devices", "أجهزتك"));
    _devicesCount->setText(zorv::tr(ar, "%1 of %2 online", "%1 من %2 متصلة")
                               .arg(online)
                               .arg(qsizetype(w.devices.size())));
    _devicesOpen->setText(zorv::tr(ar, "Open", "فتح"));

    _otherWaysToggle->setText(zorv::tr(ar, "Other ways to connect", "طرق أخرى للاتصال"));
    _joinTitle->setText(zorv::tr(ar, "Someone sent you a session code and passcode",
                                 "أرسل لك أحدهم رمز جلسة ورمز مرور"));
    _codeCaption->setText(zorv::tr(ar, "Session code", "رمز الجلسة"));
    _code->setAccessibleName(_codeCaption->text());
    _passcodeCaption->setText(zorv::tr(ar, "Passcode", "رمز المرور"));
    _passcode->setAccessibleName(_passcodeCaption->text());
    // The echo mode changes only what is drawn; text() still returns the real characters, so
    // validation works the same while the passcode is hidden.
    _passcode->setEchoMode(_forms->showPasscode ? QLineEdit::Normal : QLineEdit::Password);
    _showPasscode->setIcon(zorvIcon(_forms->showPasscode ? ZorvIcon::eyeOff : ZorvIcon::eye,
                                    ZorvDesign::current().scheme.onSurfaceVariant));
    _showPasscode->setToolTip(zorv::tr(ar, "Show or hide passcode", "إظهار رمز المرور أو إخفاؤه"));
    _showPasscode->setAccessibleName(_showPasscode->toolTip());
    _guestCaption->setText(zorv::tr(ar, "Your name", "اسمك"));
    _guest->setAccessibleName(_guestCaption->text());
    const QString account = accountName(w);
    // Shows the name that joinNameError() accepts when the field is left empty. Signed out, this
    // is empty and so is the placeholder.
    _guest->setPlaceholderText(account);
    _guestHint->setText(
        signedIn ? zorv::tr(ar,
                            "They will see your account, %1, as verified. What you type here is "
                            "not shown.",
                            "سيرى الطرف الآخر حسابك، %1، موثّقًا. ما تكتبه هنا لا يظهر.")
                       .arg(account)
                 : zorv::tr(ar,
                            "You will show as an unverified guest. Sign in first to show as "
                            "verified.",
                            "ستظهر بوصفك ضيفًا غير موثّق. سجّل الدخول أولًا لتظهر موثّقًا."));
    _requestConnection->setText(zorv::tr(ar, "Request connection", "طلب الاتصال"));
    _requestConnection->setEnabled(!busy);
    _inviteTitle->setText(zorv::tr(ar, "Invite someone you know to see your screen",
                                   "ادعُ شخصًا تعرفه لرؤية شاشتك"));
    _invite->setText(signedIn ? zorv::tr(ar, "Create a support invitation", "إنشاء دعوة دعم")
                              : zorv::tr(ar, "Sign in to share your screen",
                                         "سجّل الدخول لمشاركة شاشتك"));
    _invite->setEnabled(!busy);
}

// Called from refresh(), which has already tested the workspace pointer; this method uses it
// without a check of its own.
void HomePage::refreshConnections() {
    const Workspace& w = *_workspace;
    const bool ar = w.arabic;
    // The visibility and the heading are set before the early return below, so they follow each
    // refresh even when the rows stay.
    _recent->setVisible(!w.connections.empty());
    _recentHeading->setTitle(zorv::tr(ar, "Recent connections", "الاتصالات الأخيرة"));
    // Rows are rebuilt when the records, the devices, the language or busy change.
    std::string key = std::to_string(ar) + std::to_string(w.busy);
    for (const Json& r : w.connections)
        key += r.dump();
    for (const Json& d : w.devices)
        key += json::string(d, "id").value_or("") + (json::boolean(d, "online") == true ? "1" : "0");
    if (key == _recentKey)
        return;
    _recentKey = key;
    QList<QWidget*> rows;
    QPointer<HomePage> self = this;
    for (const Json& record : w.connections) {
        const QString name = QString::fromStdString(json::string(record, "name").value_or(""));
        auto* row = new ListRow(name.isEmpty() ? zorv::tr(ar, "Remote device", "الجهاز البعيد") : name);
        row->setNarrowWidth(560);
        const Json* connectedAt = json::field(record, "connectedAt");
        row->setSubtitle(dateLabel(connectedAt ? *connectedAt : Json(), ar));
        // Points into the workspace's list and is used only while this row is built; the button's
        // handler must not capture it, since the list may change later.
        const Json* device = nullptr;
        // A record without a device id skips the search and leaves the pointer null. As deviceId
        // holds a value here, a device that has no id cannot match it. The first match is used.
        if (const auto deviceId = json::string(record, "deviceId"))
            for (const Json& d : w.devices)
                if (json::string(d, "id") == deviceId) {
                    device = &d;
                    break;
                }
        // A known device shows its stored picture (only the user's own devices have one) or
        // its icon; a record of no known device shows the history icon.
        if (device) {
            std::optional<DeviceThumbnail> thumbnail =
                w.deviceThumbnail(json::string(*device, "id").value_or(""));
            auto* tile = new DeviceThumbnailTile(
                thumbnail, platformIcon(json::string(*device, "platform").value_or("")));
            tile->setObjectName(QStringLiteral("deviceThumbnail"));
            row->setLeading(tile);
            // The tile must really have an image before a preview date is added, so the text does
            // not date a picture that is not shown. The subtitle is read back to keep the
            // connection date as its first line.
            if (thumbnail && !tile->image().isNull())
                row->setSubtitle(row->subtitleLabel()->text() + QLatin1Char('\n') +
                                 zorv::tr(ar, "Last preview %1", "آخر معاينة %1")
                                     .arg(dateLabel(Json(thumbnail->capturedAt), ar)));
        } else {
            row->setLeading(new IconTile(ZorvIcon::history));
        }
        if (device) {
            const bool online = json::boolean(*device, "online") == true;
            row->setStatus(new StatusPill(online ? zorv::tr(ar, "Online", "متصل")
                                                 : zorv::tr(ar, "Offline", "غير متصل"),
                                          online));
        }
        const std::string mode = json::string(record, "mode").value_or("");
        // The label follows the same mode values that openRecentConnection() branches on; a new
        // mode needs a change in both places.
        auto* button = new QPushButton(
            mode == "code"      ? zorv::tr(ar, "Enter new code", "إدخال رمز جديد")
            : mode == "support" ? zorv::tr(ar, "Start new support session", "بدء جلسة دعم جديدة")
                                : zorv::tr(ar, "Reconnect", "إعادة الاتصال"));
        button->setProperty("zorvButton", QStringLiteral("text"));
        button->setEnabled(!w.busy);
        // The record is copied into the handler, because the loop's reference would not outlast a
        // change to the workspace's list before the click.
        connect(button, &QPushButton::clicked, this, [self, record] {
            if (self)
                async::spawn(self->openRecentConnection(record), "recent connection");
        });
        row->setTrailing(button);
        rows << row;
    }
    // The rows are handed over together, in the order of the workspace's connections.
    _recentRows->setRows(rows);
}

}  // namespace zorv
