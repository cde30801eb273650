/*
 * Computes grey pictures from functions over the unit square, and paints one with QPainter. Small
 * helpers supply repeatable noise and cell distances from integer hashes; each pattern function
 * combines them into a HeightField, which GreyImage then samples once per pixel. WithRimFalloff
 * wraps one field in another, so it has to be applied before GreyImage. The fields keep no
 * changing state, and their seeds are fixed numbers: altering a seed, or the order of the random
 * draws in HammeredMetal, changes the picture.
 */
#include "patterns.h"

#include <QPainter>
#include <QRadialGradient>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace KelvaraSite::Generator
{

namespace
{

double clamp01(double v)
{
    return std::clamp(v, 0.0, 1.0);
}

// The edges may be given in falling order, which turns the ramp round: smoothstep(1.0, 0.72, 0.86)
// has t = -0.14 / -0.28 = 0.5 and returns 0.5. They must not be equal, since their difference is
// the divisor.
double smoothstep(double edge0, double edge1, double x)
{
    const double t = clamp01((x - edge0) / (edge1 - edge0));
    return t * t * (3.0 - 2.0 * t);
}

double fract(double v)
{
    return v - std::floor(v);
}

// The % operator keeps the sign of a negative v, so the period is added and the remainder taken
// again: wrap(-1, 7) is 6. A period of 0 means no wrapping.
int wrap(int v, int period)
{
    return period > 0 ? ((v % period) + period) % period : v;
}

// The arithmetic is unsigned on purpose: overflow and negative coordinates wrap modulo 2^32 in a
// defined way, where signed overflow would not be.
quint32 hash(int x, int y, quint32 seed)
{
    quint32 h = seed ^ (quint32(x) * 374761393u) ^ (quint32(y) * 668265263u);
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

// Divides by the largest 32-bit value, so both 0 and 1 can occur.
double random01(int x, int y, quint32 seed)
{
    return hash(x, y, seed) / 4294967295.0;
}

// Value noise on an integer lattice; with a period it tiles.
double valueNoise(double x, double y, quint32 seed, int period = 0)
{
    const int xi = int(std::floor(x));
    const int yi = int(std::floor(y));
    const double fx = smoothstep(0.0, 1.0, x - xi);
    const double fy = smoothstep(0.0, 1.0, y - yi);
    // Wrapping the lattice points makes the far edge read the values of the near one: with a
    // period of 32, column 32 is column 0.
    auto at = [&](int a, int b) { return random01(wrap(a, period), wrap(b, period), seed); };
    const double top = at(xi, yi) + (at(xi + 1, yi) - at(xi, yi)) * fx;
    const double bottom = at(xi, yi + 1) + (at(xi + 1, yi + 1) - at(xi, yi + 1)) * fx;
    return top + (bottom - top) * fy;
}

// Adds up octaves of valueNoise, each with twice the frequency and half the weight of the one
// before, and divides by the total weight (0.9375 for four octaves) to stay within 0..1. At least
// one octave is needed, or the division is 0 by 0.
double fbm(double x, double y, quint32 seed, int octaves, int period = 0)
{
    double sum = 0.0;
    double amplitude = 0.5;
    double norm = 0.0;
    for (int i = 0; i < octaves; ++i) {
        // Each octave has a seed of its own, so that the layers don't repeat one another's lattice
        // values.
        sum += amplitude * valueNoise(x, y, seed + quint32(i) * 101u, period);
        norm += amplitude;
        x *= 2.0;
        y *= 2.0;
        // The period grows with the coordinates, so each octave still repeats over the same
        // stretch of the picture. Zero stays zero.
        period *= 2;
        amplitude *= 0.5;
    }
    return sum / norm;
}

struct Voronoi {
    double f1;
    double f2;
};

// Distances to the nearest and second-nearest feature point, one point per cell of an
// n by n grid over the unit square (tiling).
Voronoi voronoi(double x, double y, int cells, quint32 seed)
{
    // The search works in cell units, where cell borders are whole numbers; the distances are
    // divided by the cell count to bring them back to the unit square.
    const double gx = x * cells;
    const double gy = y * cells;
    const int cx = int(std::floor(gx));
    const int cy = int(std::floor(gy));
    double f1 = 1e9;
    double f2 = 1e9;
    for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
            const int px = cx + i;
            const int py = cy + j;
            // Only the random offset uses the wrapped cell. The position keeps the unwrapped one,
            // so a neighbour beyond the border lies next to the point and not at the far side of
            // the square.
            const double fx = px + 0.1 + 0.8 * random01(wrap(px, cells), wrap(py, cells), seed);
            const double fy = py + 0.1 + 0.8 * random01(wrap(px, cells), wrap(py, cells), seed + 7u);
            const double d = std::hypot(gx - fx, gy - fy) / cells;
            if (d < f1) {
                // The old nearest moves down to second place before it is overwritten, which keeps
                // f1 <= f2.
                f2 = f1;
                f1 = d;
            } else if (d < f2) {
                f2 = d;
            }
        }
    }
    return {f1, f2};
}

} // namespace

