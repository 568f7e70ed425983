#include "app/session_tools_view.h"

#include "app/async.h"
#include "app/l10n/text_pair.h"
#include "app/session_clipboard.h"
#include "app/session_model.h"
#include "app/widgets.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace zorv {

ClipboardTools::ClipboardTools(SessionModel* session, bool arabic, std::function<void()> sendFile,
                               QWidget* parent)
    : QWidget(parent), _session(session), _arabic(arabic), _sendFile(std::move(sendFile)) {
    setObjectName(QStringLiteral("clipboardTools"));
    setMaximumWidth(400);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 12, 20, 12);
    column->setSpacing(8);
    _unavailable = plainLabel(zorv::tr(arabic, "Clipboard sharing is unavailable in this session.",
                                       "مشاركة الحافظة غير متاحة في هذه الجلسة."),
                              this);
    _unavailable->setWordWrap(true);
    column->addWidget(_unavailable);
    _received = new QPushButton(zorv::tr(arabic, "Copy received item", "نسخ العنصر المستلم"), this);
    _received->setObjectName(QStringLiteral("copyReceived"));
    column->addWidget(_received);
    _choose =
        new QPushButton(zorv::tr(arabic, "Choose a file or media", "اختيار ملف أو وسائط"), this);
    _choose->setObjectName(QStringLiteral("chooseFile"));
    _choose->setProperty("zorvButton", QStringLiteral("outlined"));
    column->addWidget(_choose);
    _copy = new QPushButton(zorv::tr(arabic, "Copy to this device", "نسخ إلى هذا الجهاز"), this);
    _copy->setObjectName(QStringLiteral("copyToDevice"));
    _copy->setProperty("zorvButton", QStringLiteral("outlined"));
    column->addWidget(_copy);
    _paste = new QPushButton(zorv::tr(arabic, "Paste to computer", "لصق في الحاسوب"), this);
    _paste->setObjectName(QStringLiteral("pasteToHost"));
    _paste->setProperty("zorvButton", QStringLiteral("outlined"));
    column->addWidget(_paste);
    _pasteShortcut =
        new QPushButton(zorv::tr(arabic, "Paste computer clipboard", "لصق حافظة الحاسوب"), this);
    _pasteShortcut->setObjectName(QStringLiteral("pasteOnHost"));
    _pasteShortcut->setProperty("zorvButton", QStringLiteral("outlined"));
    column->addWidget(_pasteShortcut);
    _status = plainLabel({}, this);
    _status->setObjectName(QStringLiteral("clipboardStatus"));
    _status->setWordWrap(true);
    column->addWidget(_status);
    column->addStretch(1);

    // Each action button runs one of the session's clipboard actions through `run`.
    const auto action = [this](QPushButton* b, QCoro::Task<std::string> (SessionModel::*op)()) {
        connect(b, &QPushButton::clicked, this, [this, op] {
            QPointer<SessionModel> s = _session;
            run([s, op]() -> QCoro::Task<std::string> {
                if (!s) {
                    co_return "unavailable";
                }
                co_return co_await (s.data()->*op)();
            });
        });
    };
    action(_received, &SessionModel::applyReceivedClipboardItem);
    action(_copy, &SessionModel::copyToDevice);
    action(_paste, &SessionModel::pasteToHost);
    action(_pasteShortcut, &SessionModel::pasteOnHost);
    connect(_choose, &QPushButton::clicked, this, [this] {
        if (_sendFile) {
            _sendFile();
        }
    });
    if (session) {
        connect(session, &SessionModel::changed, this, &ClipboardTools::refresh);
    }
    refresh();
}

void ClipboardTools::refresh() {
    SessionModel* s = _session;
    const bool available = s && s->clipboardAvailable();
    _unavailable->setVisible(!available);
    _received->setVisible(s && s->hasReceived());
    _received->setEnabled(!_busy);
    _choose->setVisible(available);
    _choose->setEnabled(!_busy && s && s->ready());
    _copy->setVisible(s && s->canStart("copy"));
    _copy->setEnabled(!_busy);
    _paste->setVisible(s && s->canStart("paste"));
    _paste->setEnabled(!_busy);
    _pasteShortcut->setVisible(s && s->canPasteOnHost() && !s->canStart("paste"));
    _pasteShortcut->setEnabled(!_busy);
    _status->setVisible(_busy || _message.has_value());
    _status->setText(_busy ? zorv::tr(_arabic, "Working with clipboard…", "جارٍ العمل على الحافظة…")
                           : _message.value_or(QString()));
}

void ClipboardTools::run(std::function<QCoro::Task<std::string>()> action) {
    if (_busy) {
        return;
    }
    _busy = true;
    _message.reset();
    refresh();
    auto go = [](QPointer<ClipboardTools> self, std::function<QCoro::Task<std::string>()> action,
                 bool arabic) -> QCoro::Task<void> {
        std::optional<std::string> outcome;
        try {
            outcome = co_await action();
        } catch (const std::exception&) {
            outcome.reset();
        }
        // A result after the dialog closed is dropped.
        if (!self) {
            co_return;
        }
        self->_message =
            outcome ? clipboardActionMessage(l10nFor(arabic), *outcome)
                    : zorv::tr(arabic, "Clipboard action unavailable.", "إجراء الحافظة غير متاح.");
        self->_busy = false;
        self->refresh();
    };
    async::spawn(go(this, std::move(action), _arabic), "clipboard tools");
}

}  // namespace zorv
