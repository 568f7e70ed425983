// zorv-host-call --socket PATH [--to program|app] [--watch] METHOD [JSON]
//
// Makes one call on the host channel of a running zorv_remote through its test hook
// (ZORV_TEST_CHANNEL) and prints the reply as one JSON line: {"value": V},
// {"error": {"code", "message"}} or {"notImplemented": true}. "--to program" (the default)
// calls the program as the app does; "--to app" calls the loaded app as the program does.
// JSON integers travel as int32 or int64, {"$bytes": "<base64>"} is a byte list both ways, and
// no JSON sends null. With --watch, each call the program makes to the app is printed as
// {"toApp": METHOD, "arguments": V} until the program goes away (METHOD is then optional).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <cstdio>
#include <string>

#include "common/base64url.h"
#include "common/codec.h"

namespace {

using zorv::codec::Value;

// Goes to stdout with exit code 0 for --help, and to stderr with exit code 2 for a bad command
// line.
constexpr char kUsage[] =
    "usage: zorv-host-call --socket PATH [--to program|app] [--watch] METHOD [JSON]\n";

// {"$bytes": base64} → a byte list, everywhere in the value.
bool fromJson(Value& value) {
    // Converts in place and depth first. Only an object whose single member is "$bytes" counts as
    // bytes, so {"$bytes": "AQI="} becomes the two bytes 01 02, while an object with a second
    // member is walked as an ordinary one. A false return can leave the value partly converted, so
    // the caller must discard it.
    if (value.is_object()) {
        if (value.size() == 1 && value.contains("$bytes")) {
            const Value& text = value["$bytes"];
            // Decoded into its own storage before `value` is overwritten, because `text` refers
            // into `value` and is gone after the assignment.
            const auto bytes = text.is_string() ? zorv::base64Decode(text.get<std::string>())
                                                : std::nullopt;
            if (!bytes) {
                return false;
            }
            value = Value::binary(*bytes);
            return true;
        }
        for (auto& [key, item] : value.items()) {
            if (!fromJson(item)) {
                return false;
            }
        }
    } else if (value.is_array()) {
        for (Value& item : value) {
            if (!fromJson(item)) {
                return false;
            }
        }
    }
    return true;
}

// The reverse of fromJson for printing: builds a new value in which each byte list, at any depth,
// is a {"$bytes": base64} object. Scalars come back unchanged.
Value toJson(const Value& value) {
    if (value.is_binary()) {
        const auto& bytes = value.get_binary();
        return Value{{"$bytes", zorv::base64Encode(std::span(bytes.data(), bytes.size()))}};
    }
    if (value.is_object()) {
        Value out = Value::object();
        for (const auto& [key, item] : value.items()) {
            out[key] = toJson(item);
        }
        return out;
    }
    if (value.is_array()) {
        Value out = Value::array();
        for (const Value& item : value) {
            out.push_back(toJson(item));
        }
        return out;
    }
    return value;
}

void print(const Value& line) {
    // The indent of -1 keeps the value on one line, and the replace handler swaps invalid UTF-8
    // for a replacement character where the default would throw.
    std::printf("%s\n", line.dump(-1, ' ', false, Value::error_handler_t::replace).c_str());
    // Stdout is block-buffered when it is a pipe; without the flush a test reading from --watch
    // would not see a call until much later.
    std::fflush(stdout);
}

// Encoded calls and replies are binary, so they cross the line-based JSON hook as hex text;
// bytesOfHex turns them back.
QByteArray hexOf(const zorv::codec::Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())).toHex();
}

zorv::codec::Bytes bytesOfHex(const std::string& hex) {
    const QByteArray raw = QByteArray::fromHex(QByteArray::fromStdString(hex));
    return zorv::codec::Bytes(raw.begin(), raw.end());
}

// The next line from the hook; null when the program went away or `timeoutMs` passed.
Value readLine(QLocalSocket& socket, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    // A complete buffered line is taken before the connection state is looked at, so lines that
    // arrived just before a disconnect are still delivered.
    while (!socket.canReadLine()) {
        // A negative timeout means no time limit, leaving a lost connection as the way out.
        if (socket.state() != QLocalSocket::ConnectedState ||
            (timeoutMs >= 0 && timer.elapsed() > timeoutMs)) {
            return nullptr;
        }
        // Waits in slices of 200 ms so that state and time are checked again; a timeout can thus
        // run over by about one slice. The blocking wait also does the socket's reading, as no
        // event loop runs here.
        socket.waitForReadyRead(200);
    }
    // With exceptions off, a malformed line gives a discarded value, which is neither null nor an
    // object. The reply loop in main stops on it; the watch loop skips it.
    return Value::parse(socket.readLine().toStdString(), nullptr, false);
}

