// Tool panels, the confirmation dialog and notices over a real window.
#include "app/tool_panel.h"
#include "app/widgets.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include <optional>

namespace {

// Runs a task to completion in the background and keeps its answer.
template <typename T>
struct Outcome {
    // Empty until the task has ended, which lets a test tell "no answer yet" from an answer of
    // false.
    std::optional<T> value;
};

// Returns at once. The callback holds its own reference to out, so the answer still has somewhere
// to go if it comes after the caller has let go of its copy.
template <typename T>
void keep(QCoro::Task<T>&& task, std::shared_ptr<Outcome<T>> out) {
    task.then([out](T v) { out->value = v; });
}

// Looks through all descendants of root for an exact match on the shown text and returns the
// first, or nullptr if none matches. A label the dialog translates has to be asked for in the
// language in force.
QPushButton* buttonNamed(QWidget* root, const QString& text) {
    for (QPushButton* b : root->findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

}  // namespace

// Each test row gets a new window from init() and loses it in cleanup(), so no dialog or focus
// carries over. The layout direction and the theme belong to the application and have to be put
// back separately.
class TestToolPanel : public QObject {
    Q_OBJECT
    QWidget* _window = nullptr;
    // Owned by _window and gone with it. The dialogs are opened from this field, and it also shows
    // whether input is blocked while one is open and given back afterwards.
    QLineEdit* _edit = nullptr;

    // Searches afresh on each call, so waiting for null is how the tests see that a closed dialog
    // has left the window. Needs a live _window.
    DialogRoute* route() const { return _window->findChild<DialogRoute*>(); }

    // Returns while the dialog is still open; the answer lands in the result once the dialog
    // closes and the task resumes. The tags in the message let confirmAnswers() check that it
    // isn't rendered as rich text.
    std::shared_ptr<Outcome<bool>> confirm(bool destructive = false) {
        auto out = std::make_shared<Outcome<bool>>();
        keep(confirmAction(_edit, QStringLiteral("Remove <b>Office</b>?"), QStringLiteral("Remove"),
                           QStringLiteral("Remove device"), destructive),
             out);
        return out;
    }

private Q_SLOTS:
    void initTestCase() {
        ZorvDesign::registerFonts();
        ZorvDesign::apply(qApp, ZorvDesign::theme(Brightness::light));
    }

    // Runs before every data row. The window has to be active before setFocus(), because
    // hasFocus() is true only inside the active window and several tests depend on it.
    void init() {
        _window = new QWidget;
        _window->resize(1200, 900);
        auto* layout = new QVBoxLayout(_window);
        _edit = new QLineEdit;
        layout->addWidget(_edit);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window));
        _window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_window));
        _edit->setFocus();
    }

    void cleanup() {
        delete _window;
        _window = nullptr;
        // Reset here rather than at the end of the Arabic tests, since a failed check returns from
        // a test early and would leave the next one laid out right to left.
        qApp->setLayoutDirection(Qt::LeftToRight);
        QTest::qWait(10);
    }

    // The rows sit on both sides of the limits, 600 wide and 480 high: one pixel less in either
    // fills the window. At 600x480 the 24 pixel margins give 600 - 48 = 552 by 480 - 48 = 432. At
    // 700x900 the width is held by the margins (652) and the height by its maximum (560).
    void panelSize_data() {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<bool>("fills");
        QTest::addColumn<QSize>("panel");
        QTest::newRow("599x900") << QSize(599, 900) << true << QSize(599, 900);
        QTest::newRow("600x479") << QSize(600, 479) << true << QSize(600, 479);
        QTest::newRow("600x480") << QSize(600, 480) << false << QSize(552, 432);
        QTest::newRow("1200x900") << QSize(1200, 900) << false << QSize(720, 560);
        QTest::newRow("700x900") << QSize(700, 900) << false << QSize(652, 560);
    }

    // Full screen below the size limits; else bounded by maxWidth by maxHeight and 24
    // pixels from the window's edges, centred.
    void panelSize() {
        QFETCH(QSize, window);
        QFETCH(bool, fills);
        QFETCH(QSize, panel);
        _window->resize(window);
        QTRY_COMPARE(_window->size(), window);
        auto* p = new ToolPanel(QStringLiteral("Send files"), new QLabel(QStringLiteral("body")),
                                {new QPushButton(QStringLiteral("Send"))}, 720, 560);
        DialogRoute* r = ToolPanel::open(_edit, p);
        QVERIFY(r);
        QTRY_COMPARE(p->size(), panel);
        QCOMPARE(p->fillsWindow(), fills);
        // The route covers the whole window even when the panel is smaller, which is what leaves
        // room for the scrim around it.
        QCOMPARE(r->geometry(), _window->rect());
        if (!fills) {
            QCOMPARE(p->geometry().center(), _window->rect().center());
        }
        // The same panel follows a resize of the window.
        _window->resize(1200, 900);
        QTRY_COMPARE(p->size(), QSize(720, 560));
        QVERIFY(!p->fillsWindow());
        // Back under the 600 limit, so the panel that was just bounded has to switch to filling
        // the window again.
        _window->resize(590, 900);
        QTRY_COMPARE(p->size(), QSize(590, 900));
        QVERIFY(p->fillsWindow());
    }

    void panelParts() {
        auto* bare = new ToolPanel(QStringLiteral("<i>Logs</i>"), new QLabel, {}, 720, 560);
        DialogRoute* r = ToolPanel::open(_edit, bare);
        // With no actions there is no action row and one divider; actionRow() below expects two
        // dividers once there are buttons.
        QCOMPARE(bare->dividerCount(), 1);
        QVERIFY(!bare->actionRow());
        QCOMPARE(bare->titleLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(bare->closeButton()->toolTip(), QStringLiteral("Close"));
        // The close button pops the route without a result.
        bool done = false;
        // Starts out as a valid value, so the check for an invalid one passes only if the signal
        // really delivered an empty result.
        QVariant result = QStringLiteral("unset");
        QObject::connect(r, &DialogRoute::finished, [&](const QVariant& v) {
            done = true;
            result = v;
        });
        QTest::mouseClick(bare->closeButton(), Qt::LeftButton);
        // Checked without waiting: finished is emitted during the click itself, while the route
        // may take a little longer to disappear.
        QVERIFY(done);
        QVERIFY(!result.isValid());
        QTRY_VERIFY(!route());
    }

    // Actions line up at the end of the row: the right in English, the left in Arabic.
    void actionRow_data() {
        QTest::addColumn<bool>("arabic");
        QTest::newRow("English") << false;
        QTest::newRow("Arabic") << true;
    }

    void actionRow() {
        QFETCH(bool, arabic);
        qApp->setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
        auto* cancel = new QPushButton(QStringLiteral("Cancel"));
        auto* send = new QPushButton(QStringLiteral("Send"));
        auto* p = new ToolPanel(QStringLiteral("Send files"), new QLabel, {cancel, send}, 720, 560);
        ToolPanel::open(_edit, p);
        QTRY_COMPARE(p->size(), QSize(720, 560));
        QTest::qWait(20);
        QCOMPARE(p->dividerCount(), 2);
        QWidget* row = p->actionRow();
        QVERIFY(row);
        QCOMPARE(p->closeButton()->toolTip(),
                 arabic ? QString::fromUtf8("إغلاق") : QStringLiteral("Close"));
        if (arabic) {
            // The actions were given as Cancel, Send. Right to left puts the last one, Send, at
            // the left end, 24 pixels in, with Cancel to its right.
            QCOMPARE(send->geometry().left(), 24);
            QCOMPARE(cancel->geometry().left(), send->geometry().right() + 1 + 8);
        } else {
            // QRect::right() is the last pixel inside, one less than left + width. In a row 720
            // wide, Send therefore ends at 720 - 1 - 24 = 695. The + 1 in the next check steps
            // over that same pixel before the gap of 8.
            QCOMPARE(send->geometry().right(), row->width() - 1 - 24);
            QCOMPARE(send->geometry().left(), cancel->geometry().right() + 1 + 8);
        }
        // In a narrow row the buttons wrap onto a second line.
        QVERIFY(row->layout()->heightForWidth(cancel->width() + 60) >=
                row->layout()->heightForWidth(700) + send->height() + 8);
    }

    void confirmAnswers_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("answer");
        QTest::newRow("escape") << "escape" << false;
        // Cancel has the focus when the dialog opens, so Enter pressed without thinking declines.
        QTest::newRow("enter right away") << "enter" << false;
        QTest::newRow("click outside") << "outside" << false;
        QTest::newRow("cancel") << "cancel" << false;
        QTest::newRow("confirm") << "confirm" << true;
    }

    void confirmAnswers() {
        QFETCH(QString, how);
        QFETCH(bool, answer);
        auto out = confirm();
        DialogRoute* r = route();
        QVERIFY(r);
        QWidget* card = r->content();
        QPushButton* cancel = buttonNamed(card, QStringLiteral("Cancel"));
        QPushButton* ok = buttonNamed(card, QStringLiteral("Remove"));
        QVERIFY(cancel && ok);
        // The key cases below send to whichever widget has the focus, so they must not start
        // before Cancel has it.
        QTRY_VERIFY(cancel->hasFocus());
        // Behind the dialog the window takes no input.
        QVERIFY(!_edit->isEnabled());
        // The message shows literally.
        bool literal = false;
        for (QLabel* l : card->findChildren<QLabel*>()) {
            literal = literal || (l->text() == QStringLiteral("Remove <b>Office</b>?") &&
                                  l->textFormat() == Qt::PlainText);
        }
        QVERIFY(literal);

        if (how == QLatin1String("escape")) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        } else if (how == QLatin1String("enter")) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        } else if (how == QLatin1String("outside")) {
            QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(5, 5));
        } else if (how == QLatin1String("cancel")) {
            QTest::mouseClick(cancel, Qt::LeftButton);
        } else {
            QTest::mouseClick(ok, Qt::LeftButton);
        }
        QTRY_VERIFY(out->value.has_value());
        QCOMPARE(*out->value, answer);
        QTRY_VERIFY(!route());
        QVERIFY(_edit->isEnabled());
        // The focus returns to the widget that had it before the dialog, here the field focused in
        // init().
        QTRY_VERIFY(_edit->hasFocus());
    }

    // The destructive form paints its confirm button in the theme's error colours.
    void destructive_data() {
        QTest::addColumn<bool>("destructive");
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false << false;
        QTest::newRow("light destructive") << true << false;
        QTest::newRow("dark destructive") << true << true;
    }

    void destructive() {
        QFETCH(bool, destructive);
        QFETCH(bool, dark);
        const ZorvTheme t = ZorvDesign::theme(dark ? Brightness::dark : Brightness::light);
        ZorvDesign::apply(qApp, t);
        auto out = confirm(destructive);
        QPushButton* ok = buttonNamed(route()->content(), QStringLiteral("Remove"));
        QTest::qWait(50);
        const QImage shot = ok->grab().toImage();
        // Four pixels in from the left at half height, the sample hits the button's fill and not
        // its label or rounded corners.
        const QColor fill = shot.pixelColor(4, ok->height() / 2);
        QCOMPARE(fill, destructive ? t.scheme.error : t.scheme.primary);
        // Closing with an empty result counts as a refusal, the same as Cancel.
        route()->close({});
        QTRY_VERIFY(out->value.has_value());
        QVERIFY(!*out->value);
        // The theme is application-wide and cleanup() doesn't touch it, so the light one is put
        // back for the tests that follow.
        ZorvDesign::apply(qApp, ZorvDesign::theme(Brightness::light));
    }

    void confirmInArabic() {
        qApp->setLayoutDirection(Qt::RightToLeft);
        auto out = confirm();
        QWidget* card = route()->content();
        // Only the layout direction was changed, and Cancel's text follows it. The confirm label
        // comes from the caller and stays as given.
        QPushButton* cancel = buttonNamed(card, QString::fromUtf8("إلغاء"));
        QPushButton* ok = buttonNamed(card, QStringLiteral("Remove"));
        QVERIFY(cancel && ok);
        QTest::qWait(20);
        // Right to left: Cancel comes first, at the right of the confirm button.
        QVERIFY(cancel->geometry().left() > ok->geometry().left());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(out->value.has_value());
    }

    // A widget that was disabled before the dialog stays disabled after it.
    void keepsDisabledState() {
        auto* off = new QPushButton(QStringLiteral("off"), _window);
        // Opening a dialog disables the window's widgets and closing it enables them again. This
        // one must be left out of that, while _edit has to come back.
        off->setEnabled(false);
        auto out = confirm();
        route()->close(true);
        QTRY_VERIFY(out->value.has_value());
        QVERIFY(*out->value);
        QVERIFY(!off->isEnabled());
        QVERIFY(_edit->isEnabled());
    }

    // The window going away answers false rather than leaving the caller waiting.
    void windowClosedWhileAsking() {
        auto out = confirm();
        delete _window;
        _window = nullptr;
        // Deleting the window destroys the dialog with no button pressed, yet the waiting task
        // still has to finish.
        QTRY_VERIFY(out->value.has_value());
        QVERIFY(!*out->value);
        _window = new QWidget;  // for cleanup
    }

    void notices() {
        // Without a host nothing happens.
        showNotice(_edit, QStringLiteral("Export saved."));
        showNotice(nullptr, QStringLiteral("Export saved."));
        QVERIFY(!NoticeHost::find(_edit));

        auto* host = new NoticeHost(_window);
        QCOMPARE(NoticeHost::find(_edit), host);
        showNotice(_edit, QStringLiteral("<b>Export</b> saved."));
        showNotice(_edit, QStringLiteral("Second"));
        // The second notice waits its turn instead of replacing the first.
        QCOMPARE(host->currentText(), QStringLiteral("<b>Export</b> saved."));
        QCOMPARE(host->noticeLabel()->textFormat(), Qt::PlainText);
        const QRect g = host->noticeLabel()->geometry();
        QVERIFY(g.bottom() < _window->height() && g.bottom() > _window->height() - 40);
        // Each goes away by itself, the next one after it.
        QTRY_COMPARE_WITH_TIMEOUT(host->currentText(), QStringLiteral("Second"), 8000);
        // Once the queue has run out, the text is empty.
        QTRY_COMPARE_WITH_TIMEOUT(host->currentText(), QString(), 8000);
    }

    // The app's view fills an area of the program's window, and dialogs open over the whole
    // window: a notice given while one is open (an export saved from it) shows above it, at
    // the bottom of the area.
    void noticeShowsOverAnOpenDialog() {
        QWidget window;
        window.resize(1000, 700);
        auto* outer = new QVBoxLayout(&window);
        outer->setContentsMargins(0, 0, 0, 0);
        auto* area = new QWidget;
        auto* inner = new QVBoxLayout(area);
        auto* field = new QLineEdit;
        inner->addWidget(field);
        outer->addWidget(area);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* host = new NoticeHost(area);
        auto out = std::make_shared<Outcome<bool>>();
        keep(confirmAction(field, QStringLiteral("Delete your account?"), QStringLiteral("Delete"),
                           QStringLiteral("Delete account")),
             out);
        QTRY_VERIFY(window.findChild<DialogRoute*>() && window.findChild<DialogRoute*>()->isVisible());
        // Given after the dialog is up, so the label has to be raised above a route that already
        // covers the window.
        showNotice(field, QStringLiteral("Export saved."));
        QLabel* label = host->noticeLabel();
        QCOMPARE(host->currentText(), QStringLiteral("Export saved."));
        // What the window draws there is the notice (its background, beside the text), not
        // the dialog's scrim over it.
        const QPoint beside = label->mapTo(&window, QPoint(6, label->height() / 2));
        // Grabbing the whole window paints its children in stacking order, so a label lying under
        // the scrim would give a tinted colour here.
        const QColor drawn = window.grab().toImage().pixelColor(beside);
        QCOMPARE(drawn.name(), ZorvDesign::current().noticeBackground.name());
        const QRect shown(label->mapTo(&window, QPoint(0, 0)), label->size());
        const QRect areaBox(area->mapTo(&window, QPoint(0, 0)), area->size());
        QVERIFY(areaBox.contains(shown));
        QVERIFY(shown.bottom() > areaBox.bottom() - 40);
        // The dialog is answered first because the area deleted below holds the field it was
        // opened from.
        window.findChild<DialogRoute*>()->close(false);
        QTRY_VERIFY(out->value.has_value());
        // The label goes with its area.
        QPointer<QLabel> kept = label;
        delete area;
        // QPointer turns null when its object is destroyed. No events run in between, so the label
        // must go during the delete itself, not later.
        QVERIFY(!kept);
    }
};

QTEST_MAIN(TestToolPanel)
#include "tst_tool_panel.moc"
