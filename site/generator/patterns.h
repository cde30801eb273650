#pragma once

// Procedural grey-scale pictures for the community's stamps (height maps that fade to black
// at their rim) and stencils (seamless tiles). Deterministic: the same build makes the same
// pictures.

#include <QImage>
#include <QString>

#include <functional>

namespace KelvaraSite::Generator
{

// A height in 0..1 for a point of the unit square.
using HeightField = std::function<double(double x, double y)>;

QImage GreyImage(int size, const HeightField &field);

HeightField CrackedEarth();
HeightField SkinPores();
HeightField DragonScales();
HeightField HammeredMetal();
HeightField TreeBark();

HeightField Honeycomb();
HeightField BasketWeave();
HeightField BrickWall();
HeightField ChainMail();

// Painted rather than computed: riveted armour plates, seamless.
QImage RivetPlate(int size);

// A stamp's height field faded to black towards the rim of its circle.
HeightField WithRimFalloff(const HeightField &field);

QImage Thumbnail(const QImage &image, int size);

} // namespace KelvaraSite::Generator
