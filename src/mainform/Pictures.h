#pragma once

// Vector pictures of the window's icons, drawn at paint time so that they are crisp at any
// pixel ratio. Each draws into a box of the given size.

#include <QPainter>
#include <QSizeF>

namespace Pictures {

void ForwardArrow(QPainter& p, const QSizeF& size);
void BackArrow(QPainter& p, const QSizeF& size);
void CloseIcon(QPainter& p, const QSizeF& size);
void Logo(QPainter& p, const QSizeF& size);
void TitlePicture(QPainter& p, const QSizeF& size);
void SendIcon(QPainter& p, const QSizeF& size);
// A rounded square: the send button while a reply streams, to stop it.
void StopIcon(QPainter& p, const QSizeF& size);
void WasteBin(QPainter& p, const QSizeF& size);
void MenuIcon(QPainter& p, const QSizeF& size);
void DocumentIcon(QPainter& p, const QSizeF& size);
// A caption: the text in rounded lettering with a soft outline, fitted into the box.
void Lettering(QPainter& p, const QSizeF& size, const QString& text);
void Character(QPainter& p, const QSizeF& size, bool mouthOpen);

}  // namespace Pictures
