/*
 * Builds two Qt views of a running session: a panel of clipboard controls and a paged browser for
 * the folder the host shares. Both keep a pointer to the session model, connect its changed signal
 * to refresh(), and let refresh() work out from the model's facts what is shown and enabled.
 * Clipboard actions mostly pass through run(), which sets a busy flag, awaits a coroutine and
 * turns its outcome into the status line. The browser keeps a path stack, a page number and a
 * request serial; navigation changes these first and then calls load(), whose reply feeds
 * showListing() and refresh(). Coroutines hold QPointers because the view or the session may be
 * gone when they resume.
 */
#include "app/session_tools_view.h"

#include "app/async.h"
#include "app/grant_guard.h"
#include "app/l10n/text_pair.h"
#include "app/session_clipboard.h"
#include "app/session_model.h"
#include "app/widgets.h"

#include "app/api.h"
#include "app/labels.h"
#include "app/session_files_view.h"
#include "app/session_tools.h"
#include "common/json.h"
#include "app/session_collaboration_view.h"
#include "app/file_store_native.h"
#include "app/tool_panel.h"
#include "app/l10n/app_localizations.h"
#include <QDateTime>
#include <algorithm>

#include <QBoxLayout>
#include <QCheckBox>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QTransform>

namespace zorv {

namespace {
// 10 × 1024³ bytes, or 10 GiB. It caps the session's own limit wherever the two meet, and stands
// alone in showListing() when there is no session.
constexpr std::int64_t kMaxSendBytes = 10'737'418'240LL;

// A check box whose label wraps to the width it is given instead of being cut: the dialog is
// at most 400 wide and the switches' labels are long, in Arabic too.
class WrappingCheckBox : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

    // Caps the preferred width at 360 and asks for the height that width needs. A label whose
    // one-line hint is 520 wide gets 360 and several lines; one that needs 200 keeps 200.
    QSize sizeHint() const override {
        const int w = std::min(QCheckBox::sizeHint().width(), 360);
        return {w, heightForWidth(w)};
    }
    // Lets a layout shrink the box to the indicator plus 40 pixels. The gap before the label comes
    // out of those 40, so with a 6-pixel gap 34 are left for text.
    QSize minimumSizeHint() const override { return {indicator() + 40, heightForWidth(indicator() + 40)}; }
    // Layouts ask heightForWidth() when this is true; otherwise they would keep the hint's height
    // and cut a label that wraps onto more lines.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        // The 10,000 height is just room to grow, so the width alone decides where lines break.
        // The width must be the one paintEvent() uses, or measured and drawn lines would differ.
        const QRect text = fontMetrics().boundingRect(QRect(0, 0, textWidth(width), 10'000),
                                                      Qt::TextWordWrap, this->text());
        // The extra 4 pays for the 2-pixel margins above and below in paintEvent(). With a
        // 16-pixel indicator and text 45 high the result is 49, and painting gets 49 - 4 = 45
        // back.
        return std::max(text.height(), indicator()) + 4;
    }

protected:
    // Draws the indicator, the label and the focus frame separately, because the style's own check
    // box drawing would not wrap the label.
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionButton option;
        // Fills in the checked, hover and enabled state, so the indicator drawn alone still
        // matches the widget.
        initStyleOption(&option);
        const QString label = option.text;
        option.text.clear();
        // The indicator alone, at the start side and the top line.
        option.rect = QStyle::visualRect(layoutDirection(), rect(),
                                         QRect(0, 2, indicator(), indicator()));
        painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, option);
        // The rectangle is worked out left to right and visualRect() mirrors it for Arabic. At
        // width 300 with a 16-pixel indicator and a 6-pixel gap, the text starts at x = 22 and is
        // 278 wide; mirrored, it starts at 0 and the indicator sits at 284.
        const QRect text = QStyle::visualRect(
            layoutDirection(), rect(),
            QRect(indicator() + spacing(), 2, textWidth(width()), height() - 4));
        painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                       QPalette::WindowText));
        painter.drawText(text, Qt::TextWordWrap | Qt::AlignLeading | Qt::AlignTop, label);
        if (hasFocus()) {
            QStyleOptionFocusRect focus;
            focus.initFrom(this);
            focus.rect = text;
            painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
        }
    }
    // Makes the whole widget clickable, so a press on a wrapped line or beside the text toggles
    // the box too.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    int indicator() const { return style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this); }
    int spacing() const {
        return style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
    }
    // Width left for the label, kept at 1 or more so that a very narrow box still gives a valid
    // rectangle: 10 - 16 - 6 would be -12 and becomes 1.
    int textWidth(int width) const { return std::max(1, width - indicator() - spacing()); }
};

}  // namespace

// Words the switch according to what it grants: copying is mentioned when the host offers it,
// otherwise pasting alone. refresh() calls this again each time, since the offer is one of the
// host's facts.
QString controlClipboardTitle(bool offersControlCopy, bool arabic) {
    return offersControlCopy
               ? zorv::tr(arabic, "Allow the helper to copy selected content and paste during control",
                          "السماح للمساعد بنسخ المحتوى المحدد واللصق أثناء التحكم")
               : zorv::tr(arabic, "Allow the helper to paste during control",
                          "السماح للمساعد باللصق أثناء التحكم");
}

