// The shared views in a real window: plain text, updates in place, narrow rows, right to
// left in Arabic, the status dot, copy results and focus outlines.
#include "app/widgets.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {

// Read as rich text this would shrink to one bold letter, so both the stored text and the width of
// a label tell whether the tags were kept.
const QString markup = QStringLiteral("<b>x</b>");

// Renders the widget with its children off screen and reads one pixel. `p` indexes the image, so
// it equals a widget coordinate while the device pixel ratio is 1.
QColor pixel(QWidget* w, QPoint p) {
    return w->grab().toImage().pixelColor(p);
}

// The fixed 8 by 8 dot of a pill.
QWidget* dotOf(StatusPill* pill) {
    // The dot is recognised by its size alone, and the label is ruled out in case it has the same
    // size. Sizes settle with the layout, so let events run before calling this; without a match
    // the result is null.
    for (QWidget* child : pill->findChildren<QWidget*>()) {
        if (child->size() == QSize(8, 8) && child != pill->label()) {
            return child;
        }
    }
    return nullptr;
}

}  // namespace

// Qt Test runs each private slot as a test, with init() before and cleanup() after it, and again
// for each row of a matching `_data` slot. A failed check returns from the test at once, so
// anything that must be undone belongs in cleanup(), not at the end of a test.
class TestWidgets : public QObject {
    Q_OBJECT
    QWidget* _window = nullptr;
    // Belongs to `_window` and is deleted with it; init() sets it again before the next test.
    QVBoxLayout* _layout = nullptr;

    // The layout makes the window the parent of `w`, so cleanup() deletes it and tests never do.
    // The widget is shown and sized once events run, which is why checks of geometry or pixels
    // wait first.
    template <typename T>
    T* place(T* w) {
        _layout->addWidget(w);
        return w;
    }

private Q_SLOTS:
    void initTestCase() {
        ZorvDesign::registerFonts();
        ZorvDesign::apply(qApp, ZorvDesign::theme(Brightness::light));
    }

