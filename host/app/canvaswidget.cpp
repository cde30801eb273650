/*
 * Paints the whole canvas anew from the widget's size and one stored caption: background gradient,
 * shadow, ball, then the text on top. A new caption only schedules a repaint, which the event loop
 * delivers later.
 */
#include "canvaswidget.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

namespace kelvara::app
{

CanvasWidget::CanvasWidget(QWidget *parent) : QWidget(parent)
{
    setMinimumSize(320, 240);
}

void CanvasWidget::SetCaption(const QString &caption)
{
    m_caption = caption;
    update();
}

void CanvasWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient background(0, 0, 0, height());
    background.setColorAt(0, QColor(0x4a, 0x4f, 0x57));
    background.setColorAt(1, QColor(0x1e, 0x21, 0x26));
    painter.fillRect(rect(), background);

    // The shorter side rules, so the ball stays round and fits in any shape of window: 640 by 480
    // gives a radius of 120.
    const int radius = qMin(width(), height()) / 4;
    const QPointF centre(width() / 2.0, height() / 2.0);
    // The shadow first, then the ball lit from the upper left.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 70));
    // Centred just below the ball's lower edge; the ball, drawn later, hides the shadow's upper
    // part.
    painter.drawEllipse(QPointF(centre.x(), centre.y() + radius * 1.05), radius * 0.9, radius * 0.18);
    QRadialGradient clay(centre - QPointF(radius * 0.35, radius * 0.4), radius * 1.3);
    clay.setColorAt(0, QColor(0xf3, 0xd9, 0xc2));
    clay.setColorAt(0.55, QColor(0xc2, 0x8f, 0x6e));
    clay.setColorAt(1, QColor(0x5a, 0x3a, 0x2a));
    painter.setBrush(clay);
    painter.drawEllipse(centre, radius, radius);

    if (!m_caption.isEmpty()) {
        painter.setPen(QColor(0xdd, 0xdd, 0xdd));
        painter.drawText(rect().adjusted(12, 12, -12, -12), Qt::AlignLeft | Qt::AlignBottom, m_caption);
    }
}

} // namespace kelvara::app