// Creates the widgets once, in display order; later changes of state hide, show or relabel them
// but do not rebuild them. Both session and sendFile may be empty, and the handlers test for that.
ClipboardTools::ClipboardTools(SessionModel* session, bool arabic, std::function<void()> sendFile,
                               QWidget* parent)
    : QWidget(parent), _session(session), _arabic(arabic), _sendFile(std::move(sendFile)) {
    setObjectName(QStringLiteral("clipboardTools"));
    setMaximumWidth(400);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 12, 20, 12);
    column->setSpacing(8);
    // The parent may be null, as for _controlHint; the layout that takes the label then gives it a
    // parent.
    const auto hint = [](const QString& text, QWidget* parent) {
        QLabel* label = plainLabel(text, parent);
        label->setWordWrap(true);
        setTextStyle(label, ZorvDesign::current().text.bodySmall);
        return label;
    };
    // Assigns the row and the switch through references and returns the row's layout so the caller
    // can add a hint below. In a chained call the object expression is evaluated before the
    // arguments, so _syncRow is already set when the first caller passes it as the hint's parent.
    const auto switchRow = [&](QWidget*& row, QCheckBox*& toggle, const char* name) {
        row = new QWidget(this);
        auto* rowColumn = new QVBoxLayout(row);
        rowColumn->setContentsMargins(0, 0, 0, 0);
        rowColumn->setSpacing(2);
        toggle = new WrappingCheckBox(row);
        toggle->setObjectName(QString::fromLatin1(name));
        rowColumn->addWidget(toggle);
        column->addWidget(row);
        return rowColumn;
    };
    // 1. The automatic text sync.
    switchRow(_syncRow, _syncSwitch, "clipboardSyncSwitch")
        ->addWidget(hint(zorv::tr(arabic,
                                  "Turn this on at both ends to sync text copied on either computer. "
                                  "Older apps also use this setting for manual sharing.",
                                  "شغّل هذا في الطرفين لمزامنة النص المنسوخ على أي من الحاسوبين. "
                                  "تستخدم التطبيقات الأقدم هذا الإعداد أيضًا للمشاركة اليدوية."),
                         _syncRow));
    // toggled also fires for changes made in code. refresh() blocks signals around its
    // setChecked(), so what arrives here is a change by the user.
    connect(_syncSwitch, &QCheckBox::toggled, this, [this](bool on) {
        if (_session) {
            _session->allowClipboard(on);
        }
    });
    // 2. The host's switch for the helper's copy and paste during control.
    _controlHint = hint(
        zorv::tr(arabic,
                 "The helper can paste what they copied on their device while you allow control.",
                 "يمكن للمساعد لصق ما نسخه على جهازه ما دمت تسمح بالتحكم."),
        nullptr);
    switchRow(_controlRow, _controlSwitch, "controlClipboardSwitch")->addWidget(_controlHint);
    // Compares with the host's current fact first, so a toggle that matches the state already in
    // force sends nothing to the session.
    connect(_controlSwitch, &QCheckBox::toggled, this, [this](bool on) {
        if (_session && _session->hostFacts().controlClipboardAllowed != on) {
            _session->allowControlClipboard(on);
        }
    });
    // 3.
    _unavailable = plainLabel(zorv::tr(arabic, "Clipboard sharing is unavailable in this session.",
                                       "مشاركة الحافظة غير متاحة في هذه الجلسة."),
                              this);
    _unavailable->setWordWrap(true);
    column->addWidget(_unavailable);
    // 4. The sync's status, with a 12-point gap after it.
    _syncStatus = plainLabel({}, this);
    _syncStatus->setObjectName(QStringLiteral("clipboardSyncStatus"));
    _syncStatus->setWordWrap(true);
    _syncStatus->setContentsMargins(0, 0, 0, 12);
    column->addWidget(_syncStatus);
    // 5. The direction and the last exchange times.
    _directionRow = new QWidget(this);
    auto* directionColumn = new QVBoxLayout(_directionRow);
    directionColumn->setContentsMargins(0, 0, 0, 12);  // 6. the gap before the buttons
    directionColumn->setSpacing(4);
    _direction = new SegmentedControl({zorv::tr(arabic, "Both ways", "في الاتجاهين"),
                                       zorv::tr(arabic, "From here", "من هنا"),
                                       zorv::tr(arabic, "To here", "إلى هنا")},
                                      _directionRow);
    _direction->setObjectName(QStringLiteral("clipboardDirection"));
    directionColumn->addWidget(_direction);
    _lastSent = hint({}, _directionRow);
    _lastSent->setObjectName(QStringLiteral("clipboardLastSent"));
    directionColumn->addWidget(_lastSent);
    _lastReceived = hint({}, _directionRow);
    _lastReceived->setObjectName(QStringLiteral("clipboardLastReceived"));
    directionColumn->addWidget(_lastReceived);
    column->addWidget(_directionRow);
    connect(_direction, &SegmentedControl::chosen, this, [this](int index) {
        // The order must match the segments above and the reverse mapping in refresh(): 0 is both,
        // 1 is send, 2 is receive. The range test below protects this array.
        static const char* const values[] = {"both", "send", "receive"};
        if (_session && index >= 0 && index < 3) {
            _session->setClipboardDirection(values[index]);
        }
    });
    // 7 to 13.
    _received = button(zorv::tr(arabic, "Copy received item", "نسخ العنصر المستلم"), "copyReceived",
                       false);
    // Created without text because the label depends on the copied formats; refresh() sets it. The
    // same holds for _sendText, whose label depends on the peer.
    _shareItem = button({}, "shareClipboardItem", true);
    _sendText = button({}, "sendClipboardText", true);
    _filesRow = new QWidget(this);
    auto* filesLine = new QHBoxLayout(_filesRow);
    filesLine->setContentsMargins(0, 0, 0, 0);
    filesLine->setSpacing(8);
    // The last argument keeps this button out of the main column, since it shares a horizontal
    // line with _choose.
    _sendFiles = button(zorv::tr(arabic, "Send copied files", "إرسال الملفات المنسوخة"),
                        "sendCopiedFiles", true, false);
    _choose = button(zorv::tr(arabic, "Choose a file or media", "اختيار ملف أو وسائط"),
                     "chooseFile", true, false);
    filesLine->addWidget(_sendFiles);
    filesLine->addWidget(_choose);
    column->addWidget(_filesRow);
    _copy = button(zorv::tr(arabic, "Copy to this device", "نسخ إلى هذا الجهاز"), "copyToDevice",
                   true);
    _paste = button(zorv::tr(arabic, "Paste to computer", "لصق في الحاسوب"), "pasteToHost", true);
    _pasteShortcut = button(zorv::tr(arabic, "Paste computer clipboard", "لصق حافظة الحاسوب"),
                            "pasteOnHost", true);
    _getText = button(zorv::tr(arabic, "Get copied text from computer", "جلب النص المنسوخ من الحاسوب"),
                      "requestClipboardText", true);
    // 14. The status line, a live region.
    _status = plainLabel({}, this);
    _status->setObjectName(QStringLiteral("clipboardStatus"));
    _status->setWordWrap(true);
    column->addWidget(_status);
    // Takes up spare height at the bottom so the controls stay together at the top. Widgets added
    // to the column after this would land below the gap.
    column->addStretch(1);

    // Each action button runs one of the session's clipboard actions through `run`.
    const auto action = [this](QPushButton* b, QCoro::Task<std::string> (SessionModel::*op)()) {
        connect(b, &QPushButton::clicked, this, [this, op] {
            QPointer<SessionModel> s = _session;
            // The captures live in the closure, not in the coroutine's frame. run() keeps the
            // closure inside its own coroutine until the await ends, which keeps s and op valid
            // across suspension.
            run([s, op]() -> QCoro::Task<std::string> {
                if (!s) {
                    // A result code rather than a sentence: without the localized flag, run()
                    // passes it to clipboardActionMessage().
                    co_return "unavailable";
                }
                co_return co_await (s.data()->*op)();
            });
        });
    };
    action(_copy, &SessionModel::copyToDevice);
    action(_paste, &SessionModel::pasteToHost);
    action(_pasteShortcut, &SessionModel::pasteOnHost);
    action(_shareItem, &SessionModel::sendClipboardItem);
    connect(_received, &QPushButton::clicked, this, [this] {
        QPointer<SessionModel> s = _session;
        run([s]() -> QCoro::Task<std::string> {
            if (!s) {
                co_return "unavailable";
            }
            // A received item goes before pending text. refresh() shows the button for either, so
            // the click has to choose between them here.
            if (s->hasReceived()) {
                co_return co_await s->applyReceivedClipboardItem();
            }
            // This branch takes no result code from the call, so it reports "copied" itself; an
            // exception skips that line and run() shows its general message.
            co_await s->applyReceivedText();
            co_return "copied";
        });
    });
    connect(_sendText, &QPushButton::clicked, this, [this] {
        QPointer<SessionModel> s = _session;
        const bool arabic = _arabic;
        // Passes true for localized, so each path must return a finished sentence. That is why
        // "unavailable" is translated here and not left as a code.
        run(
            [s, arabic]() -> QCoro::Task<std::string> {
                if (!s) {
                    co_return clipboardActionMessage(l10nFor(arabic), "unavailable").toStdString();
                }
                // The same peerKnown fact picks the label in refresh(), so a button reading "Send
                // once to an older host" sends in legacy mode.
                const bool legacy = !s->clipboardSync().peerKnown;
                try {
                    // ClipboardStateError gets its own advice about what to copy. Other standard
                    // exceptions leave this coroutine and become the general message in run().
                    co_await s->sendCurrentClipboard(legacy);
                } catch (const ClipboardStateError&) {
                    co_return zorv::tr(arabic, "Copy plain text of up to 16,000 characters first.",
                                       "انسخ أولًا نصًا عاديًا لا يتجاوز 16,000 حرف.")
                        .toStdString();
                }
                co_return zorv::tr(arabic, "Sent. The other person can copy it to their device.",
                                   "تم الإرسال. يمكن للطرف الآخر نسخه إلى جهازه.")
                    .toStdString();
            },
            true);
    });
    connect(_sendFiles, &QPushButton::clicked, this, [this] {
        // The panel serves as the parent for the confirmation dialog and, being a QPointer, also
        // tells the coroutine whether the panel still exists.
        QPointer<QWidget> context = this;
        QPointer<SessionModel> s = _session;
        const bool arabic = _arabic;
        run(
            [context, s, arabic]() -> QCoro::Task<std::string> {
                const QString text = co_await _offerCopiedFiles(context, s, arabic);
                co_return text.toStdString();
            },
            true);
    });
    // Goes straight to the session without run(), so it neither sets _busy nor writes a result to
    // the status line.
    connect(_getText, &QPushButton::clicked, this, [this] {
        if (_session) {
            _session->requestCurrentClipboard();
        }
    });
    connect(_choose, &QPushButton::clicked, this, [this] {
        // The callback is optional, and calling an empty std::function would throw.
        if (_sendFile) {
            _sendFile();
        }
    });
    if (session) {
        connect(session, &SessionModel::changed, this, &ClipboardTools::refresh);
    }
    // Must come last: it touches the widgets created above and fills in the labels that were left
    // blank.
    refresh();
}