    // Every test and every data row gets a fresh window. At 900 pixels it is wide enough for the
    // one-line row layout; tests that need a narrow one shrink it to 500.
    void init() {
        _window = new QWidget;
        _window->resize(900, 700);
        _layout = new QVBoxLayout(_window);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window));
    }

    // Deleting the window takes all placed widgets with it. Direction and theme belong to the
    // application and would leak into the next test: rightToLeft() changes the first and
    // themeChange() leaves the dark theme on.
    void cleanup() {
        delete _window;
        _window = nullptr;
        qApp->setLayoutDirection(Qt::LeftToRight);
        ZorvDesign::apply(qApp, ZorvDesign::theme(Brightness::light));
    }

    // Headings tell assistive technology what they are in the language of their title, also
    // when the title changes language.
    void headingsAreDescribedInTheirLanguage() {
        const QString english = QStringLiteral("heading");
        const QString arabic = QString::fromUtf8("عنوان");
        auto* page = place(new PageHeading(QStringLiteral("Devices")));
        auto* section = place(new SectionHeading(QString::fromUtf8("الأعضاء")));
        // Picks the first label that has a description, since a heading may hold other labels too.
        // The cast gives both returns the same type, which the lambda needs to deduce its result.
        auto titleOf = [](QWidget* heading) {
            for (QLabel* label : heading->findChildren<QLabel*>())
                if (!label->accessibleDescription().isEmpty())
                    return label;
            return static_cast<QLabel*>(nullptr);
        };
        QVERIFY(titleOf(page) && titleOf(section));
        QCOMPARE(titleOf(page)->accessibleDescription(), english);
        QCOMPARE(titleOf(section)->accessibleDescription(), arabic);
        // The two titles swap languages while the application stays left to right, so the
        // description has to follow the text of the title and not the layout direction.
        page->setTitle(QString::fromUtf8("الأجهزة"));
        section->setTitle(QStringLiteral("Members"));
        QCOMPARE(titleOf(page)->accessibleDescription(), arabic);
        QCOMPARE(titleOf(section)->accessibleDescription(), english);
        auto* label = place(plainLabel(QString::fromUtf8("احصل على المساعدة")));
        markHeading(label, true);
        QCOMPARE(label->accessibleDescription(), arabic);
    }

    void helpers_data() {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("nine") << "123456789"
                              << "123 456 789";
        // Groups are counted from the left, so the short one comes last: "1234" gives "123 4", not
        // "1 234".
        QTest::newRow("four") << "1234"
                              << "123 4";
        QTest::newRow("empty") << ""
                               << "";
        // Spaces already in the input are dropped before grouping: " 12 3456 78" becomes 12345678
        // and then 123, 456 and 78.
        QTest::newRow("regrouped") << " 12 3456 78"
                                   << "123 456 78";
    }

    void helpers() {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(formatCode(in), out);
        // Both limits are checked on either side. A width of 600 is no longer compact but 599 is,
        // even with the greater height; at that same width of 600, a height of 479 fills the
        // screen and 480 does not.
        QVERIFY(!isCompact(QSize(600, 300)));
        QVERIFY(isCompact(QSize(599, 900)));
        QVERIFY(fillsScreen(QSize(600, 479)));
        QVERIFY(!fillsScreen(QSize(600, 480)));
    }

    void plainText_data() {
        QTest::addColumn<QString>("view");
        // These names select the branch in plainText(). Its last branch takes whatever is left, so
        // a new name needs a branch of its own or it would test CopyableText again.
        for (const char* v : {"StatusPill", "ListRow title", "ListRow subtitle", "InlineNotice",
                              "ErrorState", "EmptyState", "CopyableText"}) {
            QTest::newRow(v) << QString::fromLatin1(v);
        }
    }

    // Text from the server shows literally: the label keeps the markup as text and is as
    // wide as the literal characters (rendered markup would show a narrow bold "x").
    void plainText() {
        QFETCH(QString, view);
        QLabel* label = nullptr;
        if (view == QLatin1String("StatusPill")) {
            label = place(new StatusPill(markup))->label();
        } else if (view == QLatin1String("ListRow title")) {
            label = place(new ListRow(markup))->titleLabel();
        } else if (view == QLatin1String("ListRow subtitle")) {
            auto* row = place(new ListRow(QStringLiteral("t")));
            row->setSubtitle(markup);
            label = row->subtitleLabel();
        } else if (view == QLatin1String("InlineNotice")) {
            label = place(new InlineNotice(markup))->messageLabel();
        } else if (view == QLatin1String("ErrorState")) {
            label = place(new ErrorState(markup))->messageLabel();
        } else if (view == QLatin1String("EmptyState")) {
            label = place(new EmptyState(ZorvIcon::inbox, markup))->titleLabel();
        } else {
            label = place(new CopyableText(markup, TextStyle{}));
        }
        QVERIFY(label);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->text(), markup);
        QTest::qWait(20);
        // Measured with the label's own font, so the comparison holds for whatever text style the
        // view uses.
        const int literal = label->fontMetrics().horizontalAdvance(markup);
        QVERIFY2(label->sizeHint().width() >= literal,
                 qPrintable(QStringLiteral("%1 < %2").arg(label->sizeHint().width()).arg(literal)));
    }

    // Changes reach the same widgets: typed text and focus in a row survive a new title,
    // status tone and the row turning narrow.
    void updatesInPlace() {
        auto* row = place(new ListRow(QStringLiteral("Office laptop")));
        auto* pill = new StatusPill(QStringLiteral("Online"), true);
        auto* edit = new QLineEdit;
        row->setStatus(pill);
        row->setTrailing(edit);
        // Keyboard focus needs an active window; without this the typed keys and the later focus
        // check would depend on the window manager.
        _window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_window));
        edit->setFocus();
        QTest::keyClicks(edit, QStringLiteral("typed"));
        // Kept from before the changes, so that the comparisons below prove the same objects were
        // updated and not replaced by new ones with the right text.
        QLabel* title = row->titleLabel();
        QLabel* pillLabel = pill->label();

        row->setTitle(QStringLiteral("Reception"));
        row->setSubtitle(QStringLiteral("Windows 11"));
        pill->setTone(ZorvTone::danger);
        pill->setLabel(QStringLiteral("Blocked"));
        // 500 is below the row's limit of 560, so the trailing field has to move to the second
        // line while it holds the focus.
        _window->resize(500, 700);
        QTRY_VERIFY(row->isNarrow());
        QVERIFY(row->onSecondLine(edit));

        QCOMPARE(row->titleLabel(), title);
        QCOMPARE(pill->label(), pillLabel);
        QCOMPARE(row->status(), pill);
        QCOMPARE(title->text(), QStringLiteral("Reception"));
        QCOMPARE(edit->text(), QStringLiteral("typed"));
        QTRY_VERIFY(edit->hasFocus());
        // The pill now paints the danger tone.
        QTest::qWait(20);
        // Half way across and 2 pixels from the top, where the pill should show its bare
        // background, clear of the text and the dot.
        const QColor bg = pixel(pill, QPoint(pill->width() / 2, 2));
        QCOMPARE(bg, ZorvColors::light().dangerBackground);
    }

    void narrowRow_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("keepTrailing");
        QTest::addColumn<bool>("trailingBelow");
        QTest::addColumn<bool>("statusBelow");
        // 560 is the first width that keeps everything on one line. One pixel less sends both the
        // status and the trailing widget below the title; with keepTrailing only the status moves.
        QTest::newRow("559") << 559 << false << true << true;
        QTest::newRow("560") << 560 << false << false << false;
        QTest::newRow("559 keep trailing") << 559 << true << false << true;
    }

    void narrowRow() {
        QFETCH(int, width);
        QFETCH(bool, keepTrailing);
        QFETCH(bool, trailingBelow);
        QFETCH(bool, statusBelow);
        auto* row = new ListRow(QStringLiteral("Office laptop"));
        // Given a parent but kept out of the layout, which would otherwise override the exact
        // width set below. The window still deletes it.
        row->setParent(_window);
        row->setKeepTrailing(keepTrailing);
        row->setStatus(new StatusPill(QStringLiteral("Online"), true));
        row->setTrailing(new QPushButton(QStringLiteral("Connect")));
        row->setGeometry(0, 0, width, 200);
        // setParent() hides a widget, so it has to be shown again for its own layout to run.
        row->show();
        QTRY_COMPARE(row->isNarrow(), width < 560);
        QTest::qWait(20);
        const int titleBottom = row->titleLabel()->geometry().bottom();
        // "Below" means that the widget's top edge lies under the title's bottom edge. The check
        // is retried because the row may be laid out again after it turns narrow.
        QTRY_COMPARE(row->trailing()->geometry().top() > titleBottom, trailingBelow);
        QCOMPARE(row->status()->geometry().top() > titleBottom, statusBelow);
        QCOMPARE(row->onSecondLine(row->trailing()), trailingBelow);
    }

    // Arabic lays views out right to left and picks the Arabic texts; switching the
    // language updates the same widgets.
    void rightToLeft() {
        // Set before the views are built, so this part tests their first texts; the switch further
        // down tests the update of existing ones.
        qApp->setLayoutDirection(Qt::RightToLeft);
        auto* row = place(new ListRow(QStringLiteral("حاسوب المكتب")));
        row->setLeading(new IconView(ZorvIcon::inbox, 24, {}));
        auto* notice = place(new InlineNotice(QStringLiteral("أُضيف الجهاز.")));
        auto* loading = place(new LoadingState);
        auto* error = place(new ErrorState(QStringLiteral("x")));
        auto* brand = place(new Brand);
        QTest::qWait(50);
        QVERIFY(isArabic(row));
        // x grows to the right in both directions, so a mirrored row has its leading icon at the
        // larger x.
        QVERIFY(row->leading()->geometry().left() > row->titleLabel()->geometry().left());
        QVERIFY(notice->iconView()->geometry().left() > notice->messageLabel()->geometry().left());
        QCOMPARE(loading->titleLabel()->text(), QString::fromUtf8("جارٍ التحميل…"));
        QCOMPARE(error->retryButton()->text(), QString::fromUtf8("أعد المحاولة"));
        QCOMPARE(brand->accessibleName(), QString::fromUtf8("زورف ريموت"));

        QLabel* loadingTitle = loading->titleLabel();
        qApp->setLayoutDirection(Qt::LeftToRight);
        // Waits for the change to arrive, after which the other views are compared directly. The
        // pointer check that follows shows that the label was given new text, not rebuilt.
        QTRY_COMPARE(loading->titleLabel()->text(), QStringLiteral("Loading…"));
        QCOMPARE(loading->titleLabel(), loadingTitle);
        QCOMPARE(error->titleLabel()->text(), QStringLiteral("Couldn’t load this"));
        QCOMPARE(brand->accessibleName(), QStringLiteral("Zorv Remote"));
        QTRY_VERIFY(row->leading()->geometry().left() < row->titleLabel()->geometry().left());
    }

    // No tone and not positive is neutral with a hollow dot; positive is a filled success dot.
    void pillDot_data() {
        QTest::addColumn<bool>("positive");
        QTest::addColumn<int>("tone");  // -1 none
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("hollow");
        QTest::newRow("neutral by default") << false << -1 << int(ZorvTone::neutral) << true;
        QTest::newRow("positive") << true << -1 << int(ZorvTone::success) << false;
        // An explicit tone overrides `positive`: true with warning gives warning, not success, and
        // the dot is filled.
        QTest::newRow("tone wins")
            << true << int(ZorvTone::warning) << int(ZorvTone::warning) << false;
    }

    void pillDot() {
        QFETCH(bool, positive);
        QFETCH(int, tone);
        QFETCH(int, expected);
        QFETCH(bool, hollow);
        // A negative number stands for no tone at all, which is not the same as passing neutral:
        // only then does `positive` decide.
        auto* pill = place(
            new StatusPill(QStringLiteral("Offline"), positive,
                           tone < 0 ? std::nullopt : std::optional<ZorvTone>(ZorvTone(tone))));
        QCOMPARE(int(pill->effectiveTone()), expected);
        QTest::qWait(20);
        QWidget* dot = dotOf(pill);
        QVERIFY(dot);
        const ToneColors colors = ZorvColors::light().tone(ZorvTone(expected));
        const QImage shot = pill->grab().toImage();
        // The centre tells the two dots apart: a hollow one lets the pill's background through, a
        // filled one shows the foreground. geometry() is relative to the dot's parent, so this
        // point is right while the dot sits directly in the pill.
        const QColor centre = shot.pixelColor(dot->geometry().center());
        QCOMPARE(centre, hollow ? colors.background : colors.foreground);
    }

    void copyButton() {
        auto* button =
            place(new CopyButton(QStringLiteral("482 913"), QStringLiteral("Copy code")));
        QCOMPARE(button->text(), QStringLiteral("Copy code"));
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(button->shown(), CopyButton::Shown::copied);
        QCOMPARE(button->text(), QStringLiteral("Copied"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("482 913"));
        // The 6 seconds are only an upper limit, twice the 3 seconds the label stays changed, to
        // allow for a slow machine.
        QTRY_COMPARE_WITH_TIMEOUT(button->text(), QStringLiteral("Copy code"), 6000);

        // A refused copy says so, a second press restarts the 3 s, then the label returns.
        button->setClipboardWriterForTests([](const QString&) { return false; });
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(button->text(), QStringLiteral("Couldn’t copy. Select it by hand."));
        QTest::qWait(1500);
        QTest::mouseClick(button, Qt::LeftButton);
        // By now 3.5 seconds have passed since the first press but only 2 since the second. Had
        // the second press not restarted the time, the label would already be back.
        QTest::qWait(2000);
        QCOMPARE(button->shown(), CopyButton::Shown::failed);
        QTRY_COMPARE_WITH_TIMEOUT(button->text(), QStringLiteral("Copy code"), 6000);
    }

    void languageAndCode() {
        auto* toArabic = place(new LanguageButton(false, {}));
        int pressed = 0;
        // The callback holds a reference to the local `pressed`, so the button must not be clicked
        // after this test returns, though it lives on until cleanup().
        auto* toEnglish = place(new LanguageButton(true, [&] { ++pressed; }));
        QCOMPARE(toArabic->text(), QString::fromUtf8("العربية"));
        QCOMPARE(toEnglish->text(), QStringLiteral("English"));
        QTest::mouseClick(toEnglish, Qt::LeftButton);
        QCOMPARE(pressed, 1);
        QVERIFY(toEnglish->width() >= 44 && toEnglish->height() >= 44);

        // A long code shrinks to fit its width and stays left to right.
        auto* code = new CodeDisplay(QStringLiteral("Security code"),
                                     formatCode(QStringLiteral("123456789012345678")));
        code->setParent(_window);
        code->setGeometry(0, 0, 220, 120);
        code->show();
        QTest::qWait(20);
        // The 18 digits become 23 characters with their spaces. The width is measured in the font
        // the view ended up with, so it fits only if that font was reduced.
        QVERIFY(code->codeText()->fontMetrics().horizontalAdvance(code->codeText()->text()) <= 220);
        QCOMPARE(code->codeText()->layoutDirection(), Qt::LeftToRight);
        QCOMPARE(code->codeText()->accessibleName(),
                 QStringLiteral("Security code: 123 456 789 012 345 678"));
    }

    // A focused outlined button draws the 2-pixel focus border in place of its outline; a
    // filled button has no border until it has focus.
    void focusOutline() {
        auto* filled = place(new QPushButton(QStringLiteral("Connect")));
        auto* outlined = place(new QPushButton(QStringLiteral("Details")));
        // This property is what makes the button outlined; `filled` goes without it and gets the
        // default look.
        outlined->setProperty("zorvButton", QStringLiteral("outlined"));
        auto* other = place(new QLineEdit);
        _window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_window));
        const ZorvTheme t = ZorvDesign::theme(Brightness::light);
        // Takes the focus first, so that neither button has it when their resting edges are read.
        other->setFocus();
        QTest::qWait(50);
        // Half the height keeps clear of rounded corners. x = 0 is the outermost pixel and x = 1
        // the next one, so together they tell a 1-pixel outline from a 2-pixel border.
        auto edge = [](QPushButton* b) { return pixel(b, QPoint(0, b->height() / 2)); };
        auto edgeInner = [](QPushButton* b) { return pixel(b, QPoint(1, b->height() / 2)); };
        // With no border the fill runs to the edge, so the primary colour is expected there.
        QCOMPARE(edge(filled), t.scheme.primary);
        QCOMPARE(edge(outlined), t.scheme.outline);
        QVERIFY(edgeInner(outlined) != t.scheme.outline);

        filled->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(filled->hasFocus());
        QTest::qWait(50);
        QCOMPARE(edge(filled), t.colors->focus);
        QCOMPARE(edgeInner(filled), t.colors->focus);
        outlined->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(outlined->hasFocus());
        QTest::qWait(50);
        QCOMPARE(edge(outlined), t.colors->focus);
        QCOMPARE(edgeInner(outlined), t.colors->focus);
        // Moving the focus on must also take the border off the button that had it.
        QCOMPARE(edge(filled), t.scheme.primary);
    }

    // Pulling past the top asks for a refresh once per two wheel steps; the margin follows
    // the window's width.
    void pageBody() {
        int refreshed = 0;
        auto* page =
            place(new PageBody({new QLabel(QStringLiteral("a"))}, 600, [&] { ++refreshed; }));
        QTest::qWait(20);
        auto wheel = [&] {
            // An angle of 120 is one step of an ordinary wheel, and a positive one scrolls up. The
            // page is already at its top, so each step pulls past it.
            QWheelEvent e(QPointF(10, 10), page->viewport()->mapToGlobal(QPointF(10, 10)), QPoint(),
                          QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(page->viewport(), &e);
        };
        // sendEvent() delivers directly, so the count can be read without waiting: still 0 after
        // one step, 1 after two.
        wheel();
        QCOMPARE(refreshed, 0);
        wheel();
        QCOMPARE(refreshed, 1);
        QVERIFY(page->column()->width() <= 600);
        // The margin is 32 in the 900-pixel window and 16 once it is 500 wide.
        QCOMPARE(page->widget()->layout()->contentsMargins().left(), 32);
        _window->resize(500, 700);
        QTRY_COMPARE(page->widget()->layout()->contentsMargins().left(), 16);
    }

    // A change of theme repaints the tone views with the new theme's colours.
    void themeChange() {
        auto* notice = place(new InlineNotice(QStringLiteral("Offline"), true));
        QTest::qWait(20);
        // Three pixels above the bottom edge, in the middle, where only the background should be
        // painted.
        QCOMPARE(pixel(notice, QPoint(notice->width() / 2, notice->height() - 3)),
                 ZorvColors::light().dangerBackground);
        ZorvDesign::apply(qApp, ZorvDesign::theme(Brightness::dark));
        QTest::qWait(20);
        QCOMPARE(pixel(notice, QPoint(notice->width() / 2, notice->height() - 3)),
                 ZorvColors::dark().dangerBackground);
        QCOMPARE(notice->messageLabel()->palette().color(QPalette::WindowText),
                 ZorvDesign::theme(Brightness::dark).scheme.onSurface);
    }
};

// Widgets need a full QApplication, which this macro creates before the tests run.
QTEST_MAIN(TestWidgets)
#include "tst_widgets.moc"
