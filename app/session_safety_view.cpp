/*
 * Builds two forms that send text about a session to its SessionModel and show how that went. Each
 * keeps its state in a few flags and an optional error, and its rebuild() sets the controls from
 * them, so a changed flag shows once rebuild() runs. Sending or saving sets the busy flag and
 * starts a coroutine, which awaits the request, writes the outcome back and calls rebuild() again.
 * Form and session are held by QPointer because either can be destroyed during the wait. A report
 * has two steps, filing and then blocking, and the first is remembered so that a retry can skip
 * it.
 */
#include "app/session_safety_view.h"

#include "app/async.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/session_model.h"
#include "app/widgets.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <exception>

namespace zorv {

namespace {

// The key is stored as the item's data and is what gets sent, so the wording can change or be
// translated without altering the report. The first entry is the one selected once the box is
// filled.
constexpr KeyedText kReasons[] = {
    {"scam", {"They tried to scam me", "حاولوا الاحتيال عليّ"}},
    {"impersonation", {"They pretended to be someone else", "انتحلوا شخصية أحد آخر"}},
    {"unwanted_access", {"They connected without my agreement", "اتصلوا دون موافقتي"}},
    {"other", {"Something else", "شيء آخر"}},
};

// The field must exist before its label, so callers create the field first and still place the
// label above it. The text doubles as the accessible name, by which a screen reader announces the
// field.
QLabel* fieldLabel(const QString& text, QWidget* buddy, QWidget* parent) {
    QLabel* label = plainLabel(text, parent);
    label->setBuddy(buddy);
    buddy->setAccessibleName(text);
    return label;
}

// A field's height of `lines` lines of its font.
int linesHigh(const QPlainTextEdit* edit, int lines) {
    // The document margin counts twice, for top and bottom. With a line spacing of 20 and a margin
    // of 4, three lines give 60 + 8 + 4 = 72.
    return edit->fontMetrics().lineSpacing() * lines + 2 * int(edit->document()->documentMargin()) +
           4;
}

}  // namespace

// Cuts after the change instead of refusing input, so typing and pasting are handled alike. The
// end of the text is what goes, even when the surplus was pasted in the middle, and a cut also
// clears the undo history.
void capPlainText(QPlainTextEdit* edit, int maxUnits) {
    QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [edit, maxUnits] {
        const QString text = edit->toPlainText();
        if (text.size() <= maxUnits) {
            return;
        }
        int keep = maxUnits;
        // Never keep half of a surrogate pair.
        if (keep > 0 && text.at(keep - 1).isHighSurrogate()) {
            // With a limit of 1000 and an emoji across the 1000th and 1001st units, the unit at
            // index 999 is a high surrogate, so 999 units stay and the whole emoji goes.
            --keep;
        }
        QTextCursor cursor = edit->textCursor();
        // setPlainText() puts the cursor at the start, so its place is noted first and held within
        // the kept text: a cursor at 1005 in a text cut to 1000 lands at 1000.
        const int position = std::min(cursor.position(), keep);
        // Without this, setPlainText() would emit textChanged and enter this handler again.
        // Listeners connected later still get the outer signal, after the cut.
        const QSignalBlocker block(edit);
        edit->setPlainText(text.left(keep));
        cursor = edit->textCursor();
        cursor.setPosition(position);
        edit->setTextCursor(cursor);
    });
}

// ---- ReportDialog ----

