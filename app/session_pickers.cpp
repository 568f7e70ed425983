/*
 * Builds an option picker and a connection details panel. The picker turns each entry into a row,
 * opens the panel and suspends; a click closes the route with the row's index, which travels back
 * through the awaited result. The details panel is only built and returned, so its caller has to
 * open it, and its Close button looks for the route at click time. Neither blocks in a nested
 * event loop.
 */
#include "app/session_pickers.h"

#include "app/l10n/text_pair.h"
#include "app/tool_panel.h"
#include "app/widgets.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

namespace zorv {

namespace {

// One choice: the check mark (filled when chosen), the label and its hint.
class PickRow : public QPushButton {
public:
    // The button's own text stays empty: the mark, label and hint are child widgets in a layout.
    // That is why the accessible name and the size hint have to be supplied separately.
    PickRow(const PickEntry& entry, bool chosen, QWidget* parent) : QPushButton(parent) {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        // A plain row: the mark tells the chosen one, not a filled button face.
        const ColorScheme& k = ZorvDesign::current().scheme;
        // The focus border is 2px and the focus padding is 2px smaller on each side (8 to 6, 4 to
        // 2), so the total is unchanged and the row does not shift when it gains focus.
        setStyleSheet(
            QStringLiteral("QPushButton { text-align: left; border: none; background: transparent;"
                           " color: %1; padding: 8px 4px; border-radius: 8px; }"
                           "QPushButton:hover { background: rgba(0,0,0,0.05); }"
                           "QPushButton:focus { border: 2px solid %2; padding: 6px 2px; }")
                .arg(k.onSurface.name(), k.primary.name()));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 6, 8, 6);
        row->setSpacing(12);
        const QColor primary = ZorvDesign::current().scheme.primary;
        // Made in both cases, so the row's state can be found by object name. When not chosen it
        // is hidden and left out of the layout, and a ring of the same size, 22, takes its place,
        // which keeps the labels of all rows aligned.
        auto* mark = new IconView(
            chosen ? ZorvIcon::checkCircle : ZorvIcon::infoOutline, 22,
            [primary] { return primary; }, this);
        mark->setObjectName(chosen ? QStringLiteral("checked") : QStringLiteral("unchecked"));
        if (!chosen) {
            // An empty circle: the outline without its mark.
            mark->hide();
            auto* ring = new QLabel(this);
            ring->setFixedSize(22, 22);
            ring->setStyleSheet(
                QStringLiteral("border: 2px solid %1; border-radius: 10px;").arg(primary.name()));
            row->addWidget(ring, 0, Qt::AlignTop);
        } else {
            row->addWidget(mark, 0, Qt::AlignTop);
        }
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        QLabel* label = plainLabel(entry.label, this);
        label->setObjectName(QStringLiteral("label"));
        label->setWordWrap(true);
        column->addWidget(label);
        // Without a hint no second label is made, so no empty line or spacing is left, and the
        // minimum height below drops from 64 to 44.
        if (!entry.hint.isEmpty()) {
            QLabel* hint = plainLabel(entry.hint, this);
            hint->setObjectName(QStringLiteral("hint"));
            hint->setWordWrap(true);
            setTextStyle(hint, ZorvDesign::current().text.bodySmall);
            setLabelRole(hint, QStringLiteral("muted"));
            column->addWidget(hint);
        }
        row->addLayout(column, 1);
        setAccessibleName(entry.label);
        // Checkable must be set first: Qt ignores setChecked on a button that is not checkable.
        setCheckable(true);
        setChecked(chosen);
        setMinimumHeight(entry.hint.isEmpty() ? 44 : 64);
    }
    // QPushButton works out its hint from its own text and icon, which are empty here. The
    // layout's hint counts the children instead, and the picker's height calculation depends on
    // it.
    QSize sizeHint() const override { return layout()->sizeHint(); }
};

}  // namespace

