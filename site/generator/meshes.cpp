/*
 * Builds closed triangle meshes from formulas, writes them out as text and draws them with
 * QPainter. Faces refer to vertices by index, so the order in which a builder appends its vertices
 * is part of how its faces come out right. ChessPawn turns an outline into a solid through lathe,
 * and Boulder moves the points of an Icosphere while leaving its faces alone. ObjText and Render
 * only read a mesh, and Render depends on the winding of the faces to tell front from back.
 */
#include "meshes.h"

#include <QMap>
#include <QMatrix4x4>
#include <QPainter>
#include <QPolygonF>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace KelvaraSite::Generator
{

namespace
{

// Rings of a surface of revolution around the y axis, with a cap at either end where the
// profile meets the axis.
Mesh lathe(const QVector<QPointF> &profile, int segments)
{
    Mesh mesh;
    // The profile needs at least one point, because its first and last are read for the caps. With
    // 25 points and 8 segments the result has 25 * 8 + 2 = 202 vertices and 24 * 8 * 2 + 2 * 8 =
    // 400 faces.
    const int rings = profile.size();
    // Ring r starts at index r * segments; the faces below work out their corners from this
    // layout.
    for (const QPointF &p : profile) {
        for (int s = 0; s < segments; ++s) {
            const double a = 2.0 * M_PI * s / segments;
            mesh.vertices.append(QVector3D(float(p.x() * std::cos(a)), float(p.y()), float(p.x() * std::sin(a))));
        }
    }
    for (int r = 0; r + 1 < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            const int a = r * segments + s;
            // The modulo joins the last segment to the first, so no duplicate column of vertices
            // is needed at the seam.
            const int b = r * segments + (s + 1) % segments;
            const int c = (r + 1) * segments + s;
            const int d = (r + 1) * segments + (s + 1) % segments;
            // The profile runs from the bottom up, so this winding faces outwards.
            mesh.faces.append({a, c, b});
            mesh.faces.append({b, c, d});
        }
    }
    // The cap centres come after all the rings, which leaves the ring indices undisturbed.
    const int bottom = mesh.vertices.size();
    mesh.vertices.append(QVector3D(0.0f, float(profile.first().y()), 0.0f));
    const int top = mesh.vertices.size();
    mesh.vertices.append(QVector3D(0.0f, float(profile.last().y()), 0.0f));
    const int last = (rings - 1) * segments;
    for (int s = 0; s < segments; ++s) {
        // The two caps go round in opposite directions, so that the bottom one faces down and the
        // top one up.
        mesh.faces.append({bottom, s, (s + 1) % segments});
        mesh.faces.append({top, last + (s + 1) % segments, last + s});
    }
    return mesh;
}

// The length is always one, except for a face without area, which yields the null vector. The sign
// follows the winding of the corners.
QVector3D faceNormal(const QVector<QVector3D> &v, const std::array<int, 3> &f)
{
    return QVector3D::crossProduct(v[f[1]] - v[f[0]], v[f[2]] - v[f[0]]).normalized();
}

} // namespace