ReportDialog::ReportDialog(SessionModel* session, bool arabic, QWidget* parent)
    : QWidget(parent), _session(session), _arabic(arabic) {
    setObjectName(QStringLiteral("reportDialog"));
    setFixedWidth(460);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 20, 24, 20);
    outer->setSpacing(12);
    _title = plainLabel({}, this);
    _title->setObjectName(QStringLiteral("reportTitle"));
    setTextStyle(_title, ZorvDesign::current().text.titleLarge);
    outer->addWidget(_title);

    _form = new QWidget(this);
    auto* form = new QVBoxLayout(_form);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(8);
    QLabel* intro =
        plainLabel(zorv::tr(arabic, "Tell Brenik what happened. The person you report is not told.",
                            "أخبر Brenik بما حدث. لن يُبلَّغ الشخص الذي تبلغ عنه."),
                   _form);
    intro->setWordWrap(true);
    form->addWidget(intro);
    _reason = new QComboBox(_form);
    _reason->setObjectName(QStringLiteral("reason"));
    for (const KeyedText& r : kReasons) {
        _reason->addItem(r.text.pick(arabic), QString::fromLatin1(r.key));
    }
    form->addWidget(fieldLabel(zorv::tr(arabic, "What happened?", "ماذا حدث؟"), _reason, _form));
    form->addWidget(_reason);
    _details = new QPlainTextEdit(_form);
    _details->setObjectName(QStringLiteral("details"));
    _details->setTabChangesFocus(true);
    _details->setMinimumHeight(linesHigh(_details, 3));
    _details->setMaximumHeight(linesHigh(_details, 6));
    capPlainText(_details, kMaxDetails);
    form->addWidget(fieldLabel(
        zorv::tr(arabic, "What should we know? (optional)", "ما الذي يجب أن نعرفه؟ (اختياري)"),
        _details, _form));
    form->addWidget(_details);
    _contact = new QLineEdit(_form);
    _contact->setObjectName(QStringLiteral("contact"));
    _contact->setMaxLength(kMaxContact);
    form->addWidget(fieldLabel(
        zorv::tr(arabic, "How can we reach you? (optional)", "كيف يمكننا التواصل معك؟ (اختياري)"),
        _contact, _form));
    form->addWidget(_contact);
    _block = new QCheckBox(zorv::tr(arabic, "Also stop this person reaching me again",
                                    "امنع هذا الشخص أيضًا من الوصول إليّ مرة أخرى"),
                           _form);
    _block->setObjectName(QStringLiteral("block"));
    // Decided once, here: without a session, or when it cannot block the peer, the box stays
    // hidden and send() takes that as no block.
    _block->setVisible(session && session->canBlockPeer());
    form->addWidget(_block);
    _notice = new InlineNotice({}, true, std::nullopt, nullptr, _form);
    _notice->setObjectName(QStringLiteral("reportError"));
    _notice->hide();
    form->addWidget(_notice);
    outer->addWidget(_form);

    _thanks =
        plainLabel(zorv::tr(arabic,
                            "We received your report. If you think someone took money or passwords "
                            "from you, call your bank right away and change those passwords.",
                            "تلقينا بلاغك. إن كنت تظن أن أحدًا أخذ منك مالًا أو كلمات مرور، فاتصل "
                            "بمصرفك فورًا وغيّر كلمات المرور تلك."),
                   this);
    _thanks->setObjectName(QStringLiteral("thanks"));
    static_cast<QLabel*>(_thanks)->setWordWrap(true);
    _thanks->hide();
    outer->addWidget(_thanks);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    _cancel = new QPushButton(zorv::tr(arabic, "Cancel", "إلغاء"), this);
    _cancel->setObjectName(QStringLiteral("cancel"));
    _cancel->setProperty("zorvButton", QStringLiteral("text"));
    _send = new QPushButton(this);
    _send->setObjectName(QStringLiteral("send"));
    _doneButton = new QPushButton(zorv::tr(arabic, "Done", "تم"), this);
    _doneButton->setObjectName(QStringLiteral("done"));
    actions->addWidget(_cancel);
    actions->addWidget(_send);
    actions->addWidget(_doneButton);
    outer->addLayout(actions);
    // Cancel and Done just emit the signal; closing the dialog is left to whoever listens.
    connect(_cancel, &QPushButton::clicked, this, &ReportDialog::closeRequested);
    connect(_doneButton, &QPushButton::clicked, this, &ReportDialog::closeRequested);
    connect(_send, &QPushButton::clicked, this, &ReportDialog::send);
    rebuild();
}

