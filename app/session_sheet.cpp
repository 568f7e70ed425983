/*
 * Asks yes-or-no questions about the open session as coroutines that resume with a bool, and reads
 * the state of its recording. Both askers build a QuestionCard and hand it to ask(), which opens
 * it as a dialog route and waits for the answer. A question that cannot be shown or is closed
 * without an answer counts as no.
 */
#include "app/session_sheet.h"

#include <QBoxLayout>
#include <QPushButton>

#include "app/l10n/text_pair.h"
#include "app/remote_session.h"
#include "app/tool_panel.h"
#include "app/widgets.h"

namespace zorv {

namespace {

// A card with a title, a text and two buttons; the route closes with the pressed one's answer.
class QuestionCard : public QFrame {
public:
    QuestionCard(const QString& title, const QString& text, const QString& no, const QString& yes,
                 bool destructiveYes) {
        setObjectName(QStringLiteral("questionCard"));
        setAutoFillBackground(true);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(24, 24, 24, 24);
        column->setSpacing(12);
        auto* heading = plainLabel(title, this);
        setTextStyle(heading, ZorvDesign::current().text.titleLarge);
        heading->setWordWrap(true);
        column->addWidget(heading);
        auto* body = plainLabel(text, this);
        body->setWordWrap(true);
        column->addWidget(body);
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        noButton = new QPushButton(no, this);
        yesButton = new QPushButton(yes, this);
        if (destructiveYes) {
            // The destructive answer in the danger colour; staying is the emphasised one.
            yesButton->setProperty("zorvButton", QStringLiteral("destructive"));
        } else {
            noButton->setProperty("zorvButton", QStringLiteral("text"));
        }
        row->addWidget(noButton);
        row->addWidget(yesButton);
        column->addLayout(row);
    }
    QPushButton* noButton;
    QPushButton* yesButton;
};

// Both buttons are tied to their answers before the wait starts, and the card is not touched after
// it. A close without a value gives an invalid QVariant, so it returns false just as the no button
// does.
QCoro::Task<bool> ask(QWidget* context, QuestionCard* card, bool dismissible, bool focusNo) {
    DialogRoute* route = DialogRoute::open(context, card, dismissible);
    route->closeOn(card->noButton, false);
    route->closeOn(card->yesButton, true);
    (focusNo ? card->noButton : card->yesButton)->setFocus(Qt::OtherFocusReason);
    const QVariant answer = co_await route->closed();
    co_return answer.isValid() && answer.toBool();
}

}  // namespace

QCoro::Task<bool> askInSheet(QWidget* context, SessionSheet::Texts texts) {
    // Checked before the card is made: it has no parent yet, so returning later would leave it
    // without an owner.
    if (!context)
        co_return false;
    // The card takes no before yes, the reverse of the order in Texts. All are QStrings, so a swap
    // would compile and turn the answers round.
    auto* card = new QuestionCard(texts.title, texts.text, texts.stay, texts.destructive, true);
    card->setProperty("zorvSheetWidth", 560);
    co_return co_await ask(context, card, true, true);
}

QCoro::Task<bool> askKeepRecording(QWidget* context, bool arabic) {
    if (!context)
        co_return false;
    auto* card = new QuestionCard(
        zorv::tr(arabic, "Keep your recording?", "هل تريد الاحتفاظ بالتسجيل؟"),
        zorv::tr(arabic, "Save the recording before closing, or discard it.",
                 "احفظ التسجيل قبل الإغلاق، أو تجاهله."),
        zorv::tr(arabic, "Go back", "رجوع"), zorv::tr(arabic, "Discard and close", "تجاهل وإغلاق"),
        false);
    co_return co_await ask(context, card, true, false);
}

bool sessionRecording(const RemoteSession& session) {
    return session.recording;
}

bool sessionHoldsUnsavedRecording(const RemoteSession& session) {
    // Both tests are needed: the bytes may be absent, and a recording that is present but has zero
    // bytes leaves nothing to save.
    return session.recordingBytes && !session.recordingBytes->isEmpty();
}

}  // namespace zorv