// Makes a named button owned by this panel. It joins the main column when inColumn is true;
// otherwise the caller has to put it in a layout.
QPushButton* ClipboardTools::button(const QString& text, const char* name, bool outlined,
                                    bool inColumn) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QString::fromLatin1(name));
    if (outlined) {
        b->setProperty("zorvButton", QStringLiteral("outlined"));
    }
    // Finds the column through layout(), so the constructor must install its QVBoxLayout before
    // the first call.
    if (auto* column = qobject_cast<QVBoxLayout*>(layout()); column && inColumn) {
        column->addWidget(b);
    }
    return b;
}

// Formats milliseconds since the epoch as a local 24-hour time without a date. On a machine at
// UTC+3, 3,600,000 gives 04:00.
QString ClipboardTools::_clock(std::int64_t wallMs) {
    return QDateTime::fromMSecsSinceEpoch(wallMs).toLocalTime().toString(QStringLiteral("HH:mm"));
}

// Recomputes the panel from the session's facts and from _busy and _message, so it can be called
// repeatedly. A missing session falls back to default facts, which leaves the panel showing that
// sharing is unavailable.
void ClipboardTools::refresh() {
    SessionModel* s = _session;
    const bool available = s && s->clipboardAvailable();
    const bool ready = s && s->ready();
    const HostFacts facts = s ? s->hostFacts() : HostFacts{};
    const SessionModel::ClipboardSyncFacts sync = s ? s->clipboardSync()
                                                    : SessionModel::ClipboardSyncFacts{};
    // An action of the session runs, or a received item is being applied.
    const bool actionBusy = s && s->clipboardActionBusy();
    const bool manual = sync.peerManualItems;
    const bool bothAuto = sync.autoSync && sync.peerAutoSync;

    // Hidden when the peer takes manual items and automatic sync is not on at both ends. With a
    // peer that lacks manual items the row stays, because this switch then governs sharing as a
    // whole.
    _syncRow->setVisible(!manual || bothAuto);
    _syncSwitch->setText(manual ? zorv::tr(_arabic, "Sync copied text automatically",
                                           "مزامنة النص المنسوخ تلقائيًا")
                                : zorv::tr(_arabic, "Share clipboard", "مشاركة الحافظة"));
    {
        // Without the blocker, setChecked() would emit toggled and a plain refresh would call
        // allowClipboard().
        const QSignalBlocker quiet(_syncSwitch);
        // Shows off while the clipboard is unavailable, even if sync is enabled. This changes the
        // display alone; the session keeps its setting.
        _syncSwitch->setChecked(sync.enabled && available);
    }
    // Turning a switch on grants the other side copying; turning it off refuses.
    markGrants(_syncSwitch, !_syncSwitch->isChecked());
    _syncSwitch->setEnabled(ready && available);

    _controlRow->setVisible(facts.canConfigureControlClipboard);
    _controlSwitch->setText(controlClipboardTitle(facts.offersControlCopy, _arabic));
    // The hint speaks of pasting alone, so it is hidden when the switch grants copying as well.
    _controlHint->setVisible(!facts.offersControlCopy);
    {
        const QSignalBlocker quiet(_controlSwitch);
        _controlSwitch->setChecked(facts.controlClipboardAllowed);
    }
    // The box was just set from this same fact, so a click on an unchecked box is the one that
    // grants.
    markGrants(_controlSwitch, !facts.controlClipboardAllowed);
    _unavailable->setVisible(!available);

    // Follows the sync switch's own visibility rule, so the status does not appear without its
    // switch.
    _syncStatus->setVisible(sync.enabled && available && (!manual || bothAuto));
    // The first match wins: running sync, then ready, which needs a connection, sync on here and
    // the peer's consent, and otherwise waiting.
    _syncStatus->setText(
        sync.syncing ? zorv::tr(_arabic, "Syncing new text", "تجري مزامنة النص الجديد")
        : sync.connected && sync.enabled && sync.peerAllows
            ? zorv::tr(_arabic, "Ready to share", "جاهز للمشاركة")
            : zorv::tr(_arabic, "Waiting for the other side to allow sharing",
                       "بانتظار سماح الطرف الآخر بالمشاركة"));

    _directionRow->setVisible(available && (sync.enabled || manual));
    // Reverses the mapping in the chosen handler. A direction other than send or receive falls
    // back to 0, both ways.
    _direction->setCurrent(sync.direction == "send" ? 1 : sync.direction == "receive" ? 2 : 0);
    _lastSent->setVisible(sync.lastSentAt.has_value());
    if (sync.lastSentAt) {
        _lastSent->setText(zorv::tr(_arabic, "Last sent at ", "آخر إرسال في ") + _clock(*sync.lastSentAt));
    }
    _lastReceived->setVisible(sync.lastReceivedAt.has_value());
    if (sync.lastReceivedAt) {
        _lastReceived->setText(zorv::tr(_arabic, "Last received at ", "آخر استلام في ") +
                               _clock(*sync.lastReceivedAt));
    }

    // Covers the same two cases the click handler tries, a received item or pending text.
    _received->setVisible(s && (s->hasReceived() || sync.pendingText));
    _received->setEnabled(!_busy);

    // 8: a shared item when the peer takes them, else the text sync's one-off send.
    const bool offersItem = s && s->canOfferClipboardItem();
    // When an item can be offered, _sendText below is hidden, so the two send buttons do not
    // appear together.
    _shareItem->setVisible(offersItem);
    if (offersItem) {
        // The label mentions an image when PNG is among the shared formats; otherwise it speaks of
        // text.
        const std::vector<std::string> formats = s->sharedClipboardFormats();
        const bool image = std::find(formats.begin(), formats.end(), "image/png") != formats.end();
        _shareItem->setText(image ? zorv::tr(_arabic, "Send copied text or image",
                                             "إرسال النص أو الصورة المنسوخة")
                                  : zorv::tr(_arabic, "Send copied text", "إرسال النص المنسوخ"));
        _shareItem->setEnabled(!_busy && s->canSendClipboardItem());
    }
    // The helper's side with sync on and a peer that has not made itself known. This lets the
    // one-off send appear even when maySend is false.
    const bool olderHost = s && !s->host() && sync.enabled && !sync.peerKnown;
    _sendText->setVisible(!offersItem && available && sync.direction != "receive" &&
                          (sync.maySend || olderHost));
    _sendText->setText(sync.peerKnown ? zorv::tr(_arabic, "Send copied text", "إرسال النص المنسوخ")
                                      : zorv::tr(_arabic, "Send once to an older host",
                                                 "إرسال مرة واحدة إلى مضيف أقدم"));
    _sendText->setEnabled(!_busy && !actionBusy);

    _filesRow->setVisible(available && sync.maySendItem);
    // Sits inside _filesRow, so it appears when the row is shown and file copying is supported as
    // well.
    _sendFiles->setVisible(s && s->supportsFileClipboard());
    _sendFiles->setEnabled(!_busy && !actionBusy);
    _choose->setEnabled(!_busy && ready);

    _copy->setVisible(s && s->canStart("copy"));
    _copy->setEnabled(!_busy);
    _paste->setVisible(s && s->canStart("paste"));
    _paste->setEnabled(!_busy);
    // A fallback for when the direct paste cannot start. The last condition keeps the two paste
    // buttons from showing at once.
    _pasteShortcut->setVisible(s && s->canPasteOnHost() && !s->canStart("paste"));
    _pasteShortcut->setEnabled(!_busy);
    // Offered on the helper's side when the peer hands over text on request alone. Direction
    // "send" rules it out, since the text would travel towards this device.
    _getText->setVisible(s && !s->host() && sync.connected && sync.enabled && sync.peerAllows &&
                         sync.peerRequestOnly && sync.direction != "send");
    _getText->setEnabled(s && s->canSendInput());

    // The working text outranks the last result. run() clears _message at the start, so an old
    // result does not come back after the action.
    const QString status = _busy ? zorv::tr(_arabic, "Working with clipboard…", "جارٍ العمل على الحافظة…")
                                 : _message.value_or(QString());
    _status->setVisible(_busy || _message.has_value());
    // refresh() runs on each change of the session, so without this comparison the same status
    // would be announced again and again.
    if (_status->text() != status) {
        _status->setText(status);
        announceText(_status, status);
    }
}

