// One attended instance per user: a lock file and a local socket in the user's runtime folder.
// The lock says who is first; the socket is how a later start asks the first to show itself.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

namespace zorv::runner {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    static constexpr char kName[] = "ZorvRemote.Attended";
    static constexpr char kShowWindowMessage[] = "ZorvRemote.ShowWindow";

    // `folder` empty: the user's runtime folder, else the temporary folder.
    explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when another instance holds the gate and this process must exit; with
    // `showExisting`, that instance is first asked to show its window. False when this process
    // goes on: it holds the gate, or the gate could not be made and it runs without one.
    bool acquire(bool showExisting);

    QString lockPath() const;
    QString socketPath() const;

Q_SIGNALS:
    // A later start asked for the window.
    void showRequested();

private:
    void listen();
    void onConnection();
    static void askToShow(const QString& socketPath);

    QString _folder;
    QString _stem;
    std::unique_ptr<QLockFile> _lock;
    QLocalServer _server;
};

}  // namespace zorv::runner