void printCallToApp(const Value& line) {
    // The try covers the string access as well as the decoding, so a "toApp" that is not a string
    // also ends up as the "undecodable call" line and the watch goes on.
    try {
        const auto call = zorv::codec::decodeMethodCall(bytesOfHex(line["toApp"].get<std::string>()));
        print({{"toApp", call.method}, {"arguments", toJson(call.arguments)}});
    } catch (const std::exception&) {
        print({{"toApp", nullptr}, {"error", "undecodable call"}});
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QString socketPath;
    std::string to = "program";
    bool watch = false;
    std::string method;
    std::string json;
    bool haveJson = false;
    const QStringList arguments = application.arguments();
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == "--socket" && i + 1 < arguments.size()) {
            socketPath = arguments[++i];
        } else if (a == "--to" && i + 1 < arguments.size()) {
            to = arguments[++i].toStdString();
        } else if (a == "--watch") {
            watch = true;
        } else if (a == "--help") {
            std::fputs(kUsage, stdout);
            // Returns at once, so options after --help are not checked.
            return 0;
        } else if (method.empty()) {
            // The first argument that is no option is the method, the second its JSON, and a third
            // is a usage error.
            method = a.toStdString();
        } else if (!haveJson) {
            json = a.toStdString();
            haveJson = true;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    // A method may be missing only when watching.
    if (socketPath.isEmpty() || (to != "program" && to != "app") || (method.empty() && !watch)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Without a JSON argument the call carries null.
    Value callArguments = nullptr;
    if (haveJson) {
        callArguments = Value::parse(json, nullptr, false);
        // The discarded check has to come first, since fromJson expects a parsed value.
        if (callArguments.is_discarded() || !fromJson(callArguments)) {
            std::fprintf(stderr, "zorv-host-call: the arguments are not valid JSON\n");
            return 2;
        }
    }

    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(5000)) {
        std::fprintf(stderr, "zorv-host-call: cannot connect to %s\n", qPrintable(socketPath));
        return 1;
    }
    // Each message is one JSON object ended by a newline, the framing readLine expects in return.
    // flush() pushes the data out without an event loop.
    auto send = [&socket](const Value& line) {
        socket.write(QByteArray::fromStdString(line.dump()) + '\n');
        socket.flush();
    };
    // Watching is switched on and acknowledged before the method is sent, so calls to the app that
    // the method sets off are not missed.
    if (watch) {
        send({{"watch", true}});
        const Value ack = readLine(socket, 10000);
        if (!ack.is_object() || !ack.contains("watching")) {
            std::fprintf(stderr, "zorv-host-call: the program does not offer watching\n");
            return 1;
        }
    }
    if (!method.empty()) {
        zorv::codec::Bytes call;
        try {
            call = zorv::codec::encodeMethodCall(method, callArguments);
        } catch (const zorv::codec::CodecError& error) {
            std::fprintf(stderr, "zorv-host-call: %s\n", error.what());
            return 2;
        }
        send({{"to", to}, {"call", hexOf(call).toStdString()}});
        // Calls to the app may arrive ahead of the reply. They are printed as they come, and each
        // one starts a fresh 60 second wait for the next line.
        for (;;) {
            const Value line = readLine(socket, 60000);
            if (!line.is_object()) {
                std::fprintf(stderr, "zorv-host-call: no reply\n");
                return 1;
            }
            if (line.contains("toApp")) {
                printCallToApp(line);
                continue;
            }
            if (!line.contains("reply") || !line["reply"].is_string()) {
                std::fprintf(stderr, "zorv-host-call: %s\n", line.dump().c_str());
                return 1;
            }
            try {
                const auto reply = zorv::codec::decodeReply(bytesOfHex(line["reply"].get<std::string>()));
                if (reply.isSuccess()) {
                    print({{"value", toJson(reply.value)}});
                } else if (reply.isError()) {
                    // An error or notImplemented reply still counts as an answer: it is printed
                    // and the exit code stays 0. Code 1 is for a failed connection or a missing or
                    // unreadable reply.
                    print({{"error", {{"code", reply.code}, {"message", reply.message}}}});
                } else {
                    print({{"notImplemented", true}});
                }
            } catch (const zorv::codec::CodecError&) {
                std::fprintf(stderr, "zorv-host-call: undecodable reply\n");
                return 1;
            }
            break;
        }
    }
    // Reads without a time limit until readLine returns null on disconnect; lines of other shapes
    // are skipped.
    while (watch) {
        const Value line = readLine(socket, -1);
        if (line.is_null()) {
            break;
        }
        if (line.is_object() && line.contains("toApp") && line["toApp"].is_string()) {
            printCallToApp(line);
        }
    }
    return 0;
}