// Runs one action at a time and shows its outcome. With localized true the returned string is
// shown as it is; otherwise it is a code such as "copied", which clipboardActionMessage() turns
// into a sentence.
void ClipboardTools::run(std::function<QCoro::Task<std::string>()> action, bool localized) {
    // A second request is dropped, not queued. _busy is set before the coroutine starts, so two
    // quick clicks cannot both pass.
    if (_busy) {
        return;
    }
    _busy = true;
    _message.reset();
    refresh();
    // Has no captures on purpose: go is a local that ends with this call, while parameters are
    // copied into the coroutine's frame and survive suspension.
    auto go = [](QPointer<ClipboardTools> self, std::function<QCoro::Task<std::string>()> action,
                 bool arabic, bool localized) -> QCoro::Task<void> {
        std::optional<std::string> outcome;
        try {
            // An empty outcome stands for failure: a standard exception leaves it unset, and the
            // general message is chosen below.
            outcome = co_await action();
        } catch (const std::exception&) {
            outcome.reset();
        }
        // A result after the dialog closed is dropped.
        if (!self) {
            co_return;
        }
        self->_message =
            !outcome   ? zorv::tr(arabic, "Clipboard action unavailable.", "إجراء الحافظة غير متاح.")
            : localized ? QString::fromStdString(*outcome)
                        : clipboardActionMessage(l10nFor(arabic), *outcome);
        // Must be cleared before refresh(), or the buttons would stay disabled and the working
        // text would hide the result.
        self->_busy = false;
        self->refresh();
    };
    async::spawn(go(this, std::move(action), _arabic, localized), "clipboard tools");
}

