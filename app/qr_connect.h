// A support code as a link and as a QR image, and reading one back from text.
#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

#include <optional>
#include <vector>

namespace zorv {

// The server address with its path replaced by "/" and its query by the single parameter
// "help" holding the code; scheme, host and port stay.
QUrl supportLink(const QString& server, const QString& code);

// The 9-digit support code a text carries: the text itself (spaces removed), else an http or
// https address's "help" parameter (only without one, its "code" parameter).
std::optional<QString> parseSupportCode(const QString& text);

// Apps on this platform are not handed opened links, and there is no camera scan.
constexpr bool handlesAppLinks = false;

// The modules of a QR code (level L, the smallest version that holds the text), row by row;
// empty when the text does not fit.
std::vector<std::vector<bool>> qrModules(const QString& text);

// A QR image of a text: dark modules on white, filling a square of `edge` logical pixels, in a
// white tile with a 12-pixel margin and corners of radius 14, centred; read out as one image.
class SupportQrCode : public QWidget {
    // No signals or slots: plain C++, so command-line tools can link it without moc.
public:
    SupportQrCode(const QString& text, const QString& label, int edge, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return _text; }
    int edge() const { return _edge; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The image of the tile alone, at the given device pixel ratio.
    QImage render(qreal devicePixelRatio = 1.0) const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void paintTile(QPainter& painter, const QRectF& tile) const;
    QString _text;
    int _edge;
    std::vector<std::vector<bool>> _modules;
};

}  // namespace zorv