// The title and options are taken by value, so they live in the coroutine across the await; the
// raw context pointer is used only before it. A `selected` that matches no index, such as the -1
// from pickOption, leaves every row unchosen.
QCoro::Task<std::optional<int>> pickIndex(QWidget* context, QString title,
                                          std::vector<PickEntry> options, int selected) {
    if (!context) {
        co_return std::nullopt;
    }
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("pickOptions"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    std::vector<PickRow*> rows;
    for (std::size_t i = 0; i < options.size(); ++i) {
        auto* row = new PickRow(options[i], int(i) == selected, body);
        row->setObjectName(QStringLiteral("option-") + QString::number(i));
        column->addWidget(row);
        rows.push_back(row);
    }
    // Takes up spare height below the rows, so they stay together at the top.
    column->addStretch(1);
    auto* panel = new ToolPanel(title, body, {}, 400, 520);
    panel->setObjectName(QStringLiteral("pickOption"));
    // As high as its choices, up to the usual cap: a short list leaves no empty half.
    panel->ensurePolished();
    // Polishing comes first so that the hint is measured with the final style. A hint of 300 gives
    // a panel capped at 300, while one of 700 stays at 520 and the rest has to scroll.
    panel->setMaxHeight(std::min(520, panel->sizeHint().height()));
    DialogRoute* route = ToolPanel::open(context, panel);
    if (!route) {
        co_return std::nullopt;
    }
    // Rows were added in the order of the options, so the index captured here is also the position
    // in the caller's list.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        QObject::connect(rows[i], &QPushButton::clicked, route,
                         [route, i] { route->close(int(i)); });
    }
    const QVariant result = co_await route->closed();
    // This check must come before toInt(), which turns an invalid value into 0 and would report a
    // dismissal as a choice of the first option.
    if (!result.isValid()) {
        co_return std::nullopt;
    }
    co_return result.toInt();
}

// The facts and the code are read only while building, so the panel is a snapshot and does not
// follow later changes. saveReport is copied into the click handler and may be empty.
ToolPanel* makeConnectionDetails(const ConnectionFacts& facts,
                                 const std::optional<std::string>& securityCode, bool arabic,
                                 std::function<void()> saveReport) {
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("connectionLines"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 12, 20, 12);
    column->setSpacing(6);
    const QStringList lines = connectionLines(facts, arabic);
    for (int i = 0; i < lines.size(); ++i) {
        QLabel* l = plainLabel(lines[i], body);
        // These names count from 1, unlike the picker's rows, which count from 0.
        l->setObjectName(QStringLiteral("line-") + QString::number(i + 1));
        l->setWordWrap(true);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(l);
    }
    if (securityCode) {
        QLabel* code = plainLabel(zorv::tr(arabic, "Security code", "رمز الأمان") +
                                      QStringLiteral("  ") + QString::fromStdString(*securityCode),
                                  body);
        code->setObjectName(QStringLiteral("securityCodeLine"));
        // Digits and label read left to right whatever the language.
        code->setLayoutDirection(Qt::LeftToRight);
        // U+2066 opens a left-to-right isolate and U+2069 closes it. Inside the pair the Arabic
        // label cannot set the order of the whole line by being its first strong text.
        code->setText(QChar(0x2066) + code->text() + QChar(0x2069));
        column->addWidget(code);
    }
    column->addSpacing(12);
    QLabel* note =
        plainLabel(zorv::tr(arabic, "The report contains connection measurements and app version.",
                            "يحتوي التقرير على قياسات الاتصال وإصدار التطبيق."),
                   body);
    note->setWordWrap(true);
    setLabelRole(note, QStringLiteral("muted"));
    column->addWidget(note);
    column->addStretch(1);

    auto* scroll = new QScrollArea;
    // The body takes the viewport's width, so the wrapped lines reflow to fit and extra length
    // scrolls vertically.
    scroll->setWidgetResizable(true);
    scroll->setBackgroundRole(QPalette::Base);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(body);

    auto* close = new QPushButton(zorv::tr(arabic, "Close", "إغلاق"));
    close->setObjectName(QStringLiteral("close"));
    close->setProperty("zorvButton", QStringLiteral("text"));
    auto* copy =
        new CopyButton(troubleshootingPrompt(facts, arabic),
                       zorv::tr(arabic, "Copy troubleshooting prompt", "نسخ طلب استكشاف الأخطاء"));
    copy->setObjectName(QStringLiteral("copyPrompt"));
    auto* save = new QPushButton(zorvIcon(ZorvIcon::download, Qt::white, 18),
                                 zorv::tr(arabic, "Save report", "حفظ التقرير"));
    save->setObjectName(QStringLiteral("saveReport"));
    auto* panel = new ToolPanel(zorv::tr(arabic, "Connection details", "تفاصيل الاتصال"), scroll,
                                {close, copy, save}, 520, 560);
    panel->setObjectName(QStringLiteral("connectionDetails"));
    // The panel has no route yet when it is built, so the parent is looked up on each click. The
    // route must be the panel's direct parent; with any other parent the cast gives null and the
    // click does nothing.
    QObject::connect(close, &QPushButton::clicked, panel, [panel] {
        if (auto* route = qobject_cast<DialogRoute*>(panel->parentWidget())) {
            route->close();
        }
    });
    // Saving leaves the panel open.
    QObject::connect(save, &QPushButton::clicked, panel, [saveReport] {
        if (saveReport) {
            saveReport();
        }
    });
    return panel;
}

}  // namespace zorv