namespace {

// Asks whether to send the copied files listed; true only for "Send copied files".
QCoro::Task<bool> confirmCopiedFiles(QPointer<QWidget> context, QStringList lines, bool arabic) {
    // The panel may have closed before this coroutine began. Returning false reads as a refusal,
    // so nothing is offered.
    if (!context) {
        co_return false;
    }
    auto* body = new QScrollArea;
    body->setWidgetResizable(true);
    body->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget;
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(20, 8, 20, 8);
    for (const QString& line : lines) {
        QLabel* label = plainLabel(line, list);
        label->setObjectName(QStringLiteral("copiedFile"));
        label->setWordWrap(true);
        column->addWidget(label);
    }
    QLabel* note = plainLabel(zorv::tr(arabic, "The other person chooses whether to accept each file.",
                                       "يختار الشخص الآخر قبول كل ملف أو رفضه."),
                              list);
    note->setWordWrap(true);
    column->addWidget(note);
    column->addStretch(1);
    body->setWidget(list);
    auto* cancel = new QPushButton(zorv::tr(arabic, "Cancel", "إلغاء"));
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setProperty("zorvButton", QStringLiteral("outlined"));
    auto* send = new QPushButton(zorv::tr(arabic, "Send copied files", "إرسال الملفات المنسوخة"));
    send->setObjectName(QStringLiteral("sendCopiedFilesConfirm"));
    auto* panel = new ToolPanel(zorv::tr(arabic, "Send these copied files?", "هل تريد إرسال هذه الملفات المنسوخة؟"),
                                body, {cancel, send}, 400, 420);
    panel->setObjectName(QStringLiteral("sendCopiedFiles"));
    DialogRoute* route = ToolPanel::open(context, panel);
    if (!route) {
        co_return false;
    }
    // The handlers below hold this QPointer because closing the route may lead to its destruction,
    // after which a further click must do nothing.
    QPointer<DialogRoute> r = route;
    QObject::connect(cancel, &QPushButton::clicked, route, [r] {
        if (r) {
            r->close(false);
        }
    });
    QObject::connect(send, &QPushButton::clicked, route, [r] {
        if (r) {
            r->close(true);
        }
    });
    const QVariant answer = co_await route->closed();
    // An invalid answer counts as no, so closing the dialog without a clear yes sends nothing.
    co_return answer.isValid() && answer.toBool();
}

}  // namespace