// Starts from an icosahedron and splits each triangle into four per level, pushing new points out
// to the unit sphere. Three levels give 20 * 64 = 1280 faces and 642 vertices; zero leaves the
// icosahedron itself.
Mesh Icosphere(int subdivisions)
{
    Mesh mesh;
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    const QVector3D base[] = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                              {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    for (const QVector3D &p : base)
        mesh.vertices.append(p.normalized());
    mesh.faces = {{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                  {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                  {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
    for (int level = 0; level < subdivisions; ++level) {
        // Remembers the midpoint of each edge within one level, so that the two faces sharing an
        // edge also share the new vertex and the surface stays closed.
        QMap<QPair<int, int>, int> middles;
        auto middle = [&](int a, int b) {
            // Neighbouring faces run along their common edge in opposite directions; sorting the
            // ends gives both the same key.
            const QPair<int, int> key(std::min(a, b), std::max(a, b));
            auto it = middles.constFind(key);
            if (it != middles.constEnd())
                return it.value();
            mesh.vertices.append(((mesh.vertices[a] + mesh.vertices[b]) * 0.5f).normalized());
            middles.insert(key, mesh.vertices.size() - 1);
            return int(mesh.vertices.size() - 1);
        };
        // The new faces are collected apart, because the old list is still being walked.
        QVector<std::array<int, 3>> faces;
        for (const auto &f : qAsConst(mesh.faces)) {
            const int ab = middle(f[0], f[1]);
            const int bc = middle(f[1], f[2]);
            const int ca = middle(f[2], f[0]);
            // Three corner triangles and the middle one, all wound like the parent.
            faces += {{f[0], ab, ca}, {f[1], bc, ab}, {f[2], ca, bc}, {ab, bc, ca}};
        }
        mesh.faces = faces;
    }
    return mesh;
}

// Sweeps a circle of radius minor around the y axis at distance major. Vertex k of cross-section s
// has index s * sides + k, and both directions wrap round, so the surface has neither seam nor
// caps.
Mesh Torus(float major, float minor, int segments, int sides)
{
    Mesh mesh;
    for (int s = 0; s < segments; ++s) {
        const double a = 2.0 * M_PI * s / segments;
        for (int k = 0; k < sides; ++k) {
            const double b = 2.0 * M_PI * k / sides;
            const double r = major + minor * std::cos(b);
            mesh.vertices.append(QVector3D(float(r * std::cos(a)), float(minor * std::sin(b)), float(r * std::sin(a))));
        }
    }
    for (int s = 0; s < segments; ++s) {
        for (int k = 0; k < sides; ++k) {
            const int a = s * sides + k;
            const int b = ((s + 1) % segments) * sides + k;
            const int c = s * sides + (k + 1) % sides;
            const int d = ((s + 1) % segments) * sides + (k + 1) % sides;
            mesh.faces.append({a, c, b});
            mesh.faces.append({b, c, d});
        }
    }
    return mesh;
}

Mesh ChessPawn(int segments)
{
    QVector<QPointF> profile = {{0.62, 0.0},  {0.64, 0.05}, {0.62, 0.12}, {0.52, 0.17}, {0.5, 0.22},
                                {0.42, 0.26}, {0.3, 0.32},  {0.22, 0.5},  {0.18, 0.7},  {0.17, 0.86},
                                {0.3, 0.9},   {0.31, 0.94}, {0.2, 0.98}};
    // The head: a sphere's outline on top of the collar.
    const double centre = 1.2;
    const double radius = 0.25;
    for (int i = 1; i < 12; ++i) {
        // The angle runs from about -1.06 to 1.56, just short of straight up, so the cosine and
        // with it the distance from the axis stay positive. The first point lies at a height of
        // about 0.982, right above the 0.98 where the collar ends.
        const double a = -M_PI / 2.0 + M_PI * i / 12.0 + 0.25;
        profile.append({radius * std::cos(a), centre + radius * std::sin(a)});
    }
    profile.append({0.02, centre + radius});
    return lathe(profile, segments);
}

Mesh Boulder()
{
    Mesh mesh = Icosphere(3);
    for (QVector3D &v : mesh.vertices) {
        const QVector3D n = v.normalized();
        // The three terms add up to at most 0.23 either way, so each point stays between 0.77 and
        // 1.23 from the centre and the surface can't fold through it. They depend on the direction
        // alone, which makes the same rock each time.
        const float lumps = 0.12f * std::sin(3.1f * n.x() + 0.4f) * std::cos(2.3f * n.y() - 0.7f) +
                            0.07f * std::sin(5.3f * n.z() + 2.0f * n.x()) + 0.04f * std::cos(9.1f * n.y() + n.z());
        v = n * (1.0f + lumps);
        v.setX(v.x() * 1.25f);
        // A flat bottom, as a rock lying on the ground.
        v.setY(std::max(v.y() * 0.8f, -0.55f));
    }
    return mesh;
}

// Vertices are written in list order, since the face lines refer to them by position.
QByteArray ObjText(const Mesh &mesh, const QString &name, const QString &title)
{
    QByteArray text;
    text += "# " + title.toUtf8() + "\n# A base mesh of the Kelvara Community\n";
    text += "o " + name.toUtf8() + "\n";
    for (const QVector3D &v : mesh.vertices)
        text += "v " + QByteArray::number(v.x(), 'f', 5) + ' ' + QByteArray::number(v.y(), 'f', 5) + ' ' +
                QByteArray::number(v.z(), 'f', 5) + '\n';
    // OBJ counts vertices from 1, the mesh from 0.
    for (const auto &f : mesh.faces)
        text += "f " + QByteArray::number(f[0] + 1) + ' ' + QByteArray::number(f[1] + 1) + ' ' +
                QByteArray::number(f[2] + 1) + '\n';
    return text;
}

QImage Render(const Mesh &mesh, int size, const QColor &clay)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);

    // The mesh must have a vertex to start from, and its points mustn't all coincide, as the
    // extent is divided by below.
    QVector3D low = mesh.vertices.first();
    QVector3D high = low;
    for (const QVector3D &v : mesh.vertices) {
        low = QVector3D(std::min(low.x(), v.x()), std::min(low.y(), v.y()), std::min(low.z(), v.z()));
        high = QVector3D(std::max(high.x(), v.x()), std::max(high.y(), v.y()), std::max(high.z(), v.z()));
    }
    const QVector3D centre = (low + high) * 0.5f;
    float extent = 0.0f;
    for (const QVector3D &v : mesh.vertices)
        extent = std::max(extent, (v - centre).length());

    QMatrix4x4 view;
    // QMatrix4x4 applies the rotation added last first: the mesh turns about its upright axis and
    // is then tilted towards the viewer.
    view.rotate(22.0f, 1.0f, 0.0f, 0.0f);
    view.rotate(-35.0f, 0.0f, 1.0f, 0.0f);
    QVector<QVector3D> points;
    points.reserve(mesh.vertices.size());
    for (const QVector3D &v : mesh.vertices)
        points.append(view.map((v - centre) / extent));

    struct Face {
        float depth;
        int index;
    };
    QVector<Face> order;
    for (int i = 0; i < mesh.faces.size(); ++i) {
        const auto &f = mesh.faces[i];
        // After the rotation the viewer looks along the z axis, so a normal with a positive z
        // faces him. Faces without area have a null normal and drop out here too.
        if (faceNormal(points, f).z() <= 0.0f)
            continue; // facing away
        // The sum of the three z values sorts just as their mean would.
        order.append({points[f[0]].z() + points[f[1]].z() + points[f[2]].z(), i});
    }
    // There is no depth buffer: far faces are painted first and nearer ones cover them.
    std::sort(order.begin(), order.end(), [](const Face &a, const Face &b) { return a.depth < b.depth; });

    const QVector3D light = QVector3D(-0.4f, 0.6f, 0.7f).normalized();
    // The points lie within a unit sphere, so the mesh reaches at most 0.44 of the size from the
    // middle, leaving a margin of 6 percent.
    const float scale = float(size) * 0.44f;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const Face &face : qAsConst(order)) {
        const auto &f = mesh.faces[face.index];
        const QVector3D n = faceNormal(points, f);
        const float diffuse = std::max(0.0f, QVector3D::dotProduct(n, light));
        const QVector3D half = (light + QVector3D(0, 0, 1)).normalized();
        const float specular = std::pow(std::max(0.0f, QVector3D::dotProduct(n, half)), 40.0f);
        const float shade = 0.22f + 0.72f * diffuse;
        // The highlight can exceed the range: a channel of 200 on a face turned straight to the
        // half vector gives about 177 + 90, which is cut to 255. Facing away from the light, about
        // 44 remains.
        const auto channel = [&](int c) { return std::min(255, int(float(c) * shade + 90.0f * specular)); };
        const QColor colour(channel(clay.red()), channel(clay.green()), channel(clay.blue()));
        QPolygonF polygon;
        // Image rows count downwards, hence the minus for y.
        for (int k : f)
            polygon << QPointF(size / 2.0 + points[k].x() * scale, size / 2.0 - points[k].y() * scale);
        // A hairline of the same colour hides the seams between neighbouring faces.
        painter.setPen(QPen(colour, 0.6));
        painter.setBrush(colour);
        painter.drawPolygon(polygon);
    }
    return image;
}

} // namespace KelvaraSite::Generator