QImage GreyImage(int size, const HeightField &field)
{
    QImage image(size, size, QImage::Format_Grayscale8);
    for (int y = 0; y < size; ++y) {
        // Rows are fetched one at a time because QImage pads them to a multiple of four bytes.
        uchar *line = image.scanLine(y);
        for (int x = 0; x < size; ++x) {
            // Samples at pixel centres, so no sample falls on the border of the unit square.
            const double v = field((x + 0.5) / size, (y + 0.5) / size);
            // A field may overshoot a little, as BrickWall can with up to 1.05; without the clamp
            // the byte would wrap round to dark.
            line[x] = uchar(std::lround(clamp01(v) * 255.0));
        }
    }
    return image;
}

HeightField WithRimFalloff(const HeightField &field)
{
    // The field is captured by value, since the returned function outlives the reference passed
    // in.
    return [field](double x, double y) {
        // The distance is doubled, so r is 1 at the middle of each side. Full height lasts up to
        // 0.72; at 0.86 it is halved, and from 1 outwards, corners included, it is 0.
        const double r = std::hypot(x - 0.5, y - 0.5) * 2.0;
        return field(x, y) * smoothstep(1.0, 0.72, r);
    };
}

HeightField CrackedEarth()
{
    return [](double x, double y) {
        const Voronoi v = voronoi(x, y, 7, 11u);
        // On the border between two cells both feature points are equally far away, so f2 - f1
        // falls to 0 there and marks the crack. The plate keeps 8 percent of its height at the
        // bottom.
        const double crack = smoothstep(0.0, 0.035, v.f2 - v.f1);
        const double plate = 0.55 + 0.35 * fbm(x * 8.0, y * 8.0, 3u, 4);
        return plate * (0.08 + 0.92 * crack);
    };
}

HeightField SkinPores()
{
    return [](double x, double y) {
        const double base = 0.5 + 0.2 * fbm(x * 6.0, y * 6.0, 21u, 4);
        // Pits of radius 0.012 around the feature points; 30 cells make each cell about 0.033
        // wide. At the centre 30 percent of the base height is left.
        const double pore = smoothstep(0.002, 0.012, voronoi(x, y, 30, 5u).f1);
        // Slanting waves, bent by noise so that they don't look ruled.
        const double wrinkle = 0.06 * std::sin((x * 0.8 + y) * 70.0 + 6.0 * fbm(x * 3.0, y * 3.0, 9u, 3));
        return base * (0.3 + 0.7 * pore) + wrinkle;
    };
}

HeightField DragonScales()
{
    return [](double x, double y) {
        const int rows = 9;
        const double cell = 1.0 / rows;
        const double radius = cell * 0.95;
        double best = 0.0;
        double bestCentreY = -1e9;
        const int row = int(std::floor(y / cell));
        for (int r = row - 1; r <= row + 1; ++r) {
            // Odd rows shift by half a scale. The bit test also holds for row -1, which is visited
            // at the upper border.
            const double offset = (r & 1) ? 0.5 : 0.0;
            const int column = int(std::floor(x / cell - offset));
            for (int c = column - 1; c <= column + 1; ++c) {
                const double cx = (c + 0.5 + offset) * cell;
                const double cy = (r + 0.2) * cell;
                const double dx = (x - cx) / radius;
                const double dy = (y - cy) / radius;
                const double d2 = dx * dx + dy * dy;
                // Scales further down the body lie on top of the ones above them.
                if (d2 < 1.0 && dy > -0.2 && cy > bestCentreY) {
                    bestCentreY = cy;
                    best = 0.25 + 0.55 * std::sqrt(1.0 - d2) + 0.2 * clamp01(dy);
                }
            }
        }
        return best;
    };
}

