#pragma once

// Small base meshes for the community (written as Wavefront OBJ text) and a flat-shaded
// software render of them for thumbnails, previews and the splash picture.

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>
#include <QVector3D>
#include <QVector>

#include <array>

namespace KelvaraSite::Generator
{

struct Mesh {
    QVector<QVector3D> vertices;
    QVector<std::array<int, 3>> faces; // counter-clockwise seen from outside, 0-based
};

Mesh Icosphere(int subdivisions);
Mesh Torus(float major, float minor, int segments, int sides);
Mesh ChessPawn(int segments);
Mesh Boulder();

QByteArray ObjText(const Mesh &mesh, const QString &name, const QString &title);

// The mesh fitted into the picture, seen from above and to the right, on a transparent ground.
QImage Render(const Mesh &mesh, int size, const QColor &clay);

} // namespace KelvaraSite::Generator