// Reads the copied files, asks the user and offers the files to the peer, returning a finished
// sentence on each way out. The session may change at every co_await, so current() is tested again
// afterwards. A non-empty confirm replaces the built-in dialog.
QCoro::Task<QString> ClipboardTools::_offerCopiedFiles(QPointer<QWidget> context,
                                                       QPointer<SessionModel> session, bool arabic,
                                                       ConfirmFiles confirm) {
    const QString unavailable = zorv::tr(arabic, "Clipboard sharing is unavailable in this session.",
                                         "مشاركة الحافظة غير متاحة في هذه الجلسة.");
    const QString busyFiles = zorv::tr(arabic, "Finish or cancel a file transfer first.",
                                       "أنهِ نقل ملف أو ألغِه أولًا.");
    const QString noFiles =
        zorv::tr(arabic,
                 "Copy a regular file first, or choose one here. Check the session’s file size limit.",
                 "انسخ ملفًا عاديًا أولًا، أو اختر ملفًا هنا. تحقّق من حد حجم الملفات في الجلسة.");
    const QString cancelled = zorv::tr(arabic, "Clipboard action cancelled.", "تم إلغاء إجراء الحافظة.");
    if (!session || !session->canSendCopiedFiles()) {
        co_return unavailable;
    }
    // Needs one free offer before reading, so no copies are prepared that could not be offered.
    if (session->availableFileOffers() < 1) {
        co_return busyFiles;
    }
    // Taken before the first wait. If the number differs later, the clipboard's sharing state has
    // moved on and the action ends as cancelled.
    const std::int64_t generation = session->clipboardSync().generation;
    // The smaller limit wins: a session limit of 2 GiB stays 2 GiB, while one of 20 GiB becomes 10
    // GiB.
    const std::int64_t limit = std::min<std::int64_t>(session->maxFileBytes(), kMaxSendBytes);
    const auto files = co_await session->readCopiedFiles(limit);
    // Captures by reference, which is valid because the lambda and the variables share this
    // coroutine's frame. The QPointers are tested before use, as either object may have gone.
    const auto current = [&] {
        return context && session && session->canSendCopiedFiles() &&
               session->clipboardSync().generation == generation;
    };
    if (!files) {
        co_return noFiles;
    }
    const bool temporary = files->second;
    // The paths not yet offered. Offered ones are erased below, so what remains at the end is what
    // Discard has to release.
    std::vector<std::string> pending = files->first;
    // Temporary copies that were not offered are released on every way out.
    struct Discard {
        // Points at pending rather than copying it, so the destructor sees later erasures. Discard
        // is declared after pending and is therefore destroyed first, while the vector still
        // exists.
        std::vector<std::string>* paths;
        bool temporary;
        ~Discard() {
            // When the paths are not temporary copies they are left alone.
            if (temporary) {
                for (const std::string& path : *paths) {
                    discardClipboardFile(path);
                }
            }
        }
    } discard{&pending, temporary};
    if (!current()) {
        co_return cancelled;
    }
    // At most four files go in one round: 7 free offers give 4, and 2 give 2. The lower bound
    // matters as well, since a negative count cast to size_t would become huge.
    const std::size_t free =
        std::size_t(std::clamp(session->availableFileOffers(), 0, 4));
    std::vector<OutgoingFile> sources;
    std::vector<std::string> chosen;
    // Looks at the first free paths, and a path that yields no source still uses its turn. With
    // five paths and four offers, a rejected second path leaves three sources and the fifth is not
    // tried.
    for (std::size_t i = 0; i < pending.size() && i < free; ++i) {
        if (!current()) {
            co_return cancelled;
        }
        if (auto source = sourceClipboardFile(pending[i], limit, temporary)) {
            // sources and chosen grow together, so the same index gives a file and the path it
            // came from.
            sources.push_back(std::move(*source));
            chosen.push_back(pending[i]);
        }
    }
    if (!current()) {
        co_return cancelled;
    }
    if (sources.empty()) {
        co_return noFiles;
    }
    QStringList lines;
    for (const OutgoingFile& file : sources) {
        lines << QString::fromStdString(file.name) + QStringLiteral(" · ") +
                     fileSize(file.size, l10nFor(arabic));
    }
    // The confirmation comes before the first offer and lists just the files that passed the
    // checks above, each with its size.
    auto asked = confirm ? confirm(lines) : confirmCopiedFiles(context, lines, arabic);
    const bool yes = co_await asked;
    // A yes is not enough: the session or the clipboard state may have changed while the dialog
    // was open.
    if (!yes || !current()) {
        co_return cancelled;
    }
    // Other transfers may have taken offers during the wait. Three sources with two offers left
    // means none is sent, rather than part of what the user confirmed.
    if (session->availableFileOffers() < int(sources.size())) {
        co_return busyFiles;
    }
    // The find() below succeeds because each chosen path came from its own entry in pending; a
    // path listed twice is erased one entry at a time.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        session->offerFile(std::move(sources[i]));
        // Offered: the transfer owns the copy now.
        pending.erase(std::find(pending.begin(), pending.end(), chosen[i]));
    }
    co_return zorv::tr(arabic, "File offers sent. The other person can accept them in Files.",
                       "تم إرسال عروض الملفات. يمكن للطرف الآخر قبولها في «الملفات».");
}

// ---- SharedFolderBrowser ----