HeightField HammeredMetal()
{
    struct Dent {
        double x, y, r, depth;
    };
    // The dents are drawn once and shared by all copies of the returned function, so copying the
    // HeightField doesn't copy the list.
    auto dents = std::make_shared<std::vector<Dent>>();
    std::mt19937 random(1234u);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 260; ++i)
        dents->push_back({unit(random), unit(random), 0.02 + 0.05 * unit(random), 0.15 + 0.25 * unit(random)});
    return [dents](double x, double y) {
        double v = 0.78 + 0.04 * fbm(x * 30.0, y * 30.0, 17u, 2);
        double deepest = 0.0;
        // Overlapping dents count by the deepest, not by their sum, so the height never falls
        // below 0.78 - 0.4 = 0.38. Each dent is a bowl, deepest at its centre and level with the
        // surface at its rim.
        for (const Dent &d : *dents) {
            const double t = std::hypot(x - d.x, y - d.y) / d.r;
            if (t < 1.0)
                deepest = std::max(deepest, d.depth * (1.0 - t * t));
        }
        return v - deepest;
    };
}

HeightField TreeBark()
{
    return [](double x, double y) {
        const double warp = 0.08 * fbm(x * 3.0, y * 3.0, 41u, 3);
        // The noise runs 14 units across but only 1.6 down, which stretches its features into
        // upright furrows; the warp makes them waver.
        const double n = fbm((x + warp) * 14.0, y * 1.6, 43u, 5);
        // Folds the noise at its middle: n = 0.5 gives a crest of 1, while 0 and 1 both give 0.
        // For n = 0.7 the ridge is 0.6 and the height about 0.53.
        const double ridge = 1.0 - std::abs(2.0 * n - 1.0);
        return 0.15 + 0.85 * std::pow(ridge, 1.6);
    };
}

HeightField Honeycomb()
{
    return [](double x, double y) {
        // Hexagon cells, pointy side up; 6 columns and 4 pairs of rows tile the square.
        const double sx = x * 6.0;
        const double sy = y * 4.0 * std::sqrt(3.0);
        auto cellDistance = [](double px, double py) {
            // Distance to the nearest hexagon centre of a lattice with spacing 1 horizontally.
            const double h = std::sqrt(3.0);
            double ax = fract(px) - 0.5, ay = std::fmod(py, h);
            // std::fmod takes the sign of its first argument, so a negative remainder is moved up
            // into 0..h.
            if (ay < 0)
                ay += h;
            ay -= h / 2.0;
            // The hexagon centres form two rectangular lattices, the second shifted by half a
            // spacing across and half a row pair down. The nearer centre of the two decides which
            // cell the point belongs to.
            double bx = fract(px + 0.5) - 0.5, by = std::fmod(py + h / 2.0, h);
            if (by < 0)
                by += h;
            by -= h / 2.0;
            const double da = ax * ax + ay * ay;
            const double db = bx * bx + by * by;
            const double qx = da < db ? std::abs(ax) : std::abs(bx);
            const double qy = da < db ? std::abs(ay) : std::abs(by);
            // Distance to the hexagon's edge, 0.5 at the centre's apothem.
            return std::max(qx, qx * 0.5 + qy * std::sqrt(3.0) / 2.0);
        };
        const double edge = cellDistance(sx, sy);
        // Flat at 1 up to 0.40, then falling to 0.05 from 0.47 on, which leaves a narrow groove
        // around the cell's edge at 0.5.
        return 1.0 - smoothstep(0.40, 0.47, edge) * 0.95;
    };
}

HeightField BasketWeave()
{
    return [](double x, double y) {
        const int blocks = 4;
        const double bx = x * blocks;
        const double by = y * blocks;
        // Blocks alternate like a chessboard. The even number of blocks keeps the alternation
        // going where two tiles meet.
        const bool horizontal = ((int(std::floor(bx)) + int(std::floor(by))) & 1) == 0;
        const double along = horizontal ? fract(bx) : fract(by);
        const double across = horizontal ? fract(by) : fract(bx);
        // Three rounded strands lie side by side in each block.
        const double strand = std::sin(M_PI * fract(across * 3.0));
        // Strands dip towards the block's borders, as if passing under their neighbours:
        // mid-strand height drops from 0.95 to about 0.57.
        const double ends = smoothstep(0.0, 0.12, along) * smoothstep(1.0, 0.88, along);
        return 0.1 + 0.85 * strand * (0.55 + 0.45 * ends);
    };
}

