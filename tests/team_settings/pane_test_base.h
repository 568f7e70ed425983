// What the pane tests share: a development server per test, a workspace signed in through the
// vault, a window with a notice host, and drivers that find and press controls by their
// visible text, as a person would.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <string>
#include <type_traits>

#include "app/state.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/event_loop.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_rig.h"

namespace zorv::test {

using Json = nlohmann::ordered_json;

// Compares JSON values and prints both when they differ.
#define JSON_EQ(actual, expected)                                                        \
    do {                                                                                  \
        const Json a_ = (actual), e_ = (expected);                                        \
        QVERIFY2(a_ == e_, qPrintable(QString::fromStdString(a_.dump() + " != " + e_.dump()))); \
    } while (false)


// Finds the first visible `T` under `root` whose text is exactly `text`, or null. isVisible() also
// needs shown ancestors, so nothing is found in a window that was not shown.
template <typename T>
T* visible(QWidget* root, const QString& text) {
    for (T* w : root->findChildren<T*>()) {
        if (!w->isVisible())
            continue;
        // A label is matched by its text alone. A button may also match by its accessible name,
        // which finds buttons that show only an icon.
        if constexpr (std::is_same_v<T, QLabel>) {
            if (w->text() == text)
                return w;
        } else if (w->text() == text || w->accessibleName() == text) {
            return w;
        }
    }
    return nullptr;
}



// Tests derive from it; it has no slots of its own.
class PaneTestBase : public QObject {
protected:
    // Runs before signIn(), which needs the server. The window owns the notice host through Qt
    // parenting.
    void start(const QString& fixture = QStringLiteral("team_settings/fixture.json")) {
        _server = std::make_unique<DevServerProcess>(testFixture(fixture));
        _window = std::make_unique<QWidget>();
        _window->resize(900, 1000);
        new NoticeHost(_window.get());
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
    }
    // The window goes first, since the panes in it were given the workspace, and the workspace
    // goes before the server it talks to.
    void stop() {
        _window.reset();
        _rig.reset();
        _server.reset();
    }

    // Valid only after signIn(). A reference kept from here dangles once signIn() runs again,
    // because that replaces the rig.
    zorv::Workspace& ws() { return *_rig->workspace; }

    // Starts signed in as `account`, whose sign-in finished `ageSeconds` ago (now when -1),
    // in `workspace` (the home one when empty).
    void signIn(const std::string& account, int ageSeconds = -1, const std::string& workspace = {}) {
        Json body{{"account", account}};
        if (ageSeconds >= 0)
            body["ageSeconds"] = ageSeconds;
        // The server issues the token itself, so no sign-in screen is driven.
        const std::string token = _server->call("POST", QStringLiteral("/_test/token"), body)["token"];
        // Without this reset the assignment below would build the new rig while the old workspace
        // was still alive.
        _rig.reset();
        _rig = std::make_unique<WorkspaceRig>(_server->base());
        // The token has to be in the vault before initialize(), which signs in from it.
        _rig->vault[_rig->tokenKey()] = token;
        _rig->make();
        awaitTask(ws().initialize(), 20000);
        QVERIFY(ws().user);
        if (!workspace.empty())
            awaitTask(ws().switchWorkspace(workspace), 20000);
        // Drops the requests made by signing in, so that a test counts only its own.
        _server->clearRequests();
    }

    // A copy of the member's row. An unknown id gives an empty object and not null, as value() on
    // a JSON null throws.
    Json member(const std::string& id) {
        for (const Json& m : ws().members)
            if (m.value("id", "") == id)
                return m;
        return Json::object();
    }

    // Waits until a `Pane` exists under the window, has loaded and is idle. Gives null after
    // waitFor()'s 8 seconds, with the pane's own error in the log.
    template <typename Pane>
    Pane* waitLoaded() {
        Pane* pane = nullptr;
        const bool ok = waitFor([&] {
            pane = _window->findChild<Pane*>();
            return pane && pane->loaded() && !pane->busy();
        });
        if (!ok)
            qWarning("pane did not load: %s", pane && pane->error() ? qPrintable(*pane->error()) : "");
        return ok ? pane : nullptr;
    }

