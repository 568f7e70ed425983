#include "app/step_up_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/l10n/text_pair.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/widgets.h"

namespace zorv {

StepUpDialog::StepUpDialog(bool arabic, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("stepUpDialog"));
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(4, 4, 4, 0);
    layout->setSpacing(16);
    auto* title = plainLabel(zorv::tr(arabic, "Confirm it's you", "أكّد هويتك"));
    setTextStyle(title, ZorvDesign::current().text.titleLarge);
    layout->addWidget(title);
    auto* message =
        plainLabel(zorv::tr(arabic, "This action needs you to confirm your identity again.",
                            "يتطلب هذا الإجراء أن تؤكد هويتك مرة أخرى."));
    message->setWordWrap(true);
    setLabelRole(message, QStringLiteral("muted"));
    layout->addWidget(message);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(zorv::tr(arabic, "Cancel", "إلغاء"));
    _cancel->setProperty("zorvButton", QStringLiteral("text"));
    _cancel->setAutoDefault(true);
    buttons->addWidget(_cancel);
    layout->addLayout(buttons);
    connect(_cancel, &QPushButton::clicked, this, [this] { Q_EMIT finished(false); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new Pane(body, 24));
    setAccessibleName(title->text());
    setMinimumWidth(320);
    setMaximumWidth(440);
}

void StepUpDialog::keyPressEvent(QKeyEvent* event) {
    // A click outside leaves the dialog open; Escape is a plain "no".
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        Q_EMIT finished(false);
        return;
    }
    QWidget::keyPressEvent(event);
}

QCoro::Task<bool> confirmItIsYou(QWidget* context, Workspace& workspace) {
    if (!context)
        co_return false;
    auto* dialog = new StepUpDialog(workspace.arabic);
    DialogRoute* route = DialogRoute::open(context, dialog, false);
    QObject::connect(dialog, &StepUpDialog::finished, route,
                     [route](bool confirmed) { route->close(confirmed); });
    dialog->cancelButton()->setFocus(Qt::OtherFocusReason);
    const QVariant result = co_await route->closed();
    co_return result.isValid() && result.toBool();
}

}  // namespace zorv
