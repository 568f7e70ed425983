// The host's guard over its own granting controls, with the program's notes and the desktop's
// events arriving in every order they can race in. A remote press grants nothing, and nothing
// it leaves behind takes the host's own press at the same place for the viewer's.
#include <QDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "app/grant_guard.h"
#include "common/injected_input.h"

using zorv::injected::Kind;

namespace {

// A customer's prompt: a default button that grants and one that refuses.
struct Prompt {
    std::unique_ptr<QDialog> dialog = std::make_unique<QDialog>();
    QPushButton* allow = new QPushButton(QStringLiteral("&Allow"));
    QPushButton* refuse = new QPushButton(QStringLiteral("Not now"));

    Prompt() {
        auto* layout = new QVBoxLayout(dialog.get());
        layout->addWidget(refuse);
        layout->addWidget(allow);
        allow->setDefault(true);
        zorv::markGrants(allow);
        QObject::connect(refuse, &QPushButton::clicked, dialog.get(), &QDialog::reject);
        dialog->resize(240, 120);
    }
    QPoint centre() const { return allow->rect().center(); }
    QPoint desktop() const { return allow->mapToGlobal(centre()); }
};

}  // namespace

class TestGrantGuard : public QObject {
    Q_OBJECT

private slots:
    void init() { zorv::injected::clear(); }
    void cleanup() { zorv::injected::clear(); }

    // `order` spells the remote press: P and R are its press and release reaching the app, p
    // and r the program's notes of them; notes come in order, and so do the events.
    void leftoversNeverTakeTheHostsOwnPress_data() {
        QTest::addColumn<bool>("byKey");
        QTest::addColumn<QString>("order");
        for (const bool byKey : {false, true}) {
            for (const char* order : {"pPrR", "prPR", "PprR", "PpRr", "pPRr", "PRpr"}) {
                const QString name = QStringLiteral("%1 %2").arg(byKey ? "Space" : "click", order);
                QTest::newRow(qPrintable(name)) << byKey << QString::fromLatin1(order);
            }
        }
    }
    void leftoversNeverTakeTheHostsOwnPress() {
        QFETCH(bool, byKey);
        QFETCH(QString, order);
        Prompt prompt;
        prompt.dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(prompt.dialog.get()));
        if (byKey) {
            prompt.allow->setFocus();
            QTRY_VERIFY(prompt.allow->hasFocus());
        }
        QSignalSpy clicked(prompt.allow, &QPushButton::clicked);
        // The viewer holds control, as the host's shell tells the guard.
        zorv::injected::expectNotes(true);
        const QPoint at = prompt.desktop();
        for (const QChar step : order) {
            switch (step.toLatin1()) {
            case 'p':
                zorv::injected::received(byKey ? Kind::keyDown : Kind::pointerDown, at.x(), at.y(), 0);
                break;
            case 'r':
                zorv::injected::received(byKey ? Kind::keyUp : Kind::pointerUp, at.x(), at.y(), 0);
                break;
            case 'P':
                if (byKey)
                    QTest::keyPress(prompt.allow, Qt::Key_Space);
                else
                    QTest::mousePress(prompt.allow, Qt::LeftButton, {}, prompt.centre());
                break;
            case 'R':
                if (byKey)
                    QTest::keyRelease(prompt.allow, Qt::Key_Space);
                else
                    QTest::mouseRelease(prompt.allow, Qt::LeftButton, {}, prompt.centre());
                break;
            }
        }
        // What waits for the notes on their way has had its turn.
        QCoreApplication::processEvents();
        QCOMPARE(clicked.count(), 0);
        QVERIFY(prompt.dialog->isVisible());
        // Let up unclicked: a button left down would take the viewer's Escape, which closes.
        QVERIFY2(!prompt.allow->isDown(), "the refused release left the button down");

        // At once, at the very same place: the host's own press and release.
        if (byKey)
            QTest::keyClick(prompt.allow, Qt::Key_Space);
        else
            QTest::mouseClick(prompt.allow, Qt::LeftButton, {}, prompt.centre());
        QTRY_COMPARE(clicked.count(), 1);
    }

    // Only the keys that press a control are the host's alone: the viewer's Escape still
    // closes the prompt with a granting control in focus.
    void onlyActivatingKeysAreGuarded_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("injected");
        QTest::addColumn<int>("clicks");
        QTest::addColumn<bool>("closed");
        const int none = Qt::NoModifier;
        QTest::newRow("remote Escape") << int(Qt::Key_Escape) << none << true << 0 << true;
        QTest::newRow("remote Space") << int(Qt::Key_Space) << none << true << 0 << false;
        QTest::newRow("remote Return") << int(Qt::Key_Return) << none << true << 0 << false;
        QTest::newRow("remote Enter") << int(Qt::Key_Enter) << none << true << 0 << false;
        QTest::newRow("remote Select") << int(Qt::Key_Select) << none << true << 0 << false;
        QTest::newRow("remote Alt+A") << int(Qt::Key_A) << int(Qt::AltModifier) << true << 0
                                      << false;
        QTest::newRow("host's Escape") << int(Qt::Key_Escape) << none << false << 0 << true;
        QTest::newRow("host's Return") << int(Qt::Key_Return) << none << false << 1 << false;
        QTest::newRow("host's Alt+A") << int(Qt::Key_A) << int(Qt::AltModifier) << false << 1
                                      << false;
    }
    void onlyActivatingKeysAreGuarded() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, injected);
        QFETCH(int, clicks);
        QFETCH(bool, closed);
        Prompt prompt;
        prompt.dialog->show();
        prompt.dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(prompt.dialog.get()));
        // Return or Enter with another control in focus presses the dialog's default button.
        QWidget* focus = key == Qt::Key_Return || key == Qt::Key_Enter ? static_cast<QWidget*>(prompt.refuse)
                                                                        : prompt.allow;
        prompt.refuse->setAutoDefault(false);
        focus->setFocus();
        QTRY_VERIFY(focus->hasFocus());
        QSignalSpy clicked(prompt.allow, &QPushButton::clicked);
        if (injected) {
            if (modifiers & Qt::AltModifier) {
                zorv::injected::received(Kind::keyDown, 0, 0, 0);
                zorv::injected::received(Kind::keyUp, 0, 0, 0);
            }
            zorv::injected::received(Kind::keyDown, 0, 0, 0);
            zorv::injected::received(Kind::keyUp, 0, 0, 0);
        }
        if (modifiers & Qt::AltModifier) {
            QTest::keyPress(focus, Qt::Key_Alt);
            QTest::keyClick(focus, Qt::Key(key), Qt::AltModifier);
            QTest::keyRelease(focus, Qt::Key_Alt);
        } else {
            QTest::keyClick(focus, Qt::Key(key));
        }
        QCoreApplication::processEvents();
        if (clicks == 0) {
            // A mnemonic presses its button at once and clicks it a moment later.
            QVERIFY(!prompt.allow->isDown());
            QCOMPARE(clicked.count(), 0);
        } else {
            QTRY_COMPARE(clicked.count(), clicks);
        }
        QCOMPARE(!prompt.dialog->isVisible(), closed);
    }
};

QTEST_MAIN(TestGrantGuard)
#include "tst_grant_guard.moc"