    // The topmost dialog's content, else the window.
    QWidget* top() {
        // Children are listed in stacking order, so walking backwards meets the topmost route
        // first. A closed route can still be in the tree until it is deleted, hence the isClosed()
        // test.
        const auto routes = _window->findChildren<DialogRoute*>();
        for (auto it = routes.rbegin(); it != routes.rend(); ++it)
            if ((*it)->isVisible() && !(*it)->isClosed())
                return (*it)->content();
        return _window.get();
    }

    // Looks once, without waiting, in the topmost dialog or the window. The enabled check matters
    // because QAbstractButton::click() silently does nothing on a disabled button.
    void click(const QString& text) {
        QWidget* root = top();
        QAbstractButton* button = visible<QPushButton>(root, text);
        if (!button)
            button = visible<QToolButton>(root, text);
        QVERIFY2(button, qPrintable(text));
        QVERIFY2(button->isEnabled(), qPrintable(text));
        button->click();
    }

    // Waits for the dialog, as it may open only after a reply. top() is asked anew in each step,
    // so a dialog that opens meanwhile is found.
    void clickInDialog(const QString& text) {
        QVERIFY(waitFor([&] { return top() != _window.get() && visible<QPushButton>(top(), text); }));
        visible<QPushButton>(top(), text)->click();
    }

    // A row with the right title but without the button is passed over, so a later row of the same
    // title can still match. Reaching the end fails the test.
    void clickInRow(QWidget* root, const QString& title, const QString& button) {
        for (ListRow* row : root->findChildren<ListRow*>()) {
            if (row->titleLabel()->text() != title)
                continue;
            for (QAbstractButton* b : row->findChildren<QAbstractButton*>()) {
                if (b->text() == button || b->accessibleName() == button) {
                    b->click();
                    return;
                }
            }
        }
        QFAIL(qPrintable("no row " + title));
    }

    // Considers visible boxes only, by accessible name, in the topmost dialog or the window.
    QComboBox* combo(const QString& name) {
        for (QComboBox* box : top()->findChildren<QComboBox*>())
            if (box->accessibleName() == name && box->isVisible())
                return box;
        qWarning("no choice %s", qPrintable(name));
        return nullptr;
    }

    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user,
    // so it is emitted by hand for code that listens to it.
    void choose(const QString& name, const QString& item) {
        QComboBox* box = combo(name);
        QVERIFY(box);
        const int index = box->findText(item);
        QVERIFY2(index >= 0, qPrintable(item));
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
    }

    // Unlike combo(), this also finds hidden fields and gives null without a warning.
    QLineEdit* field(const QString& name) {
        for (QLineEdit* edit : top()->findChildren<QLineEdit*>())
            if (edit->accessibleName() == name)
                return edit;
        return nullptr;
    }

    // Empty when the window has no notice host, as after a test replaces `_window` itself.
    QString noticeText() {
        NoticeHost* host = NoticeHost::find(_window.get());
        return host ? host->currentText() : QString();
    }

    // Does nothing unless ZORV_SCREENSHOT_DIR is set. The directory must exist, as saving does not
    // create it.
    void screenshot(const QString& name) {
        const QByteArray dir = qgetenv("ZORV_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        const QDir into(QString::fromLocal8Bit(dir));
        _window->grab().save(into.filePath(name + ".png"));
        for (QScrollArea* area : _window->findChildren<QScrollArea*>()) {
            if (!area->isVisible())
                continue;
            // A second picture, with the first visible scroll area at its end, shows what did not
            // fit. The area stays scrolled, and the short wait lets it repaint.
            area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
            QTest::qWait(50);
            _window->grab().save(into.filePath(name + "-end.png"));
            break;
        }
    }

    // Declared in this order so that implicit destruction, which runs backwards, matches stop():
    // window, rig, server.
    std::unique_ptr<DevServerProcess> _server;
    std::unique_ptr<WorkspaceRig> _rig;
    std::unique_ptr<QWidget> _window;
};

}  // namespace zorv::test
