// The screen lab's server mode: one component of the app's real screens over a real signed-in
// `Workspace` against a server, driven by JSON commands on stdin.
//   zorv-screen-lab --server URL --token-file FILE [--native FILE] [--ca FILE]
//                   [--workspace ID] [--member ID] [--arabic] [--size WxH] COMPONENT
// Components add themselves to one table (addServerComponent), each in a file of its own.
#pragma once

#include <QSize>
#include <QString>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

class QApplication;
class QWidget;

namespace zorv {
class HostChannel;
class Workspace;
}  // namespace zorv

namespace zorv::lab {

using Json = nlohmann::ordered_json;

struct ServerLabOptions {
    QString server;
    QString tokenFile;
    QString nativeFile;  // empty: the defaults only
    QString caFile;      // empty: the system's trust only
    QString workspaceId;  // empty: the workspace the account starts in
    QString memberId;     // for components about one member
    QString preferences;  // empty: a fresh file in a temporary folder
    QString component;
    bool arabic = false;
    QSize size{900, 900};
};

// What a component is built from. The window has its notice host; dialogs the component opens
// go over it.
struct LabContext {
    Workspace& workspace;
    HostChannel& channel;
    QWidget* window;
    const ServerLabOptions& options;
    const Json& natives;                    // the --native map
    std::function<void(const Json&)> say;   // prints one output line
};

// What a maker gives: the widget laid into the window (none when the component opened a dialog
// over it instead), or an error that ends the lab with exit code 2.
struct LabComponent {
    QWidget* widget = nullptr;
    QString error;
};
using ComponentMaker = std::function<LabComponent(LabContext&)>;

// Adds a component to the table; a component file calls it from a static initialiser. The
// return value only lets it do so: `const bool added = addServerComponent(...)`.
bool addServerComponent(std::string name, std::string help, ComponentMaker make);
// "name: help" lines of every component, sorted.
QString serverComponentHelp();

// Runs the lab; the process's exit code.
int runServerLab(QApplication& app, const ServerLabOptions& options);

}  // namespace zorv::lab