namespace {

// Flips an icon left to right for layouts that read the other way. The mirrored copy is a fixed 20
// by 20 pixmap, while the unmirrored icon is returned unchanged.
QIcon mirroredIcon(const QIcon& icon, bool mirror) {
    if (!mirror) {
        return icon;
    }
    const QPixmap pixmap = icon.pixmap(20, 20);
    return QIcon(pixmap.transformed(QTransform().scale(-1, 1)));
}

// The host's entries; a page whose "entries" is not a list shows as empty.
std::vector<nlohmann::ordered_json> entriesOf(const nlohmann::ordered_json& listing) {
    try {
        return Api::rows(listing, "entries");
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

// The limit is inclusive and an empty file passes: with a session limit of 5,000, sizes 0 and
// 5,000 are accepted, 5,001 and -1 are not.
bool SharedFolderBrowser::sendable(std::int64_t size, std::int64_t sessionLimit) {
    return size >= 0 && size <= std::min(sessionLimit, kMaxSendBytes);
}

SharedFolderBrowser::SharedFolderBrowser(SessionModel* session, bool arabic, QWidget* parent)
    : QWidget(parent), _session(session), _arabic(arabic) {
    setObjectName(QStringLiteral("folderBrowser"));
    // The path starts with the root entry, and up() does not remove the last one, so _path.back()
    // is valid in load() and refresh().
    _path.emplace_back("root", zorv::tr(arabic, "Shared folder", "المجلد المشترك"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 4, 12, 8);
    column->setSpacing(6);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    _back = new QToolButton(this);
    _back->setObjectName(QStringLiteral("parentFolder"));
    _back->setToolTip(zorv::tr(arabic, "Parent folder", "المجلد الأعلى"));
    _back->setAccessibleName(_back->toolTip());
    _back->setAutoRaise(true);
    // The chevron points forward; back is its mirror in a left-to-right layout.
    _back->setIcon(mirroredIcon(
        zorvIcon(ZorvIcon::chevronForward, ZorvDesign::current().scheme.onSurface, 20), !arabic));
    header->addWidget(_back);
    _folder = plainLabel({}, this);
    _folder->setObjectName(QStringLiteral("folderName"));
    // Ignores the text's own width, so a long folder name cannot widen the dialog; refresh()
    // shortens it to the space there is.
    _folder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(_folder, 1);
    column->addLayout(header);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);

    // Holds one page for each state: ended, loading, failed, empty and the entries. refresh()
    // selects which is shown.
    _body = new QStackedWidget(this);
    _ended = plainLabel(zorv::tr(arabic, "Folder sharing has ended.", "انتهت مشاركة المجلد."), this);
    _ended->setObjectName(QStringLiteral("folderEnded"));
    _ended->setAlignment(Qt::AlignCenter);
    _body->addWidget(_ended);
    auto* spinner = new QProgressBar(this);
    spinner->setObjectName(QStringLiteral("folderLoading"));
    // An equal minimum and maximum turn the bar into a moving busy indicator, as the length of the
    // request is unknown.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(120);
    _spinner = new QWidget(this);
    auto* spinnerBox = new QVBoxLayout(_spinner);
    spinnerBox->addWidget(spinner, 0, Qt::AlignCenter);
    _body->addWidget(_spinner);
    auto* retryBox = new QWidget(this);
    auto* retryColumn = new QVBoxLayout(retryBox);
    _retry = new QPushButton(
        zorv::tr(arabic, "Could not load the item. Retry", "تعذّر تحميل العنصر. إعادة المحاولة"),
        retryBox);
    _retry->setObjectName(QStringLiteral("folderRetry"));
    _retry->setFlat(true);
    _retry->setIcon(zorvIcon(ZorvIcon::refresh, ZorvDesign::current().scheme.primary, 18));
    retryColumn->addWidget(_retry, 0, Qt::AlignCenter);
    _body->addWidget(retryBox);
    _empty = plainLabel(zorv::tr(arabic, "This folder is empty.", "هذا المجلد فارغ."), this);
    _empty->setObjectName(QStringLiteral("folderEmpty"));
    _empty->setAlignment(Qt::AlignCenter);
    _body->addWidget(_empty);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("folderEntries"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _rows = new QWidget(scroll);
    auto* rows = new QVBoxLayout(_rows);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // showListing() counts on this stretch being the last item: it clears what stands before it
    // and inserts new rows above it.
    rows->addStretch(1);
    scroll->setWidget(_rows);
    _body->addWidget(scroll);
    column->addWidget(_body, 1);

    _pager = new QWidget(this);
    auto* pager = new QHBoxLayout(_pager);
    pager->setContentsMargins(0, 0, 0, 0);
    _previous = new QPushButton(zorv::tr(arabic, "Previous", "السابق"), _pager);
    _previous->setObjectName(QStringLiteral("folderPrevious"));
    _previous->setFlat(true);
    _pageLabel = plainLabel({}, _pager);
    _pageLabel->setObjectName(QStringLiteral("folderPage"));
    _pageLabel->setAlignment(Qt::AlignCenter);
    _next = new QPushButton(zorv::tr(arabic, "Next", "التالي"), _pager);
    _next->setObjectName(QStringLiteral("folderNext"));
    _next->setFlat(true);
    pager->addWidget(_previous);
    pager->addWidget(_pageLabel, 1);
    pager->addWidget(_next);
    column->addWidget(_pager);

    connect(_back, &QToolButton::clicked, this, &SharedFolderBrowser::up);
    // Requests the current folder's page again, even when the request that failed was a download.
    connect(_retry, &QPushButton::clicked, this, [this] { load(); });
    connect(_previous, &QPushButton::clicked, this, [this] {
        // The page number changes before load(), which copies it into the request. While a request
        // runs, clicks are ignored so the number stays in step with it.
        if (_page > 0 && !_loading) {
            --_page;
            load();
        }
    });
    connect(_next, &QPushButton::clicked, this, [this] {
        if (!_loading && json::boolean(_listing, "more") == true) {
            ++_page;
            load();
        }
    });
    if (session) {
        connect(session, &SessionModel::changed, this, &SharedFolderBrowser::refresh);
    }
    // Requests the root at once. Without a session the request fails inside load() and refresh()
    // shows that sharing has ended.
    load();
}

// Gives the names from the root down to the open folder, in that order.
QStringList SharedFolderBrowser::pathNames() const {
    QStringList out;
    for (const auto& [id, name] : _path) {
        out << name;
    }
    return out;
}

// Opens a subfolder by pushing it on the path. Ignored while loading, because the rows on screen
// may not belong to the folder being fetched.
void SharedFolderBrowser::enter(const std::string& id, const QString& name) {
    if (_loading) {
        return;
    }
    _path.emplace_back(id, name);
    // The old number counted pages of the previous folder, so the new one starts at the first
    // page.
    _page = 0;
    load();
}

void SharedFolderBrowser::up() {
    // Keeps the root in place: with one entry left there is no parent, and an empty path would
    // break _path.back().
    if (_loading || _path.size() <= 1) {
        return;
    }
    _path.pop_back();
    _page = 0;
    load();
}

// Sends either a listing request for the current folder and page, or a download request when a
// token is passed. It sets the state and refreshes first, so the spinner is up before the request
// starts.
void SharedFolderBrowser::load(std::optional<std::string> download) {
    _loading = true;
    _failed = false;
    refresh();
    // Marks this request as the newest. If request 4 is still waiting when 5 starts, the reply to
    // 4 finds 5 in _requestSerial and is dropped.
    const int serial = ++_requestSerial;
    QPointer<SharedFolderBrowser> self = this;
    QPointer<SessionModel> session = _session;
    const std::string token = download ? *download : _path.back().first;
    const bool isDownload = download.has_value();
    const int page = _page;
    // Arguments, not captures: the frame outlives this call, a lambda's captures do not.
    auto run = [](QPointer<SharedFolderBrowser> self, QPointer<SessionModel> session,
                  std::string token, bool isDownload, int page, int serial) -> QCoro::Task<void> {
        std::optional<Json> result;
        try {
            // Throwing inside the try sends a lost session down the same path as a failed request,
            // with no separate handling.
            if (!session) {
                throw std::runtime_error("The session has ended.");
            }
            result = co_await session->requestFolder(token, isDownload, page);
        } catch (const std::exception&) {
            result.reset();
        }
        // The dialog went, or a newer request replaced this one: change nothing.
        if (!self || serial != self->_requestSerial) {
            co_return;
        }
        // The reply to a download is not a listing, so _listing keeps the folder's entries and the
        // signal reports the start.
        if (result && isDownload) {
            self->_loading = false;
            Q_EMIT self->downloadStarted();
            co_return;
        }
        if (result) {
            // Replaced on success alone. After a failure the old listing stays and _failed makes
            // refresh() show the retry page.
            self->_listing = *result;
        } else {
            self->_failed = true;
        }
        // Cleared before refresh(), which would otherwise keep the spinner on screen.
        self->_loading = false;
        self->showListing();
        self->refresh();
    };
    async::spawn(run(self, session, token, isDownload, page, serial), "folder request");
}

// Rebuilds the rows from _listing in the host's order. refresh() decides afterwards whether the
// page with the rows is the one shown.
void SharedFolderBrowser::showListing() {
    auto* rows = static_cast<QVBoxLayout*>(_rows->layout());
    // Stops at one item, the stretch added in the constructor.
    while (rows->count() > 1) {
        QLayoutItem* item = rows->takeAt(0);
        if (QWidget* w = item->widget()) {
            retireWidget(w);
        }
        // takeAt() hands the layout item to the caller. Deleting it does not delete its widget,
        // which is why the widget is dealt with separately above.
        delete item;
    }
    const std::int64_t limit = _session ? _session->maxFileBytes() : kMaxSendBytes;
    const QColor ink = ZorvDesign::current().scheme.onSurface;
    int position = 0;
    for (const Json& entry : entriesOf(_listing)) {
        auto* row = new QPushButton(_rows);
        row->setObjectName(QStringLiteral("folderEntry"));
        row->setFlat(true);
        row->setMinimumHeight(40);
        // Inserting at a counted position keeps the order and leaves the stretch last; the row is
        // placed before its fields are checked, so malformed entries also take a place.
        rows->insertWidget(position++, row);
        const auto id = json::string(entry, "id");
        const auto name = json::string(entry, "name");
        const auto size = json::integer(entry, "size");
        // A malformed entry shows as an empty row that does nothing.
        if (!id || !name || !size) {
            row->setEnabled(false);
            continue;
        }
        const bool folder = json::boolean(entry, "folder") == true;
        // Folders skip the size test, though an entry without a size was already turned away
        // above, folder or not.
        const bool fits = folder || sendable(*size, limit);
        row->setProperty("entryId", QString::fromStdString(*id));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(8, 4, 8, 4);
        auto* icon = new QLabel(row);
        icon->setPixmap((folder ? toolIcon(ToolGlyph::folder, ink, 20)
                                : zorvIcon(ZorvIcon::receipt, ink, 20))
                            .pixmap(20, 20));
        line->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        auto* title = new ElidedLabel(1, row);
        title->setObjectName(QStringLiteral("entryName"));
        title->setFullText(QString::fromStdString(*name));
        texts->addWidget(title);
        if (!fits) {
            QLabel* note = plainLabel(zorv::tr(_arabic, "Too large to send", "أكبر من أن يُرسَل"), row);
            note->setObjectName(QStringLiteral("entryTooLarge"));
            setTextStyle(note, ZorvDesign::current().text.bodySmall);
            texts->addWidget(note);
        }
        line->addLayout(texts, 1);
        auto* trailing = new QLabel(row);
        // The chevron points forward, so it is flipped for Arabic. The back button in the header
        // flips it in the opposite case.
        trailing->setPixmap(
            (folder ? mirroredIcon(zorvIcon(ZorvIcon::chevronForward, ink, 20), _arabic)
                    : zorvIcon(ZorvIcon::download, ink, 20))
                .pixmap(20, 20));
        line->addWidget(trailing);
        // The button has no text of its own, as the name sits in a child label, so a screen reader
        // needs it set here.
        row->setAccessibleName(QString::fromStdString(*name));
        row->setEnabled(fits);
        // The handler keeps its own copies, because the entry belongs to _listing and the next
        // reply replaces that.
        const std::string entryId = *id;
        const QString entryName = QString::fromStdString(*name);
        // A folder becomes the new end of the path, while a file's id is sent as a download token
        // and leaves path and page unchanged.
        connect(row, &QPushButton::clicked, this, [this, folder, entryId, entryName] {
            if (_loading) {
                return;
            }
            if (folder) {
                enter(entryId, entryName);
            } else {
                load(entryId);
            }
        });
    }
}

// Chooses the visible page by priority: ended, loading, failed, empty, then entries. Ended comes
// first, so losing the right to browse hides a listing that is already loaded.
void SharedFolderBrowser::refresh() {
    const bool browsing = _session && _session->canBrowseFolders();
    _back->setVisible(_path.size() > 1);
    _back->setEnabled(!_loading && browsing);
    const QString name = _path.back().second;
    // The label may have no width before its first layout, so at least 40 pixels are assumed. The
    // full name goes into the tooltip.
    _folder->setText(_folder->fontMetrics().elidedText(name, Qt::ElideRight,
                                                       std::max(40, _folder->width())));
    _folder->setToolTip(name);
    if (!browsing) {
        _body->setCurrentWidget(_ended);
    } else if (_loading) {
        _body->setCurrentWidget(_spinner);
    } else if (_failed) {
        _body->setCurrentWidget(_retry->parentWidget());
    } else if (entriesOf(_listing).empty()) {
        _body->setCurrentWidget(_empty);
    } else {
        // The scroll area puts _rows inside its viewport, so the stacked page, the scroll area
        // itself, is two parents up.
        _body->setCurrentWidget(_rows->parentWidget()->parentWidget());
    }
    const bool more = json::boolean(_listing, "more") == true;
    // Shown when there is another page to go to. Page 0 without more hides it; page 2 without more
    // keeps it, with Next disabled and Previous enabled.
    _pager->setVisible(browsing && !_failed && !_loading && (_page > 0 || more));
    _previous->setEnabled(_page > 0);
    _next->setEnabled(more);
    // _page counts from 0, so the first page reads as 1.
    _pageLabel->setText(zorv::tr(_arabic, "Page ", "الصفحة ") + QString::number(_page + 1));
}

}  // namespace zorv
