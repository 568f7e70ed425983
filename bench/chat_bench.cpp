// Appending one message to a chat of 500 with the repaint that follows, in the session's chat
// panel (bubble delegate over the session's messages) beside a plain QListView of the same
// texts in a QStringListModel.
//   zorv_chat_bench [rounds]
#include "app/session_collaboration_view.h"
#include "app/session_model.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QStringListModel>

#include <cstdio>

using namespace zorv;
using Json = nlohmann::ordered_json;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const QString text =
        QStringLiteral("Could you open the printer settings and tell me what it says?");
    Json lines = Json::array();
    QStringList plain;
    for (int i = 0; i < 500; ++i) {
        lines.push_back(Json{{"text", text.toStdString()}, {"mine", i % 2 == 0}, {"at", i}});
        plain << text;
    }
    FakeSessionModel fake;
    fake.set("chat", lines);
    ChatPanel chat(&fake, false);
    chat.resize(340, 700);
    chat.show();
    QStringListModel model(plain);
    QListView view;
    view.setModel(&model);
    view.setWordWrap(true);
    view.resize(340, 700);
    view.show();
    QApplication::processEvents();

    auto time = [rounds](auto&& step) {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < rounds; ++i) {
            step(i);
            QApplication::processEvents();
        }
        return double(t.nsecsElapsed()) / 1e6 / rounds;
    };
    const double panel = time([&](int i) {
        // The oldest goes at 500, as in the session.
        lines.erase(lines.begin());
        lines.push_back(Json{{"text", text.toStdString()}, {"mine", false}, {"at", 1000 + i}});
        fake.set("chat", lines);
        chat.list()->viewport()->repaint();
    });
    const double bare = time([&](int) {
        model.removeRows(0, 1);
        model.insertRows(model.rowCount(), 1);
        model.setData(model.index(model.rowCount() - 1), text);
        view.viewport()->repaint();
    });
    std::printf("chat panel append+repaint %.3f ms, plain QListView %.3f ms, ratio %.2f\n", panel,
                bare, panel / bare);
    return 0;
}