void ReportDialog::rebuild() {
    _title->setText(_done ? zorv::tr(_arabic, "Thank you", "شكرًا لك")
                          : zorv::tr(_arabic, "Report a problem", "الإبلاغ عن مشكلة"));
    _form->setVisible(!_done);
    _thanks->setVisible(_done);
    _cancel->setVisible(!_done);
    _send->setVisible(!_done);
    _doneButton->setVisible(_done);
    // Once the report is filed its fields are what was sent: a retry only tries the block.
    const bool editable = !_sending && !_reported;
    _reason->setEnabled(editable);
    _details->setReadOnly(!editable);
    // Once filed, the text is read-only but enabled again, so it can still be selected and copied;
    // while sending it is disabled altogether.
    _details->setEnabled(!_sending);
    _contact->setReadOnly(!editable);
    _contact->setEnabled(!_sending);
    // The tick is frozen along with the report, so a retry repeats the choice made when it was
    // filed.
    _block->setEnabled(!_sending && !_reported);
    _cancel->setEnabled(!_sending);
    _send->setEnabled(!_sending);
    _send->setText(_sending ? zorv::tr(_arabic, "Sending…", "جارٍ الإرسال…")
                            : zorv::tr(_arabic, "Send report", "إرسال البلاغ"));
    _notice->setVisible(_error.has_value());
    if (_error) {
        _notice->setMessage(*_error);
    }
}

void ReportDialog::send() {
    if (_sending || _done || !_session) {
        return;
    }
    _sending = true;
    _error.reset();
    rebuild();
    QPointer<ReportDialog> self = this;
    QPointer<SessionModel> session = _session;
    // The input is copied before the first wait, so the coroutine needs no widget to send it. The
    // field limits count UTF-16 units while toStdString() gives UTF-8: 1000 Arabic letters become
    // 2000 bytes.
    const std::string contact = _contact->text().trimmed().toStdString();
    const std::string details = _details->toPlainText().trimmed().toStdString();
    const std::string reason = _reason->currentData().toString().toStdString();
    // isHidden() is asked because isVisible() is also false while a parent is not on screen, which
    // would drop a ticked block.
    const bool block = !_block->isHidden() && _block->isChecked();
    const bool alreadyReported = _reported;
    const bool arabic = _arabic;
    // State comes in as parameters because a coroutine keeps those in its own frame, while
    // captures would live in the lambda object, which is gone when send() returns.
    auto run = [](QPointer<ReportDialog> self, QPointer<SessionModel> session, std::string contact,
                  std::string details, std::string reason, bool block, bool alreadyReported,
                  bool arabic) -> QCoro::Task<void> {
        std::optional<QString> failure;
        try {
            if (!session) {
                throw std::runtime_error("The session has ended.");
            }
            // If filing works and blocking throws, _reported stays true and the error shows; the
            // next send goes straight to the block. If filing throws, the block is not tried.
            if (!alreadyReported) {
                co_await session->report(contact, details, reason);
                // Remembered even if the dialog went: the same report is never filed twice.
                if (self) {
                    self->_reported = true;
                }
            }
            if (block && session) {
                co_await session->blockPeer();
            }
        } catch (...) {
            failure = errorText(std::current_exception(), arabic);
        }
        if (!self) {
            co_return;
        }
        if (failure) {
            self->_error = failure;
        } else {
            self->_done = true;
        }
        // Outcome and busy flag are both set before rebuild(), so the controls go straight to the
        // thanks or back to a form that can be sent again.
        self->_sending = false;
        self->rebuild();
    };
    async::spawn(run(self, session, contact, details, reason, block, alreadyReported, arabic),
                 "session report");
}

// ---- SessionNoteField ----