HeightField BrickWall()
{
    return [](double x, double y) {
        const int rows = 8;
        const double ry = y * rows;
        const int row = int(std::floor(ry));
        const double rx = x * 4.0 + ((row & 1) ? 0.5 : 0.0);
        const int column = int(std::floor(rx));
        const double fx = fract(rx);
        const double fy = fract(ry);
        // A product of four ramps, so being near any one side of the brick is enough to sink to
        // the mortar. Bricks are twice as wide as high, so 0.07 across and 0.12 down come to
        // joints of similar width.
        const double mortar = smoothstep(0.0, 0.07, fx) * smoothstep(1.0, 0.93, fx) * smoothstep(0.0, 0.12, fy) *
                              smoothstep(1.0, 0.88, fy);
        // In shifted rows the brick cut by the right border has column 4, and its other half at
        // the left has column 0; wrapping gives both the same shade. The noise period of 32
        // matches the factor on x and y.
        const double face = 0.7 + 0.2 * random01(wrap(column, 4), row, 77u) + 0.1 * fbm(x * 32.0, y * 32.0, 5u, 3, 32);
        return 0.05 + mortar * face;
    };
}

HeightField ChainMail()
{
    return [](double x, double y) {
        const int cells = 8;
        const double ring = 0.36;
        const double width = 0.09;
        double best = 0.0;
        // Two sets of rings, the second moved by half a cell both ways to fill the gaps of the
        // first. A ring reaches 0.36 + 0.09 = 0.45 from its centre, so it isn't cut off by its
        // cell.
        for (double offset : {0.0, 0.5}) {
            const double gx = x * cells + offset;
            const double gy = y * cells + offset;
            const double d = std::hypot(fract(gx) - 0.5, fract(gy) - 0.5);
            const double t = std::abs(d - ring) / width;
            // Gives the wire a round cross-section. Where rings cross, the higher one wins, and
            // the second set is a little lower.
            if (t < 1.0)
                best = std::max(best, std::sqrt(1.0 - t * t) * (offset > 0 ? 0.85 : 1.0));
        }
        return best;
    };
}

QImage RivetPlate(int size)
{
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(QColor(150, 150, 150));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const int plates = 2;
    const double plate = double(size) / plates;
    // Recessed seams between the plates, drawn across the edges so that the tile repeats.
    painter.setPen(QPen(QColor(40, 40, 40), size / 64.0));
    for (int i = 0; i <= plates; ++i) {
        painter.drawLine(QPointF(i * plate, 0), QPointF(i * plate, size));
        painter.drawLine(QPointF(0, i * plate), QPointF(size, i * plate));
    }
    const int perSide = 6;
    const double radius = size / 48.0;
    for (int py = 0; py < plates; ++py) {
        for (int px = 0; px < plates; ++px) {
            for (int k = 0; k < perSide; ++k) {
                // Six positions from 0.1 to 0.9 of the plate, 0.16 apart. Each plate gets 6 + 6
                // rivets along top and bottom and 4 + 4 down the sides.
                const double t = plate * (0.1 + 0.8 * k / (perSide - 1));
                const double inset = plate * 0.08;
                const QPointF corner(px * plate, py * plate);
                QList<QPointF> rivets{corner + QPointF(t, inset), corner + QPointF(t, plate - inset)};
                // The corners already have theirs from the rows above and below.
                if (k > 0 && k < perSide - 1)
                    rivets << corner + QPointF(inset, t) << corner + QPointF(plate - inset, t);
                for (const QPointF &at : rivets) {
                    // The gradient's centre sits up and to the left of the rivet's, so the light
                    // seems to come from there and the opposite rim is darkest.
                    QRadialGradient dome(at - QPointF(radius * 0.3, radius * 0.3), radius * 1.3);
                    dome.setColorAt(0.0, QColor(255, 255, 255));
                    dome.setColorAt(0.7, QColor(200, 200, 200));
                    dome.setColorAt(1.0, QColor(120, 120, 120));
                    // Without this the first rivet would be outlined with the dark seam pen.
                    painter.setPen(Qt::NoPen);
                    painter.setBrush(dome);
                    painter.drawEllipse(at, radius, radius);
                }
            }
        }
    }
    // Painting is finished before the image is read for the conversion.
    painter.end();
    return image.convertToFormat(QImage::Format_Grayscale8);
}

// Keeps the proportions, so size bounds the longer side: a 400 by 200 picture at size 100 becomes
// 100 by 50.
QImage Thumbnail(const QImage &image, int size)
{
    return image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace KelvaraSite::Generator