SessionNoteField::SessionNoteField(SessionModel* session, bool arabic, QWidget* parent)
    : QWidget(parent), _session(session), _arabic(arabic) {
    setObjectName(QStringLiteral("sessionNote"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    _note = new QPlainTextEdit(this);
    _note->setObjectName(QStringLiteral("note"));
    _note->setPlaceholderText(zorv::tr(arabic, "What did you fix?", "ما الذي أصلحته؟"));
    _note->setTabChangesFocus(true);
    _note->setMinimumHeight(linesHigh(_note, 2));
    _note->setMaximumHeight(linesHigh(_note, 5));
    capPlainText(_note, kMaxNote);
    column->addWidget(fieldLabel(zorv::tr(arabic, "Session note", "ملاحظة الجلسة"), _note, this));
    column->addWidget(_note);
    QLabel* help =
        plainLabel(zorv::tr(arabic, "Don’t write passwords or other private details here.",
                            "لا تكتب هنا كلمات مرور أو تفاصيل خاصة أخرى."),
                   this);
    setLabelRole(help, QStringLiteral("muted"));
    column->addWidget(help);
    auto* row = new QHBoxLayout;
    _save = new QPushButton(this);
    _save->setObjectName(QStringLiteral("saveNote"));
    _save->setProperty("zorvButton", QStringLiteral("outlined"));
    _savedLabel =
        plainLabel(zorv::tr(arabic, "Saved to this session.", "تم الحفظ في هذه الجلسة."), this);
    _savedLabel->setObjectName(QStringLiteral("noteSaved"));
    row->addWidget(_save);
    row->addWidget(_savedLabel);
    row->addStretch(1);
    column->addLayout(row);
    _notice = new InlineNotice({}, true, std::nullopt, nullptr, this);
    _notice->setObjectName(QStringLiteral("noteError"));
    column->addWidget(_notice);
    // Connected after capPlainText(), so the text is already cut when rebuild() reads it. An edit
    // takes the saved mark away, while an earlier error stays until the next save().
    connect(_note, &QPlainTextEdit::textChanged, this, [this] {
        _saved = false;
        rebuild();
    });
    connect(_save, &QPushButton::clicked, this, &SessionNoteField::save);
    rebuild();
}

void SessionNoteField::rebuild() {
    // The text is locked while it is being sent, so the user cannot change it before the saved
    // mark appears for it.
    _note->setEnabled(!_saving);
    _save->setText(_saving ? zorv::tr(_arabic, "Saving…", "جارٍ الحفظ…")
                           : zorv::tr(_arabic, "Save note", "حفظ الملاحظة"));
    const bool blank = _note->toPlainText().trimmed().isEmpty();
    _save->setEnabled(!_saving && !(blank && !_saved));
    _savedLabel->setVisible(_saved);
    _notice->setVisible(_error.has_value());
    if (_error) {
        _notice->setMessage(*_error);
    }
}

void SessionNoteField::save() {
    if (_saving || !_session) {
        return;
    }
    _saving = true;
    _error.reset();
    rebuild();
    // Works as in ReportDialog::send(): values go in as parameters, and a lost session is thrown
    // so that it ends in the notice like a failed request.
    auto run = [](QPointer<SessionNoteField> self, QPointer<SessionModel> session, std::string note,
                  bool arabic) -> QCoro::Task<void> {
        std::optional<QString> failure;
        try {
            if (!session) {
                throw std::runtime_error("The session has ended.");
            }
            co_await session->saveNote(note);
        } catch (...) {
            failure = errorText(std::current_exception(), arabic);
        }
        if (!self) {
            co_return;
        }
        if (failure) {
            self->_error = failure;
        } else {
            self->_saved = true;
        }
        self->_saving = false;
        self->rebuild();
    };
    QPointer<SessionNoteField> self = this;
    QPointer<SessionModel> session = _session;
    const std::string note = _note->toPlainText().trimmed().toStdString();
    async::spawn(run(self, session, note, _arabic), "session note");
}

}  // namespace zorv
